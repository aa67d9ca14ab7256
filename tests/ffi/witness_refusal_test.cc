// A witness that does not satisfy its statement gets no proof: through the C entry, in a child
// process (support/isolated_prove.h), code 9 and a message naming the table, the failing root
// (its label, else its index), boundary, fixed column or bus, and the first row that fails.
// One table of 15 kinds of false witness, each proven with zero knowledge off and on:
// constraint roots (labelled, and read on the next row), boundaries on a constant and on a
// public input, fixed columns of a committed and of a substituted shape, permutation, lookup
// and ordered buses, a permutation bus on a clock waiver whose tuples balance only modulo 2, a
// chiplet table's root, and rows of the built-in Keccak-f, SHA-256 and integer-arithmetic
// chiplets. The honest fixtures they are made from prove, and their proofs verify, a waivered
// bus whose tuples repeat as often on both sides among them.
#include <gtest/gtest.h>

#include <functional>
#include <span>
#include <string>
#include <vector>

#include "chiplets/arith/arith_chiplet.h"
#include "field/column_type.h"
#include "prover/proof_cases.h"
#include "support/field_reference.h"
#include "support/isolated_prove.h"
#include "testkit/chiplet_desc.h"
#include "testkit/deviating_prover.h"
#include "testkit/int_arith_witness.h"
#include "testkit/keccak_statement.h"
#include "testkit/sha256_statement.h"
#include "testkit/statement_trace.h"
#include "zintra.h"

