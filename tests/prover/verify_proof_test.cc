#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "prover/pipeline.h"
#include "prover/proof_cases.h"

namespace zintra {
namespace {

using namespace proof_cases;

TEST(VerifyProof, AcceptsB32ColumnsOnly) {
  for (const uint64_t n : {0, 1, 4}) {
    const Case c = b32_case(n);
    EXPECT_EQ(verify(c, prove(c)), "ok") << n;
  }
}

TEST(VerifyProof, AcceptsChipletTablesShorterTallerAndOfOneRow) {
  Case c(3);
  Rng rng(11);
  square_table(c, std::nullopt, 8, rng);
  for (const uint64_t num_vars : {1, 6, 0}) {
    c.chiplet(num_vars);
    square_table(c, c.program.chiplet_defs.size() - 1, uint64_t{1} << num_vars, rng);
  }
  const ProofPlan plan = plan_proof(c.program, c.instance, c.witness, c.config).value();
  EXPECT_LT(plan.pool.layouts[0].table_num_vars, plan.pool.num_vars);
  EXPECT_GT(plan.pool.layouts[1].table_num_vars, plan.pool.num_vars);
  EXPECT_EQ(verify(c, prove(c)), "ok");
}

// One column of every type, the bits of the B8 column expanded, next-row reads, boundaries on a
// constant and on public inputs, and FirstRow, LastRow, Custom and Dense fixed columns, over
// 16 rows. Virtual columns: 0 s (Bit), 1 a (B8), 2 b (B16, Dense), 3 x, 4 y (B32), 5 d (B64),
// 6 e (B128), 7 f (FirstRow), 8 l (LastRow), 9 c (Custom, row 5), 10 g = b·b (B16), 11 .. 18
// the canonical bits of a. Roots: s(s + 1), l(x_next + x + y), f(d + d(0)), c(e + e(5)),
// b·b + g and a + sum_k 2^k bit_k.
Case every_type_case() {
  constexpr uint64_t n = 4, rows = 16;
  Case c(n);
  Rng rng(21);
  const auto s = random_cells<uint8_t>(rng, rows, 1);
  const auto a = random_cells<uint8_t>(rng, rows);
  const auto b = random_cells<uint16_t>(rng, rows);
  const auto y = random_cells<uint32_t>(rng, rows);
  std::vector<uint32_t> x(rows, static_cast<uint32_t>(rng.next()));
  for (uint64_t i = 0; i + 1 < rows; ++i) x[i + 1] = x[i] ^ y[i];
  const auto d = random_cells<uint64_t>(rng, rows);
  std::vector<B128> e(rows);
  for (B128& v : e) v = B128(rng.next(), rng.next());
  std::vector<uint8_t> f(rows, 0), l(rows, 1), custom(rows, 0);
  f[0] = 1;
  l[rows - 1] = 0;
  custom[5] = 1;
  std::vector<uint16_t> g(rows);
  for (uint64_t i = 0; i < rows; ++i) g[i] = ref::mul_b16_ref(b[i], b[i]);

  c.main_column(ColumnType::Bit, s);
  c.main_column(ColumnType::B8, a);
  c.main_column(ColumnType::B16, b);
  c.main_column(ColumnType::B32, x);
  c.main_column(ColumnType::B32, y);
  c.main_column(ColumnType::B64, d);
  c.main_column(ColumnType::B128, e);
  c.main_column(ColumnType::Bit, f);
  c.main_column(ColumnType::Bit, l);
  c.main_column(ColumnType::Bit, custom);
  c.main_column(ColumnType::B16, g);
  c.program.virtual_expander = VirtualExpanderBuilder()
                                   .pass_through(1, ColumnType::Bit)
                                   .pass_through(1, ColumnType::B8)
                                   .pass_through(1, ColumnType::B16)
                                   .pass_through(2, ColumnType::B32)
                                   .pass_through(1, ColumnType::B64)
                                   .pass_through(1, ColumnType::B128)
                                   .pass_through(3, ColumnType::Bit)
                                   .pass_through(1, ColumnType::B16)
                                   .reuse_expand_bits(1, 1)
                                   .build()
                                   .value();
  c.program.virtual_column_layout = c.program.virtual_expander->virtual_layout;
  c.program.num_columns = c.program.virtual_column_layout.size();

  AstBuilder t;
  const B128 one = B128::one();
  t.root(t.mul(t.col(0), t.add(t.col(0), t.cnst(one))));
  t.root(t.mul(t.col(8), t.add(t.add(t.col(3, true), t.col(3)), t.col(4))));
  t.root(t.mul(t.col(7), t.add(t.col(5), t.cnst(to_canonical(lift_b64(d[0]))))));
  t.root(t.mul(t.col(9), t.add(t.col(6), t.cnst(to_canonical(e[5])))));
  t.root(t.add(t.mul(t.col(2), t.col(2)), t.col(10)));
  std::vector<uint32_t> bits{t.col(1)};
  for (uint64_t k = 0; k < 8; ++k)
    bits.push_back(t.scale(B128(uint64_t{1} << k, 0), t.col(11 + k)));
  t.root(t.sum(bits));
  c.program.constraint_ast = std::move(t.ast);

  c.program.num_public_inputs = 2;
  c.instance.public_inputs = {to_canonical(e[3]), canonical_b32(y[rows - 1])};
  c.program.boundary_constraints = {{3, 0, {BoundaryTarget::Constant{canonical_b32(x[0])}}},
                                    {6, 3, {BoundaryTarget::PublicInput{0}}},
                                    {4, rows - 1, {BoundaryTarget::PublicInput{1}}}};
  FixedShape::Dense dense;
  for (const uint16_t v : b) dense.values.push_back(to_canonical(lift_b16(v)));
  c.program.fixed_columns = {{7, {FixedShape::FirstRow{}}},
                             {8, {FixedShape::LastRow{}}},
                             {9, {FixedShape::Custom{{true, false, true, false}}}},
                             {2, {std::move(dense)}}};
  return c;
}

TEST(VerifyProof, AcceptsEveryColumnTypeExpandedBitsBoundariesAndFixedColumns) {
  const Case c = every_type_case();
  EXPECT_EQ(verify(c, prove(c)), "ok");
}

// Main table of 8 rows: v, p, q (B32) and sel (Bit, Cadence: 1 on rows 0 .. 3). Chiplet 0 (4
// rows): q' = q on its rows, the lookup bus "lk" of (row index, q) with the main table's rows
// selected by sel. Chiplet 1 (8 rows): v' = v and p' = p reversed, the ordered bus "o" of
// (v, rank) between the main table (requester) and v' (responder), the permutation bus "perm"
// of p and p'. Chiplet 2 (2 rows): no bus, u·u + w.
Case bus_case() {
  Case c(3);
  Rng rng(31);
  const auto v = random_cells<uint32_t>(rng, 8);
  const auto p = random_cells<uint32_t>(rng, 8);
  const auto q = random_cells<uint32_t>(rng, 8);
  const std::vector<uint8_t> sel{1, 1, 1, 1, 0, 0, 0, 0};
  c.main_column(ColumnType::B32, v);
  c.main_column(ColumnType::B32, p);
  c.main_column(ColumnType::B32, q);
  c.main_column(ColumnType::Bit, sel);
  c.program.fixed_columns.push_back({3, {FixedShape::Cadence{1, 4, 0, {B128::one()}}}});
  const SourceKind row{SourceKind::RowIndexLeBytes{1}};
  PermutationCheck lk = endpoint("lk", {row, {SourceKind::Column{2}}}, BusKind::Lookup);
  lk.spec.selector = 3;
  c.program.permutation_checks = {lk, prover_test::ranked("o", EmitSide::Requester),
                                  endpoint("perm", {{SourceKind::Column{1}}})};

  c.chiplet(2).permutation_checks = {
      endpoint("lk", {row, {SourceKind::Column{0}}}, BusKind::Lookup)};
  c.chiplet_column(0, ColumnType::B32, std::vector<uint32_t>(q.begin(), q.begin() + 4));

  c.chiplet(3).permutation_checks = {prover_test::ranked("o", EmitSide::Responder),
                                     endpoint("perm", {{SourceKind::Column{1}}})};
  c.chiplet_column(1, ColumnType::B32, v);
  c.chiplet_column(1, ColumnType::B32, std::vector<uint32_t>(p.rbegin(), p.rend()));

  c.chiplet(1);
  square_table(c, 2, 2, rng);
  return c;
}

TEST(VerifyProof, AcceptsPermutationLookupAndOrderedBusesBesideATableWithout) {
  const Case c = bus_case();
  EXPECT_EQ(verify(c, prove(c)), "ok");
}

// 256 sampled positions of the few-KB proof, and of the proof with three kinds of bus.
TEST(VerifyProof, RejectsSingleByteChangesAtSampledPositions) {
  for (const bool buses : {false, true}) {
    SCOPED_TRACE(buses ? "buses" : "small");
    const Case c = buses ? bus_case() : small_case();
    const size_t size = prove(c).size();
    if (!buses) {
      EXPECT_LT(size, 8192u);
    }
    Rng rng(41);
    std::vector<size_t> positions;
    for (int k = 0; k < 256; ++k) positions.push_back(rng.next() % size);
    expect_flips_rejected(c, positions);
  }
}

TEST(VerifyProof, RejectsTheWrongLabelTruncationAndTrailingBytes) {
  const Case c = small_case();
  const ProofBytes proof = prove(c);
  EXPECT_NE(verify(c, proof, "other"), "ok");
  const std::span<const uint8_t> bytes = proof.bytes();
  EXPECT_EQ(verify_proof(c.program, c.instance, c.config, LABEL, bytes.first(bytes.size() - 1)),
            "parse: not a proof buffer");
  std::vector<uint8_t> longer(bytes.begin(), bytes.end());
  longer.push_back(0);
  EXPECT_EQ(verify_proof(c.program, c.instance, c.config, LABEL, longer),
            "parse: bytes differ from the record's writing");
}

// Records that write a valid buffer but are not a proof without zero knowledge of the statement.
TEST(VerifyProof, RejectsRecordsOfTheWrongShapeWhenParsing) {
  const Case c = small_case();
  const ProofBytes proof = prove(c);
  const test::ParsedProof parsed = test::parse_proof(c.program, proof.bytes());
  ASSERT_EQ(parsed.error, "");
  const struct {
    void (*edit)(Proof&);
    std::string error;
  } cases[] = {
      {[](Proof& p) {
         p.pad_root.emplace();
         p.outer.emplace();
       },
       "parse: zero-knowledge section"},
      {[](Proof& p) {
         p.logup_h_root.reset();
         p.h_opening.reset();
       },
       "parse: h root and h opening exactly with a bus"},
      {[](Proof& p) { p.chiplet_heights.push_back(4); }, "parse: one chiplet height per definition"},
      {[](Proof& p) { p.chiplet_values.clear(); },
       "parse: one record of each kind per chiplet table"},
  };
  for (const auto& k : cases) {
    Proof edited = parsed.proof;
    k.edit(edited);
    EXPECT_EQ(verify(c, write_proof(edited)), k.error);
  }
  EXPECT_EQ(verify(c, write_proof(parsed.proof)), "ok");
}

// A witness breaking one constraint row, one boundary or one bus still proves; the proof is
// rejected at the check that the broken relation reaches.
TEST(VerifyProof, RejectsProofsOfBrokenWitnesses) {
  {
    const Case c = small_case(1);
    EXPECT_EQ(verify(c, prove(c)), "main table: round chaining");
  }
  {
    Case c = small_case();
    c.instance.public_inputs[0] = B128(7, 0);
    EXPECT_EQ(verify(c, prove(c)), "main table: round chaining");
  }
  {
    const Case c = small_case({}, true);
    EXPECT_EQ(verify(c, prove(c)), "bus balance: perm");
  }
}

}  // namespace
}  // namespace zintra
