// The test-side verifier against provers that deviate on purpose (testkit/deviating_prover): on
// witnesses that break a main-table constraint, a boundary, a permutation, a lookup, an ordered
// bus, one or two round cells of the built-in Keccak-f chiplet or a lane on "keccak_link", the
// lie the witness makes is carried through the sent values up to one kind, each value the one
// the verifier's check of it accepts; every such proof must be refused.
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

// The forgery the verifier once let through: the lie carried to one h evaluation, which
// nothing tied to the committed h column. It is the claim of the endpoint's h unit.
TEST(DeviatingProver, AnHEvaluationThatCarriesTheLieIsRefused) {
  for (const Broken& b : BROKEN) {
    SCOPED_TRACE(b.name);
    const Deviation d{Lie::HEval, b.table, b.endpoint, b.column};
    const Witnessed plain = b.make();
    EXPECT_NE(verify(plain, deviate(plain, std::nullopt)), "ok");  // the witness is broken
    const std::string table = b.table + 1 == plain.program.chiplet_defs.size() + 1
                                  ? "main table"
                                  : "chiplet table " + std::to_string(b.table);
    EXPECT_EQ(verify(plain, deviate(plain, d)), table + ": h evaluation");
    const Witnessed masked = with_zero_knowledge(b.make());
    EXPECT_EQ(verify(masked, deviate(masked, d)),
              "outer proof: linear response does not sum to the weighted constants");
  }
}

}  // namespace
}  // namespace zintra
