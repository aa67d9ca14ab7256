// The test-side verifier on zero-knowledge proofs: it accepts the honest proofs of the
// zero-knowledge statements, of the whole-proof verifier's statements with zero knowledge on
// and of a Keccak chiplet statement; it refuses false statements at the outer statement, and a
// proof with one byte changed in each kind of record at the check that byte reaches.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "driver/proof_writer.h"
#include "prover/proof_cases.h"
#include "prover/prove_instance.h"
#include "prover/zk_cases.h"
#include "support/random.h"
#include "testkit/keccak_statement.h"
#include "testkit/verifier.h"

namespace zintra {
namespace {

using namespace zk_cases;

const std::array<uint8_t, 32> SEED{5, 4, 3};
constexpr std::string_view LABEL = "zk verify";

// WitnessChecks::Off proves a false witness too, for the verifier to reject.
std::vector<uint8_t> prove(const Program& program, const Instance& instance,
                           const WitnessSet& witness, const Config& config,
                           WitnessChecks checks = WitnessChecks::On) {
  Transcript t;
  t.absorb_raw("zintra-transcript-v1");
  t.absorb_raw(LABEL);
  Result<Proof> p =
      prove_instance_with_kernels(program, instance, witness, std::move(t), config, SEED,
                                  CancelFlag(), KernelRegistry::with_builtins(), checks);
  if (!p.ok()) {
    ADD_FAILURE() << p.error().message();
    return {};
  }
  const ProofBytes b = write_proof(*p);
  return {b.data(), b.data() + b.size()};
}

std::vector<uint8_t> prove(const Statement& s, WitnessChecks checks = WitnessChecks::On) {
  return prove(s.program, s.instance, s.witness, s.config, checks);
}

std::string verify(const Statement& s, std::span<const uint8_t> bytes,
                   std::string_view label = LABEL) {
  return test::verify_proof(s.program, s.instance, s.config, label, bytes);
}

// Whether some permutation bus has a single endpoint reading a column: its claim cannot cancel
// on random cells (a lone endpoint of constants sends one value per row and cancels itself over
// an even number of rows).
bool has_lone_column_endpoint(const Program& p) {
  std::map<std::string, std::vector<const PermutationCheck*>> buses;
  auto add = [&](const std::vector<PermutationCheck>& checks) {
    for (const PermutationCheck& e : checks)
      if (e.spec.kind == BusKind::Permutation) buses[e.bus_id].push_back(&e);
  };
  add(p.permutation_checks);
  for (const ChipletDef& d : p.chiplet_defs) add(d.permutation_checks);
  for (const auto& bus : buses) {
    if (bus.second.size() != 1) continue;
    for (const BusSource& s : bus.second[0]->spec.sources)
      if (s.source.as<SourceKind::Column>() != nullptr) return true;
  }
  return false;
}

// The chiplets fixture, its "perm" endpoint answered by a copy of its table while it is lone.
Statement balanced_chiplets() {
  Statement s = chiplets_on_buses();
  if (!has_lone_column_endpoint(s.program)) return s;
  for (size_t i = 0; i < s.program.chiplet_defs.size(); ++i) {
    if (s.program.chiplet_defs[i].permutation_checks.at(0).bus_id != "perm") continue;
    ChipletDef copy = s.program.chiplet_defs[i];
    copy.name += "copy";
    ColumnTrace trace = ColumnTrace::create(s.witness.chiplets[i].num_vars()).value();
    for (size_t c = 0; c < s.witness.chiplets[i].num_columns(); ++c) {
      const ColumnData& d = s.witness.chiplets[i].column(c);
      EXPECT_TRUE(trace.push_column(ColumnData::copy_of(d.col_type(), d.bytes())).ok());
    }
    s.program.chiplet_defs.push_back(std::move(copy));
    s.witness.chiplets.push_back(std::move(trace));
    break;
  }
  return s;
}

// The chiplets fixture without the tall chiplet's "perm" endpoint: the short chiplet's endpoint
// stands alone, a false statement.
Statement lone_endpoint_chiplets() {
  Statement s = chiplets_on_buses();
  std::erase_if(s.program.chiplet_defs.at(0).permutation_checks,
                [](const PermutationCheck& e) { return e.bus_id == "perm"; });
  return s;
}

TEST(VerifyZkProof, AcceptsEveryZeroKnowledgeStatementAndRefusesTheFalseOne) {
  for (const Fixture& f : FIXTURES) {
    SCOPED_TRACE(f.name);
    const Statement s = f.make();
    ASSERT_TRUE(s.config.zero_knowledge);
    // A lone permutation endpoint makes a false statement, proven unchecked; only its balance
    // row fails.
    const bool lone = has_lone_column_endpoint(s.program);
    const std::vector<uint8_t> bytes = prove(s, lone ? WitnessChecks::Off : WitnessChecks::On);
    EXPECT_EQ(verify(s, bytes), lone ? "outer proof: linear response does not sum to the "
                                       "weighted constants"
                                     : "ok");
  }
  const Statement s = balanced_chiplets();
  ASSERT_FALSE(has_lone_column_endpoint(s.program));
  EXPECT_EQ(verify(s, prove(s)), "ok");
  const Statement lone = lone_endpoint_chiplets();
  ASSERT_TRUE(has_lone_column_endpoint(lone.program));
  EXPECT_EQ(verify(lone, prove(lone, WitnessChecks::Off)),
            "outer proof: linear response does not sum to the weighted constants");
}

// The rows the verifier forms for the proof of a statement, evaluated on the true pad entries
// and product wires the prover committed (same seed, same transcript): the indices of the rows
// that differ from the constants the verifier formed from the published values. Every product
// wire must hold a·b = c.
// The statement may be false: it is proven unchecked.
std::vector<size_t> rows_off_their_constants(const Program& program, const Instance& instance,
                                             const WitnessSet& witness, const Config& config,
                                             size_t& row_count) {
  Transcript t;
  t.absorb_raw("zintra-transcript-v1");
  t.absorb_raw(LABEL);
  const Result<MaskedProofRecords> r =
      prove_masked_records_for_testing(program, instance, witness, std::move(t), config, SEED,
                                       CancelFlag(), nullptr, WitnessChecks::Off);
  if (!r.ok() || !r->pads || !r->outer) {
    ADD_FAILURE() << "no masked records";
    return {};
  }
  std::vector<HadamardWire> wires;
  for (const TableProof& p : r->tables)
    wires.insert(wires.end(), p.product_triples.begin(), p.product_triples.end());
  wires.insert(wires.end(), r->outer->ring_triples.begin(), r->outer->ring_triples.end());
  for (const HadamardWire& h : wires) EXPECT_EQ(h.a * h.b, h.c);
  const auto value = [&](const test::OuterWire& w) {
    if (!w.aux) return r->pads->pads.entries.at(w.index);
    const HadamardWire& h = wires.at(w.index);
    return w.component == 0 ? h.a : w.component == 1 ? h.b : h.c;
  };
  const test::FormedRows rows =
      test::outer_rows_of_proof(program, instance, config, LABEL,
                                prove(program, instance, witness, config, WitnessChecks::Off));
  EXPECT_EQ(rows.error, "");
  row_count = rows.rows.size();
  std::vector<size_t> failing;
  for (size_t i = 0; i < rows.rows.size(); ++i) {
    B128 sum;
    for (const test::OuterAffineTerm& term : rows.rows[i].terms)
      sum += term.coeff * value(term.wire);
    if (sum != rows.rows[i].constant) failing.push_back(i);
  }
  return failing;
}

// On the zero-knowledge statements every row holds, but in the statement with a lone bus
// endpoint exactly its balance row, the last ("lk" sorts before "perm").
TEST(VerifyZkProof, EveryFormedRowHoldsOnTheTrueWires) {
  std::vector<std::pair<std::string, Statement>> statements;
  for (const Fixture& f : FIXTURES) statements.emplace_back(f.name, f.make());
  statements.emplace_back("lone endpoint", lone_endpoint_chiplets());
  for (const auto& named : statements) {
    SCOPED_TRACE(named.first);
    const Statement& s = named.second;
    size_t count = 0;
    const std::vector<size_t> failing =
        rows_off_their_constants(s.program, s.instance, s.witness, s.config, count);
    EXPECT_EQ(failing, has_lone_column_endpoint(s.program) ? std::vector<size_t>{count - 1}
                                                           : std::vector<size_t>{});
  }
}

// The whole-proof verifier's statements with zero knowledge on: one-row, two-row and
// sixteen-row tables with Mul nodes, next-row reads and boundaries on a constant and a public
// input; every column type with expanded bits (packed units) and pinned columns of four
// shapes; permutation, lookup (selector, row index, a table shorter than the pool) and ordered
// buses beside a table without. A broken row, boundary or bus proves unchecked, and the outer
// statement refuses it.
proof_cases::Case zk(proof_cases::Case c) {
  c.config.zero_knowledge = true;
  c.config.outer_queries = 4;
  c.config.num_queries = 1;  // below the support of the smallest pool
  return c;
}

TEST(VerifyZkProof, AcceptsTheWholeProofStatementsAndRefusesTheirBrokenWitnesses) {
  const std::string refused = "outer proof: linear response does not sum to the weighted constants";
  proof_cases::Case wrong_input = zk(proof_cases::small_case());
  wrong_input.instance.public_inputs[0] = B128(7, 0);
  // The small statement's rows: the chiplet's zerocheck row 0, bus rows A, B 1-2 and C 3; the
  // main table's Mul pair 4-5, zerocheck row 6, bus rows 7-9; the evaluation-claim row 10; the
  // balance row of "perm" 11.
  const struct {
    const char* name;
    proof_cases::Case c;
    std::string expected;
    std::vector<size_t> failing_rows;
  } cases[] = {
      {"one row", zk(proof_cases::b32_case(0)), "ok", {}},
      {"two rows", zk(proof_cases::b32_case(1)), "ok", {}},
      {"sixteen rows", zk(proof_cases::b32_case(4)), "ok", {}},
      {"every column type", zk(proof_cases::every_type_case()), "ok", {}},
      {"buses", zk(proof_cases::bus_case()), "ok", {}},
      {"small", zk(proof_cases::small_case()), "ok", {}},
      {"broken row", zk(proof_cases::small_case(1)), refused, {6}},
      {"broken boundary", std::move(wrong_input), refused, {6}},
      {"broken bus", zk(proof_cases::small_case({}, true)), refused, {11}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const WitnessChecks checks = k.expected == "ok" ? WitnessChecks::On : WitnessChecks::Off;
    EXPECT_EQ(proof_cases::verify(k.c, proof_cases::prove(k.c, proof_cases::LABEL, checks)),
              k.expected);
    size_t count = 0;
    EXPECT_EQ(rows_off_their_constants(k.c.program, k.c.instance, k.c.witness, k.c.config, count),
              k.failing_rows);
  }
}

// One Keccak-f[1600] permutation through the built-in chiplet, requested on its bus by the main
// table, with zero knowledge on; off, the same statement verifies without an outer section.
TEST(VerifyZkProof, AcceptsAKeccakChipletProof) {
  std::vector<test::KeccakState> inputs(1);
  test_support::Rng rng(7);
  for (uint64_t& lane : inputs[0]) lane = rng.next();
  const test::KeccakStatement k = test::keccak_statement(inputs, 32);
  Config config{4, 16, 0, 4, true};
  const std::vector<uint8_t> masked = prove(k.program, k.instance, k.witness, config);
  EXPECT_EQ(test::verify_proof(k.program, k.instance, config, LABEL, masked), "ok");
  config.zero_knowledge = false;
  EXPECT_EQ(test::verify_proof(k.program, k.instance, config, LABEL, masked),
            "parse: zero-knowledge section");
  const std::vector<uint8_t> plain = prove(k.program, k.instance, k.witness, config);
  EXPECT_EQ(test::verify_proof(k.program, k.instance, config, LABEL, plain), "ok");
  config.zero_knowledge = true;
  EXPECT_EQ(test::verify_proof(k.program, k.instance, config, LABEL, plain),
            "parse: pad root and outer section with zero knowledge");
}

B128& low_byte_flipped(B128& v) {
  v.lo ^= 1;
  return v;
}

// One byte of one record changed, the proof rewritten: exactly that byte differs, and the
// verifier names the check it reaches.
struct RecordEdit {
  const char* what;
  std::function<void(Proof&)> edit;
  std::string error;
};

void expect_edits_rejected(const Statement& s, std::span<const RecordEdit> cases) {
  const std::vector<uint8_t> bytes = prove(s);
  const test::ParsedProof parsed = test::parse_proof(s.program, bytes, true);
  ASSERT_EQ(parsed.error, "");
  ASSERT_EQ(verify(s, write_proof(parsed.proof).bytes()), "ok");
  for (const RecordEdit& k : cases) {
    SCOPED_TRACE(k.what);
    Proof edited = parsed.proof;
    k.edit(edited);
    const ProofBytes changed = write_proof(edited);
    ASSERT_EQ(changed.size(), bytes.size());
    size_t differing = 0;
    for (size_t i = 0; i < bytes.size(); ++i) differing += changed.bytes()[i] != bytes[i];
    EXPECT_EQ(differing, 1u);
    EXPECT_EQ(verify(s, changed.bytes()), k.error);
  }
}

TEST(VerifyZkProof, RejectsOneChangedByteInEachKindOfRecord) {
  const RecordEdit cases[] = {
      {"masked claimed value",
       [](Proof& p) { low_byte_flipped(p.main_values.values1.at(3)); },
       "batched evaluation: round chaining"},
      {"masked zerocheck round value",
       [](Proof& p) { low_byte_flipped(p.main_sumcheck.round_polys.at(1).at(0)); },
       "main table: round chaining"},
      {"masked pooled round value",
       [](Proof& p) { low_byte_flipped(p.eval_sumcheck.round_polys.at(0).at(1)); },
       "batched evaluation: round chaining"},
      {"published final value",
       [](Proof& p) { low_byte_flipped(p.main_sumcheck.final_value); },
       "main table: round chaining"},
      // Every response is absorbed before the positions are drawn: a changed one moves them.
      {"outer response",
       [](Proof& p) { low_byte_flipped(p.outer->outer_q.at(2)); },
       "outer proof: pad opening does not reach the pad root"},
      {"opened pad cell",
       [](Proof& p) { low_byte_flipped(p.outer->opening0.cells.at(0)); },
       "outer proof: pad opening does not reach the pad root"},
      {"opened aux cell",
       [](Proof& p) { low_byte_flipped(p.outer->opening1.cells.at(1)); },
       "outer proof: aux opening does not reach the aux root"},
      {"pad sibling digest",
       [](Proof& p) { p.outer->opening0.siblings.at(0)[31] ^= 1; },
       "outer proof: pad opening does not reach the pad root"},
      {"aux sibling digest",
       [](Proof& p) { p.outer->opening1.siblings.at(0)[5] ^= 1; },
       "outer proof: aux opening does not reach the aux root"},
      {"trace opened cell",
       [](Proof& p) { p.trace_opening.rows.at(0).at(2) ^= 1; },
       "trace opening"},
      {"trace sibling digest",
       [](Proof& p) { p.trace_opening.siblings.at(0)[0] ^= 1; },
       "trace opening"},
  };
  expect_edits_rejected(packed_units(), cases);
  // The bus records: a masked LogUp claim enters the table's first record, a masked h
  // evaluation the records after its rounds.
  const RecordEdit bus_cases[] = {
      {"masked LogUp claim",
       [](Proof& p) { low_byte_flipped(p.main_claims.logup_claims.at(0).value); },
       "main table: round chaining"},
      {"masked h evaluation",
       [](Proof& p) { low_byte_flipped(p.main_claims.h_evals.at(0).value); },
       "batched evaluation: round chaining"},
      {"opened h cell", [](Proof& p) { p.h_opening->rows.at(0).at(1) ^= 1; }, "h opening"},
  };
  expect_edits_rejected(constant_bus(), bus_cases);
}

// 0x01 and 0x80 at sampled positions of zero-knowledge proofs.
TEST(VerifyZkProof, RejectsSingleByteXorsAtSampledPositions) {
  {
    const proof_cases::Case c = zk(proof_cases::small_case());
    test_support::Rng rng(23);
    std::vector<size_t> positions;
    const size_t size = proof_cases::prove(c).size();
    for (int k = 0; k < 32; ++k) positions.push_back(rng.next() % size);
    proof_cases::expect_flips_rejected(c, positions);
  }
  for (const Statement& s : {one_table(), balanced_chiplets()}) {
    const std::vector<uint8_t> bytes = prove(s);
    ASSERT_EQ(verify(s, bytes), "ok");
    test_support::Rng rng(17);
    for (int k = 0; k < 24; ++k) {
      const size_t at = rng.next() % bytes.size();
      for (const uint8_t x : {uint8_t{0x01}, uint8_t{0x80}}) {
        std::vector<uint8_t> flipped = bytes;
        flipped[at] ^= x;
        EXPECT_NE(verify(s, flipped), "ok") << "byte " << at << " ^ " << int{x};
      }
    }
  }
}

TEST(VerifyZkProof, RejectsTheWrongLabelTruncationAndTrailingBytes) {
  const Statement s = constant_bus();
  const std::vector<uint8_t> bytes = prove(s);
  ASSERT_EQ(verify(s, bytes), "ok");
  EXPECT_EQ(verify(s, bytes, "other"), "main table: round chaining");
  EXPECT_EQ(verify(s, std::span(bytes).first(bytes.size() - 1)), "parse: not a proof buffer");
  std::vector<uint8_t> longer = bytes;
  longer.push_back(0);
  EXPECT_EQ(verify(s, longer), "parse: bytes differ from the record's writing");
}

}  // namespace
}  // namespace zintra
