// The test-side verifier against provers that deviate on purpose (testkit/deviating_prover): on
// witnesses that break a main-table constraint, a boundary, a permutation, a lookup, an ordered
// bus, one or two round cells of the built-in Keccak-f chiplet or a lane on "keccak_link", the
// lie the witness makes is carried through the sent values up to one kind, each value the one
// the verifier's check of it accepts; every such proof must be refused, at the check (or, with
// zero knowledge, the outer rows) that the carried lie reaches, not where an honest proof of the
// same witness fails.
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "driver/proof_writer.h"
#include "prover/proof_cases.h"
#include "prover/prove_instance.h"
#include "support/random.h"
#include "testkit/deviating_prover.h"
#include "testkit/keccak_statement.h"
#include "testkit/verifier.h"

namespace zintra {
namespace {

using test::Deviation;
using test::Lie;

const std::array<uint8_t, 32> SEED{9, 1};
constexpr std::string_view LABEL = "deviating";

// A statement with a witness that may break it.
struct Witnessed {
  Program program;
  Instance instance;
  WitnessSet witness;
  Config config;
};

Witnessed of(proof_cases::Case c) {
  return {std::move(c.program), std::move(c.instance), std::move(c.witness), c.config};
}

Witnessed with_zero_knowledge(Witnessed w) {
  w.config.zero_knowledge = true;
  w.config.outer_queries = 4;
  w.config.num_queries = 1;  // below the support of the smallest pool
  return w;
}

// One Keccak-f[1600] permutation in a 32-row chiplet, requested by an 8-row main table.
Witnessed keccak() {
  std::vector<test::KeccakState> inputs(1);
  test_support::Rng rng(7);
  for (uint64_t& lane : inputs[0]) lane = rng.next();
  test::KeccakStatement k = test::keccak_statement(inputs, 32);
  return {std::move(k.program), std::move(k.instance), std::move(k.witness), {4, 16, 0, 4, false}};
}

Witnessed spoiled(Witnessed w, size_t table, uint64_t column, uint64_t row) {
  w.witness = test::spoiled_witness(w.witness, table, column, row);
  return w;
}

// The broken witnesses, each with the table (pool index) and endpoint that take the lie.
struct Broken {
  const char* name;
  std::function<Witnessed()> make;
  size_t table;
  size_t endpoint;
  uint64_t column;  // a source of that table whose claimed value the relation reads linearly
};

const Broken BROKEN[] = {
    {"main-table constraint", [] { return of(proof_cases::small_case(1)); }, 1, 0, 2},
    {"boundary",
     [] {
       proof_cases::Case c = proof_cases::small_case();
       c.instance.public_inputs[0] = B128(7, 0);
       return of(std::move(c));
     },
     1, 0, 2},
    {"permutation values", [] { return of(proof_cases::small_case({}, true)); }, 0, 0, 0},
    {"lookup", [] { return spoiled(of(proof_cases::bus_case()), 0, 0, 2); }, 0, 0, 0},
    {"ordered bus", [] { return spoiled(of(proof_cases::bus_case()), 1, 0, 3); }, 1, 0, 0},
    {"Keccak-f round cell", [] { return spoiled(keccak(), 0, 3, 5); }, 0, 0, 0},
    {"two Keccak-f round cells", [] { return spoiled(spoiled(keccak(), 0, 3, 5), 0, 11, 9); }, 0, 0,
     0},
    {"keccak_link lane", [] { return spoiled(keccak(), 1, 2, 0); }, 1, 0, 2},
};

test::DeviatingProof deviate(const Witnessed& w, const std::optional<Deviation>& d) {
  return test::prove_deviating(w.program, w.instance, w.witness, w.config, LABEL, SEED, d);
}

std::string verify(const Witnessed& w, const test::DeviatingProof& p) {
  if (!p.error.empty()) return "no proof: " + p.error;
  return test::verify_proof(w.program, w.instance, w.config, LABEL, p.bytes);
}

// Without a deviation the prover run phase by phase gives the library's bytes.
TEST(DeviatingProver, WithoutADeviationGivesTheLibrarysProof) {
  const Witnessed cases[] = {of(proof_cases::small_case()), of(proof_cases::bus_case()),
                             with_zero_knowledge(of(proof_cases::bus_case())), keccak()};
  for (const Witnessed& w : cases) {
    Transcript t;
    t.absorb_raw("zintra-transcript-v1");
    t.absorb_raw(LABEL);
    const Result<Proof> p =
        prove_instance(w.program, w.instance, w.witness, std::move(t), w.config, SEED, {});
    ASSERT_TRUE(p.ok()) << p.error().message();
    const ProofBytes honest = write_proof(p.value());
    const test::DeviatingProof d = deviate(w, std::nullopt);
    ASSERT_EQ(d.error, "");
    EXPECT_EQ(d.bytes, std::vector<uint8_t>(honest.data(), honest.data() + honest.size()));
  }
}

std::string table_name(const Witnessed& w, size_t t) {
  return t == w.program.chiplet_defs.size() ? "main table" : "chiplet table " + std::to_string(t);
}

// The indices of the outer statement's rows, as the verifier forms them, that the wires the
// deviating prover committed do not satisfy.
std::vector<size_t> rows_off(const Witnessed& w, const test::DeviatingProof& p) {
  const test::FormedRows rows =
      test::outer_rows_of_proof(w.program, w.instance, w.config, LABEL, p.bytes);
  EXPECT_EQ(rows.error, "");
  const auto value = [&](const test::OuterWire& x) {
    if (!x.aux) return p.pad.at(x.index);
    const HadamardWire& h = p.wires.at(x.index);
    return x.component == 0 ? h.a : x.component == 1 ? h.b : h.c;
  };
  std::vector<size_t> off;
  for (size_t i = 0; i < rows.rows.size(); ++i) {
    B128 sum;
    for (const test::OuterAffineTerm& t : rows.rows[i].terms) sum += t.coeff * value(t.wire);
    if (sum != rows.rows[i].constant) off.push_back(i);
  }
  return off;
}

constexpr const char* REFUSED_OUTER =
    "outer proof: linear response does not sum to the weighted constants";

// One case: the broken witness, the kind that takes the lie last, with zero knowledge or not,
// the verifier's answer and, with zero knowledge, the outer rows the committed wires miss.
struct Case {
  size_t broken;  // index in BROKEN
  Lie lie;
  bool zero_knowledge;
  std::string expected;  // a prefix of the verifier's answer; "T: " stands for T's table name
  std::vector<size_t> rows_off = {};  // every outer refusal names them
};

// The small statement's outer rows (small_case): the chiplet's zerocheck row 0, its bus rows A,
// B 1-2 and C 3; the main table's Mul pair 4-5, zerocheck row 6, bus rows A, B 7-8 and C 9;
// the evaluation-claim row 10; the balance row of "perm" 11.
// bus_case's first rows: chiplet 0 ("lk") its zerocheck row 0, bus rows A, B 1-2 and C 3;
// chiplet 1 ("o", "perm") its zerocheck row 4, bus rows A, B 5-8 and C 9-10.
// The Keccak statement's: the chiplet's 3,225 Mul pairs 0-6449, its zerocheck row 6450, bus rows
// A, B 6451-6452, 34 fixed rows and bus row C 6487; the main table's zerocheck row 6488, bus
// rows A, B 6489-6490, fixed row 6491 and bus row C 6492.
// An h evaluation solved for its table's zerocheck row moves the fault to the endpoint's bus
// row C: the honest h evaluation of the same broken witness leaves it in the zerocheck row.
const Case CASES[] = {
    {0, Lie::RoundValues, false, "T: round chaining"},
    {0, Lie::RoundValues, true, REFUSED_OUTER, {6}},
    {0, Lie::FinalValue, false, "T: final value"},
    {2, Lie::LogUpClaim, false, "T: final value"},
    {2, Lie::LogUpClaim, true, REFUSED_OUTER, {0}},
    // The forgeries of the h evaluation.
    {0, Lie::HEval, false, "T: h evaluation"},
    {0, Lie::HEval, true, REFUSED_OUTER, {9}},
    {1, Lie::HEval, false, "T: h evaluation"},
    {1, Lie::HEval, true, REFUSED_OUTER, {9}},
    {2, Lie::HEval, false, "T: h evaluation"},
    {2, Lie::HEval, true, REFUSED_OUTER, {3}},
    {3, Lie::HEval, false, "T: h evaluation"},
    {3, Lie::HEval, true, REFUSED_OUTER, {3}},
    {4, Lie::HEval, false, "T: h evaluation"},
    {4, Lie::HEval, true, REFUSED_OUTER, {9}},
    {5, Lie::HEval, false, "T: h evaluation"},
    {5, Lie::HEval, true, REFUSED_OUTER, {6487}},
    {6, Lie::HEval, false, "T: h evaluation"},
    {6, Lie::HEval, true, REFUSED_OUTER, {6487}},
    {7, Lie::HEval, false, "T: h evaluation"},
    {7, Lie::HEval, true, REFUSED_OUTER, {6492}},
    // The lie carried past the table into the batched evaluation and the openings.
    {0, Lie::ClaimedValue, false, "batched evaluation: round chaining"},
    {0, Lie::ClaimedValue, true, REFUSED_OUTER, {10}},
    {2, Lie::ClaimedValue, false, "batched evaluation: round chaining"},
    {0, Lie::EvalRounds, false, "batched evaluation: final value"},
    {0, Lie::Master, false, "tensor row: message part disagrees with the masters"},
    {0, Lie::Master, true, "tensor row: message part disagrees with the masters"},
    {0, Lie::TensorRow, false, "tensor row: tensor row disagrees with the opened columns"},
    {0, Lie::TensorRow, true, "tensor row: tensor row disagrees with the opened columns"},
    {0, Lie::OpenedRow, false, "h opening"},
    {0, Lie::OpenedRow, true, "h opening"},
    {0, Lie::ProductTriple, true, REFUSED_OUTER, {4}},
};

TEST(DeviatingProver, EveryCarriedLieIsRefused) {
  for (const Case& k : CASES) {
    const Broken& b = BROKEN[k.broken];
    SCOPED_TRACE(std::string(b.name) + ", kind " + std::to_string(int(k.lie)) +
                 (k.zero_knowledge ? ", zero knowledge" : ""));
    const Witnessed w = k.zero_knowledge ? with_zero_knowledge(b.make()) : b.make();
    const test::DeviatingProof p = deviate(w, Deviation{k.lie, b.table, b.endpoint, b.column});
    std::string expected = k.expected;
    if (expected.starts_with("T: ")) expected = table_name(w, b.table) + expected.substr(1);
    const std::string answer = verify(w, p);
    EXPECT_TRUE(answer.starts_with(expected)) << answer;
    if (k.zero_knowledge && expected == REFUSED_OUTER) {
      // The refusal alone does not show the lie was carried: an honest proof of the broken
      // witness is refused too, at another row.
      EXPECT_FALSE(k.rows_off.empty());
      EXPECT_EQ(rows_off(w, p), k.rows_off);
    }
  }
}

}  // namespace
}  // namespace zintra