namespace zintra {
namespace {

using proof_cases::Case;
using test::Bytes;

constexpr std::string_view LABEL = "refusal";

Case fixture(Program program, Instance instance, WitnessSet witness) {
  Case c(0);
  c.program = std::move(program);
  c.instance = std::move(instance);
  c.witness = std::move(witness);
  return c;
}

// Flips bit `bit` of the stored cell (column, row) of table `table` (pool order: the chiplet
// tables, then the main table).
Case flipped(Case c, size_t table, size_t column, uint64_t row, unsigned bit = 0) {
  c.witness = test::spoiled_witness(c.witness, table, column, row, bit / 8,
                                    static_cast<uint8_t>(1u << (bit % 8)));
  return c;
}

// Copies the stored cell (column, from) of table `table` (pool order) onto row `to`.
Case copied(Case c, size_t table, size_t column, uint64_t from, uint64_t to) {
  const size_t n = c.witness.chiplets.size();
  const ColumnData& d = (table < n ? c.witness.chiplets[table] : c.witness.main).column(column);
  const size_t width = column_type_bytes(d.col_type());
  std::vector<uint8_t> masks(width);
  for (size_t b = 0; b < width; ++b)
    masks[b] = d.bytes()[from * width + b] ^ d.bytes()[to * width + b];
  for (size_t b = 0; b < width; ++b)
    c.witness = test::spoiled_witness(c.witness, table, column, to, b, masks[b]);
  return c;
}

// ---- the fixtures ----

// Main table "chain" of 8 rows, B32 columns x, y (x one row on, wrapping) and w = x y; roots
// "product" x y + w and (unlabelled) x_next + y; boundary 0 pins x at row 1 to pins[0],
// boundary 1 w at row 7 to public input 0 = pins[1]. The honest chain takes its pins from x.
Case chain(std::vector<uint32_t> x, std::vector<uint32_t> pins = {}) {
  const uint64_t rows = x.size();
  std::vector<uint32_t> y(rows), w(rows);
  for (uint64_t i = 0; i < rows; ++i) y[i] = x[(i + 1) % rows];
  for (uint64_t i = 0; i < rows; ++i) w[i] = ref::mul_b32_ref(x[i], y[i]);
  if (pins.empty()) pins = {x[1], w[rows - 1]};
  Case c(3);
  c.program.name = "chain";
  c.main_column(ColumnType::B32, x);
  c.main_column(ColumnType::B32, y);
  c.main_column(ColumnType::B32, w);
  test::AstBuilder b;
  b.root(b.add(b.mul(b.col(0), b.col(1)), b.col(2)));
  b.root(b.add(b.col(0, true), b.col(1)));
  b.ast.labels = {std::string_view("product"), std::nullopt};
  c.program.constraint_ast = std::move(b.ast);
  c.program.num_public_inputs = 1;
  c.program.boundary_constraints = {
      {0, 1, {BoundaryTarget::Constant{proof_cases::canonical_b32(pins[0])}}},
      {2, rows - 1, {BoundaryTarget::PublicInput{0}}}};
  c.instance.public_inputs = {proof_cases::canonical_b32(pins[1])};
  return c;
}

std::vector<uint32_t> chain_cells() {
  test_support::Rng rng(5);
  return proof_cases::random_b32s(rng, 8);
}

// The honest chain with x changed on one row and y, w following it: every root holds, only a
// boundary can fail.
Case rechained(uint64_t row) {
  const std::vector<uint32_t> x = chain_cells();
  std::vector<uint32_t> moved = x;
  moved[row] ^= 1;
  const uint32_t w7 = ref::mul_b32_ref(x[7], x[0]);
  return chain(moved, {x[1], w7});
}

Case every_type() {
  Case c = proof_cases::every_type_case();
  c.program.name = "every_type";
  return c;
}

// Main table "buses" with its chiplets: chiplet0 on the lookup "lk", chiplet1 on the ordered
// bus "o" and the permutation "perm", chiplet2 with the root u u + w and no bus.
Case buses() {
  Case c = proof_cases::bus_case();
  c.program.name = "buses";
  // "perm" carries no clock; a bundle needs its waiver (bus_case draws distinct p cells).
  const std::string waiver = "see tests/prover/proof_cases.h: bus_case draws distinct p cells";
  c.program.permutation_checks[2].spec.clock_waiver = waiver;
  c.program.chiplet_defs[1].permutation_checks[1].spec.clock_waiver = waiver;
  return c;
}

Case keccak() {
  std::vector<test::KeccakState> inputs(1);
  test_support::Rng rng(9);
  for (uint64_t& lane : inputs[0]) lane = rng.next();
  test::KeccakStatement s = test::keccak_statement(inputs, 32);
  return fixture(std::move(s.program), std::move(s.instance), std::move(s.witness));
}

Case sha256() {
  std::vector<test::Sha256Compression> blocks(1);
  test_support::Rng rng(11);
  for (uint32_t& v : blocks[0].state_in) v = static_cast<uint32_t>(rng.next());
  for (uint32_t& v : blocks[0].message) v = static_cast<uint32_t>(rng.next());
  test::Sha256Statement s = test::sha256_statement(blocks, 4, 16);
  return fixture(std::move(s.program), std::move(s.instance), std::move(s.witness));
}

// Three 32-bit operations in an 8-row integer-arithmetic chiplet, requested in rank order by
// the main table "arith" (a, b, result and opcode words, then the selector).
Case arith() {
  constexpr uint64_t OPS = 3, ROWS = 8;
  ChipletDef def = *arithmetic_chiplet_factory(32);
  std::get<FixedShape::Cadence>(def.fixed_columns[0].shape.shape).count = OPS;
  test_support::Rng rng(13);
  std::vector<test::IntArithRow> ops;
  for (uint64_t i = 0; i < OPS; ++i)
    ops.push_back(test::int_arith_row(32, static_cast<IntArithOp>(2 * i), rng.next(), rng.next()));
  const test::IntArithWitness w = test::int_arith_witness(32, ops, ROWS);

  Program p;
  p.name = "arith";
  Service service;
  service.name = "int_arith_link";
  for (const char* label : {"kappa_val_a", "kappa_val_b", "kappa_val_res", "kappa_opcode"})
    service.slots.push_back({ServiceSlot::Value{label}});
  service.slots.push_back({ServiceSlot::EmitRank{}});
  test::add_requesting_main_table(p, ColumnType::B32, 4, OPS, service);
  p.chiplet_defs.push_back(std::move(def));
  std::vector<std::vector<uint32_t>> words = {w.words32[0], w.words32[1], w.words32[2], w.opcode};
  std::vector<uint8_t> selected(ROWS, 0);
  for (uint64_t i = 0; i < OPS; ++i) selected[i] = 1;
  std::vector<ColumnData> main;
  for (const std::vector<uint32_t>& col : words)
    main.push_back(ColumnData::borrowed(ColumnType::B32, col.data(), ROWS));
  main.push_back(ColumnData::borrowed(ColumnType::Bit, selected.data(), ROWS));
  WitnessSet witness{test::owned_trace(ROWS, main, "arith"), {}};
  witness.chiplets.push_back(test::owned_trace(ROWS, w.columns(), "arith"));
  return fixture(std::move(p), {{}, ROWS}, std::move(witness));
}

// ---- proving through the C entry ----

Config config(bool zero_knowledge) {
  return zero_knowledge ? Config{1, 16, 0, 4, true} : Config{2, 16, 0, 0, false};
}

// The statement's bundle over its witness, as a host passes them, for a child process.
test::IsolatedCall host_call(const Case& c, bool zero_knowledge) {
  const test::BundleDesc desc =
      test::describe_statement(c.program, c.instance, config(zero_knowledge));
  test::IsolatedCall call = test::isolated_call(test::build_bundle(desc), c.witness);
  call.label = std::string(LABEL);
  return call;
}

// The calls in order in one child process, with room for a sanitizer or an emulator.
std::vector<test::IsolatedCallResult> prove_in_child(std::span<const test::IsolatedCall> calls) {
  const test::IsolatedOutcome out =
      test::prove_isolated(calls, {.timeout_seconds = 120 * test::isolated_time_scale()});
  EXPECT_TRUE(out.clean()) << out.describe();
  EXPECT_EQ(out.calls.size(), calls.size()) << out.describe();
  return out.calls;
}

TEST(WitnessRefusal, EveryHonestFixtureProvesAndVerifies) {
  const std::pair<const char*, std::function<Case()>> fixtures[] = {
      {"chain", [] { return chain(chain_cells()); }},
      {"every type", every_type},
      {"buses", buses},
      // p at main rows 0 and 1 and p' at chiplet1 rows 6 and 7 all hold p's row 0: counted
      // exactly, the tuple is sent twice and received twice.
      {"buses, a waivered tuple twice on each side",
       [] { return copied(copied(buses(), 3, 1, 0, 1), 1, 1, 7, 6); }},
      {"keccak", keccak},
      {"sha256", sha256},
      {"arith", arith},
  };
  std::vector<test::IsolatedCall> calls;
  std::vector<std::string> names;
  for (const auto& [what, make] : fixtures)
    for (const bool zk : {false, true}) {
      calls.push_back(host_call(make(), zk));
      names.push_back(std::string(what) + (zk ? " zk" : ""));
    }
  const std::vector<test::IsolatedCallResult> results = prove_in_child(calls);
  for (size_t i = 0; i < results.size(); ++i) {
    SCOPED_TRACE(names[i]);
    ASSERT_EQ(results[i].code, ZINTRA_OK) << results[i].message;
    EXPECT_EQ(test::verify_isolated_proof(calls[i], results[i].proof), "ok");
  }
}

TEST(WitnessRefusal, EachKindOfFalseWitnessIsRefusedWithItsTableAndRow) {
  const struct {
    const char* what;
    std::function<Case()> make;
    std::string refusal;
  } kinds[] = {
      {"a labelled root", [] { return flipped(chain(chain_cells()), 0, 2, 5); },
       "table chain root product fails at row 5"},
      // x at row 5 is read on row 4 as x_next: the unlabelled root fails first there.
      {"a root read on the next row", [] { return flipped(chain(chain_cells()), 0, 0, 5); },
       "table chain root 1 fails at row 4"},
      {"a boundary on a constant", [] { return rechained(1); },
       "table chain boundary 0 fails at row 1"},
      {"a boundary on a public input", [] { return rechained(0); },
       "table chain boundary 1 fails at row 7"},
      // The FirstRow column is committed but read by the constraints as its indicator.
      {"a column pinned to a substituted shape", [] { return flipped(every_type(), 0, 7, 3); },
       "table every_type fixed column 7 differs from its shape at row 3"},
      // The Cadence selector of the lookup: the table's fixed column is named before the bus.
      {"a column pinned to a committed shape", [] { return flipped(buses(), 3, 3, 5); },
       "table buses fixed column 3 differs from its shape at row 5"},
      // p at main row 2 is chiplet1's p' at row 5 (reversed), which now has no partner.
      {"a permutation bus", [] { return flipped(buses(), 3, 1, 2); },
       "table chiplet1 bus perm does not balance at row 5"},
      {"a lookup bus", [] { return flipped(buses(), 0, 0, 2); },
       "table chiplet0 bus lk does not balance at row 2"},
      {"an ordered bus", [] { return flipped(buses(), 1, 0, 3); },
       "table chiplet1 bus o does not balance at row 3"},
      // p's row 0 twice on the main table, p's row 1 twice on chiplet1 (rows 6 and 7): the
      // claims cancel, modulo 2; counted exactly, neither tuple has its partner.
      {"a waivered bus, one tuple twice against another twice",
       [] { return copied(copied(buses(), 3, 1, 0, 1), 1, 1, 6, 7); },
       "table chiplet1 bus perm does not balance at row 6"},
      {"a chiplet table's root", [] { return flipped(buses(), 2, 1, 1); },
       "table chiplet2 root 0 fails at row 1"},
      // A round cell on row 3 is first read by the step from row 2 (the test-side AST
      // evaluator names the same root and row); the built-in roots share their labels.
      {"a Keccak-f round cell", [] { return flipped(keccak(), 0, 0, 3, 9); },
       "table KeccakChiplet root 28 (zero_when) fails at row 2"},
      // Main row 1 requests the output, which the chiplet emits on row 24.
      {"a wrong lane on keccak_link", [] { return flipped(keccak(), 1, 7, 1, 8); },
       "table KeccakChiplet bus keccak_link does not balance at row 24"},
      {"a SHA-256 round cell", [] { return flipped(sha256(), 0, 0, 5, 3); },
       "table Sha256Chiplet root 1920 (zero_when) fails at row 4"},
      {"an integer-arithmetic result", [] { return flipped(arith(), 0, 2, 1, 4); },
       "table ArithmeticChiplet root 296 (zero_when) fails at row 1"},
  };
  std::vector<test::IsolatedCall> calls;
  std::vector<std::string> names, refusals;
  for (const auto& k : kinds)
    for (const bool zk : {false, true}) {
      calls.push_back(host_call(k.make(), zk));
      names.push_back(std::string(k.what) + (zk ? " zk" : ""));
      refusals.push_back("Protocol error (prover): " + k.refusal);
    }
  const std::vector<test::IsolatedCallResult> results = prove_in_child(calls);
  for (size_t i = 0; i < results.size(); ++i) {
    SCOPED_TRACE(names[i]);
    EXPECT_EQ(results[i].code, ZINTRA_ERR_PROVER);
    EXPECT_EQ(results[i].message, refusals[i]);
    EXPECT_EQ(results[i].proof_len, 0u);
    EXPECT_TRUE(results[i].contract.empty()) << results[i].contract;
  }
}

}  // namespace
}  // namespace zintra
