// Outer statement blocks: a table block against brute-force eq sums and naive alpha powers,
// the blind pairs (one per whole blind unit) and the LogUp terms after them; the ring
// gadget's squaring chain against its recurrence; the evaluation block's claim coefficients
// and ring tail; the "outer" error table.
#include "reduction/outer_blocks.h"

#include <gtest/gtest.h>

#include "field/basis.h"
#include "field/canonical.h"
#include "field/dual_basis.h"
#include "multilinear/eq_table.h"
#include "reduction/ring_table.h"
#include "reduction/unit_weights.h"
#include "sumcheck/interpolation.h"
#include "support/expect_abort.h"
#include "support/random.h"

namespace zintra {
namespace {

using test_support::Rng;

B128 power(B128 x, uint64_t k) {
  B128 p = B128::one();
  for (uint64_t i = 0; i < k; ++i) p *= x;
  return p;
}

// L_0 at r among the round points 0 .. a.
B128 lagrange0(uint32_t a, B128 r) {
  B128 num = B128::one();
  B128 den = B128::one();
  for (uint32_t k = 1; k <= a; ++k) {
    num *= r + round_point(k);
    den *= round_point(k);
  }
  return num * inv(den);
}

// A table of 2^2 rows: 3 columns, two bus endpoints (a permutation with selectors, a
// Columns source and a constant; a lookup whose r_bus has one extra coordinate), two whole
// blind units, one fixed column, one boundary and two constraint roots.
struct TableFixture {
  Rng rng{5};
  ConstraintAst ast;
  std::vector<PermutationCheck> endpoints;
  std::vector<FixedColumn> fixed;
  std::vector<BoundaryConstraint> boundary;
  TableProof table;
  BusChallenges bus;
  Config config;
  OuterSizes sizes{1000, 100};

  TableFixture() {
    ast.roots = {0, 0};
    PermutationCheck perm;
    perm.bus_id = "perm";
    perm.spec.selector = 2;
    perm.spec.recv_selector = 1;
    perm.spec.sources = {{SourceKind{SourceKind::Columns{{0, 1, 2}}}, ""},
                         {SourceKind{SourceKind::Constant{B128::one()}}, ""}};
    PermutationCheck look;
    look.bus_id = "look";
    look.spec.kind = BusKind::Lookup;
    look.spec.sources = {{SourceKind{SourceKind::Column{1}}, ""},
                         {SourceKind{SourceKind::RowIndexByte{0}}, ""}};
    endpoints = {perm, look};
    fixed = {FixedColumn{1, {}}};
    boundary = {BoundaryConstraint{0, 2, {BoundaryTarget::Constant{B128::one()}}}};
    bus.gamma = rng.b128();
    bus.beta = rng.b128();
    bus.lookup_points["look"] = rng.b128s(3);
    config.zero_knowledge = true;
    table.alpha = rng.b128();
    table.zerocheck_point = rng.b128s(2);
    table.eval_point = rng.b128s(2);
    table.pad_positions = {10, 20, 40, 50};
    table.masking_site = {2, 3, 3, 2, 4, 2, false};
    table.claimed_values.resize(2 * (3 + 2 + 2));
    table.logup_claims = {{"perm", {}}, {"look", {}}};
    table.statement = {&ast, endpoints, fixed, boundary, nullptr};
  }
};

TEST(OuterTableBlock, FieldsAgainstBruteForce) {
  TableFixture f;
  auto block = build_outer_table_block(f.table, f.config, f.bus, f.sizes);
  ASSERT_TRUE(block.ok()) << block.error().message();
  const auto er = eq_table(f.table.eval_point);
  const auto ez = eq_table(f.table.zerocheck_point);
  B128 eq_zr;
  for (size_t x = 0; x < 4; ++x) eq_zr += ez[x] * er[x];
  EXPECT_EQ(block->eq_factor, eq_zr);
  ASSERT_EQ(block->boundary.size(), 1u);
  EXPECT_EQ(block->boundary[0], (BoundaryEntry{0, er[2]}));
  EXPECT_EQ(block->claim_count, 14u);
  EXPECT_EQ(block->claim_pad_base, 50u);
  ASSERT_EQ(block->fixed.size(), 1u);
  EXPECT_EQ(block->fixed[0].pad_entry, 51u);
  // One pair per whole blind unit: Q = 7, W = 3.
  const std::vector<std::pair<uint32_t, uint32_t>> pairs = {{3, 10}, {4, 11}};
  EXPECT_EQ(block->zk_claim_pairs, pairs);

  ASSERT_EQ(block->bus_specs.size(), 2u);
  const BusSpecEntry& perm = block->bus_specs[0];
  EXPECT_EQ(perm.lookup_factor, B128::one());
  EXPECT_TRUE(perm.has_selector && perm.has_recv_selector);
  EXPECT_EQ(perm.selector, 2u);
  EXPECT_EQ(perm.recv_selector, 1u);
  const std::vector<BusSourceTerm> perm_sources = {{BusSourceTerm::kClaimedColumn, 0},
                                                   {BusSourceTerm::kClaimedColumn, 1},
                                                   {BusSourceTerm::kClaimedColumn, 2},
                                                   {BusSourceTerm::kPublic, 0}};
  EXPECT_EQ(perm.sources, perm_sources);
  EXPECT_EQ(perm.h_eval_pad, 40u);
  EXPECT_EQ(perm.product_wire, 4u);
  // The lookup factor is the sum over the table's rows of eq(rho, x) eq(r, x): rows past the
  // table's height give the (1 + rho_k) of the extra coordinates.
  const BusSpecEntry& look = block->bus_specs[1];
  const auto erho = eq_table(f.bus.lookup_points["look"]);
  B128 factor;
  for (size_t x = 0; x < 4; ++x) factor += erho[x] * er[x];
  EXPECT_EQ(look.lookup_factor, factor);
  EXPECT_FALSE(look.has_selector || look.has_recv_selector);
  const std::vector<BusSourceTerm> look_sources = {{BusSourceTerm::kClaimedColumn, 1},
                                                   {BusSourceTerm::kPublic, 0}};
  EXPECT_EQ(look.sources, look_sources);
  EXPECT_EQ(look.h_eval_pad, 41u);
  EXPECT_EQ(look.product_wire, 5u);

  // Initial terms: LogUp claims at alpha^(H + B + R + l) = alpha^(5 + l), scaled by L_0 of
  // both challenges; then 2 rounds of a + 1 = 4 terms on pad entries 20 .. 25.
  const B128 p0 = lagrange0(3, f.table.eval_point[0]) * lagrange0(3, f.table.eval_point[1]);
  ASSERT_EQ(block->round_terms.size(), 2u + 2 * 4);
  for (uint32_t l = 0; l < 2; ++l)
    EXPECT_EQ(block->round_terms[l], (OuterTerm{WireKey::pad(10 + l),
                                                power(f.table.alpha, 5 + l) * p0}));
  const uint32_t round_keys[] = {20, 20, 21, 22, 23, 23, 24, 25};
  for (size_t i = 0; i < 8; ++i) EXPECT_EQ(block->round_terms[2 + i].key, WireKey::pad(round_keys[i]));
  const std::vector<LogUpClaimEntry> logup = {{"perm", 10}, {"look", 11}};
  EXPECT_EQ(block->logup_claims, logup);

  // Zero knowledge off: no pairs, and the LogUp terms start at alpha^(B + R).
  f.config.zero_knowledge = false;
  auto off = build_outer_table_block(f.table, f.config, f.bus, f.sizes);
  ASSERT_TRUE(off.ok());
  EXPECT_TRUE(off->zk_claim_pairs.empty());
  EXPECT_EQ(off->round_terms[0].coefficient, power(f.table.alpha, 3) * p0);
}

TEST(OuterTableBlock, ErrorTable) {
  struct Case {
    const char* message;
    void (*spoil)(TableFixture&);
  };
  const Case cases[] = {
      {"eval claim count does not match the table shape",
       [](TableFixture& f) { f.table.claimed_values.pop_back(); }},
      {"eval claim count does not match the table shape",
       [](TableFixture& f) { f.table.masking_site.has_packed_units = true; }},
      {"fixed column col_idx out of trace_width", [](TableFixture& f) { f.fixed[0].col_idx = 3; }},
      {"boundary constraint out of the table", [](TableFixture& f) { f.boundary[0].row_idx = 4; }},
      {"boundary constraint out of the table", [](TableFixture& f) { f.boundary[0].col_idx = 3; }},
      {"lookup bus spec missing r_bus point", [](TableFixture& f) { f.bus.lookup_points.clear(); }},
      {"r_bus shorter than table num_vars",
       [](TableFixture& f) { f.bus.lookup_points["look"].resize(1); }},
  };
  for (const Case& c : cases) {
    TableFixture f;
    c.spoil(f);
    f.table.statement = {&f.ast, f.endpoints, f.fixed, f.boundary, nullptr};
    auto block = build_outer_table_block(f.table, f.config, f.bus, f.sizes);
    ASSERT_FALSE(block.ok()) << c.message;
    EXPECT_TRUE(block.error().is_protocol("outer", c.message)) << block.error().message();
    // The list builder stops at the same error.
    const TableFixture good;
    const TableProof tables[] = {good.table, f.table};
    auto blocks = build_outer_blocks(tables, f.config, f.bus, f.sizes);
    ASSERT_FALSE(blocks.ok());
    EXPECT_TRUE(blocks.error().is_protocol("outer", c.message));
  }
  // Pad entries past the pad abort rather than wrap.
  TableFixture f;
  f.table.pad_positions.claimed_values = 990;
  EXPECT_ABORT((void)build_outer_table_block(f.table, f.config, f.bus, f.sizes),
               "outer statement: pad entry past the pad");
  f.table.pad_positions.claimed_values = 0xffffffff;
  f.sizes.pad_entries = 0xffffffff;
  EXPECT_ABORT((void)build_outer_table_block(f.table, f.config, f.bus, f.sizes),
               "outer statement: pad entry past the pad");
}

// The triples against the chain written out term by term.
void expect_ring_chain(const EvalClaimBlock& block, std::span<const B128> pad) {
  auto triples = build_ring_gadget_block(block, pad);
  ASSERT_TRUE(triples.ok());
  ASSERT_EQ(triples->size(), 127u);
  const auto& ring = *block.ring;
  B128 h;
  for (uint32_t i = 1; i <= 127; ++i) {
    // l_i = sum_j (k_j F[128 - i])^(2^i) P_j, by repeated squaring of the product.
    B128 l;
    for (const auto& [wire, k] : ring.packed_terms) {
      B128 x = k * ring.frobenius_weights[128 - i];
      for (uint32_t s = 0; s < i; ++s) x = x * x;
      l += x * pad[wire];
    }
    h = h * h + l;
    const HadamardWire& t = (*triples)[127 - i];
    EXPECT_EQ(t.a, h) << i;
    EXPECT_EQ(t.b, h) << i;
    EXPECT_EQ(t.c, h * h) << i;
  }
}

TEST(RingGadgetBlock, ChainFollowsItsRecurrence) {
  Rng rng(3);
  EvalClaimBlock block;
  block.ring = RingGadget{{{0, B128::one()}, {2, rng.b128()}}, rng.b128s(128), 0};
  const std::vector<B128> pad = {B128::one(), rng.b128(), rng.b128()};
  expect_ring_chain(block, pad);
  {
    // Many terms: coefficients zero, one, with every bit, single high and low bits, sharing
    // bytes with others, random; entries read more than once.
    EvalClaimBlock many;
    many.ring = RingGadget{{}, rng.b128s(128), 0};
    const std::vector<B128> entries = rng.b128s(40);
    const B128 fixed[] = {B128::zero(),
                          B128::one(),
                          B128(~uint64_t{0}, ~uint64_t{0}),
                          B128(0, uint64_t{1} << 63),
                          B128(uint64_t{1} << 7, 0),
                          B128(0xff00, 0xff),
                          B128(0xff01, 0xff)};
    uint32_t wire = 0;
    for (const B128& k : fixed) many.ring->packed_terms.push_back({wire++ % 40, k});
    for (int j = 0; j < 193; ++j) many.ring->packed_terms.push_back({wire++ % 40, rng.b128()});
    expect_ring_chain(many, entries);
  }

  // Without packed pairs no pad is read and every triple is zero; without a ring, nothing.
  EvalClaimBlock empty_ring;
  empty_ring.ring = RingGadget{{}, rng.b128s(128), 5};
  auto zeros = build_ring_gadget_block(empty_ring, std::nullopt);
  ASSERT_TRUE(zeros.ok());
  ASSERT_EQ(zeros->size(), 127u);
  for (const HadamardWire& t : *zeros) EXPECT_TRUE(t.a.is_zero() && t.b.is_zero() && t.c.is_zero());
  EXPECT_TRUE(build_ring_gadget_block(EvalClaimBlock{}, std::nullopt)->empty());

  auto no_pad = build_ring_gadget_block(block, std::nullopt);
  ASSERT_FALSE(no_pad.ok());
  EXPECT_TRUE(no_pad.error().is_protocol("outer", "ring gadget needs the pad"));
  const std::vector<B128> short_pad(2);
  auto past = build_ring_gadget_block(block, std::span<const B128>(short_pad));
  ASSERT_FALSE(past.ok());
  EXPECT_TRUE(past.error().is_protocol("outer", "ring gadget needs the pad"));
  block.ring->frobenius_weights.pop_back();
  EXPECT_ABORT((void)build_ring_gadget_block(block, std::span<const B128>(pad)),
               "ring gadget needs 128 frobenius weights");
}

// Two tables: one at the pool height with a whole B32 and a packed B8 column, one 4x shorter
// with a whole B32 column (gap 2).
struct EvalFixture {
  Rng rng{9};
  std::vector<SlotLayout> layouts;
  std::vector<TableProof> tables{2};
  std::vector<B128> rho = rng.b128s(2);
  std::vector<B128> rmix = rng.b128s(7);
  std::vector<B128> point = rng.b128s(3);
  B128 eta = rng.b128();
  OuterSizes sizes{1000, 5 + 127};

  EvalFixture() {
    layouts.push_back(SlotLayout::create(
        test_support::ring_plan({{ColumnType::B32, false}, {ColumnType::B8, true}}, 0, 0), 4, 4));
    layouts.push_back(SlotLayout::create(
        test_support::ring_plan({{ColumnType::B32, false}}, 0, 0), 2, 4));
    tables[0].claimed_values.resize(18);
    tables[0].pad_positions.claimed_values = 100;
    tables[0].product_triples.resize(3);
    tables[1].claimed_values.resize(2);
    tables[1].pad_positions.claimed_values = 200;
    tables[1].product_triples.resize(2);
  }
  EvalClaimFields fields() const { return {eta, rho, rmix, point}; }
};

TEST(EvalClaimBlock, CoefficientsRingTailAndRounds) {
  EvalFixture f;
  ASSERT_EQ(f.layouts[1].stacking_shift(), 2u);
  auto block = build_eval_claim_block(f.layouts, f.tables, f.fields(), 300, f.sizes);
  ASSERT_TRUE(block.ok()) << block.error().message();
  auto ua = ring_switch_block_fold(f.layouts[0], f.eta, f.rho, 0);
  auto ub = ring_switch_block_fold(f.layouts[1], f.eta, f.rho, 2);
  ASSERT_TRUE(ua.ok() && ub.ok());
  const B128 sa = ua->tail_power;
  const B128 sb = ub->tail_power;
  // The internal images of the canonical bits, against which the canonical products are
  // computed.
  auto beta = [](uint64_t l) { return to_internal(B128{uint64_t{1} << l, 0}); };

  const std::vector<B128> weights = dual_frobenius_sums(eq_table_canonical(f.rmix));
  ASSERT_TRUE(block->ring.has_value());
  EXPECT_EQ(block->ring->frobenius_weights, weights);
  EXPECT_EQ(block->ring->aux_base, 5u);
  std::vector<std::pair<uint32_t, B128>> packed;
  for (uint32_t l = 0; l < 8; ++l) packed.emplace_back(101 + l, ua->weights[1] * beta(l));
  for (uint32_t l = 0; l < 8; ++l) packed.emplace_back(110 + l, ua->weights[1] * sa * beta(l));
  EXPECT_EQ(block->ring->packed_terms, packed);

  std::vector<OuterTerm> initial = {{WireKey::pad(100), ua->weights[0]},
                                    {WireKey::pad(109), ua->weights[0] * sa},
                                    {WireKey::pad(200), ub->weights[0]},
                                    {WireKey::pad(201), ub->weights[0] * sb}};
  for (const auto& [wire, k] : packed) initial.push_back({WireKey::pad(wire), k * weights[0]});
  initial.push_back({WireKey::product(5, WireKey::kC), B128::one()});
  B128 p0 = B128::one();
  for (const B128& r : f.point) p0 *= lagrange0(2, r);
  ASSERT_EQ(block->round_terms.size(), initial.size() + 3 * 3);
  for (size_t i = 0; i < initial.size(); ++i)
    EXPECT_EQ(block->round_terms[i], (OuterTerm{initial[i].key, initial[i].coefficient * p0})) << i;
  const uint32_t round_keys[] = {300, 300, 301, 302, 302, 303, 304, 304, 305};
  for (size_t i = 0; i < 9; ++i)
    EXPECT_EQ(block->round_terms[initial.size() + i].key, WireKey::pad(round_keys[i])) << i;

  // Only the short whole table, no pooled rounds: no ring, the plain terms unscaled.
  f.point.clear();
  auto plain = build_eval_claim_block(std::span(f.layouts).subspan(1),
                                      std::span(f.tables).subspan(1), f.fields(), 300, f.sizes);
  ASSERT_TRUE(plain.ok());
  EXPECT_FALSE(plain->ring.has_value());
  EXPECT_EQ(plain->round_terms, (std::vector<OuterTerm>{initial[2], initial[3]}));
}

TEST(EvalClaimBlock, ErrorTable) {
  struct Case {
    const char* message;
    void (*spoil)(EvalFixture&);
  };
  const Case cases[] = {
      {"fewer block challenges than a table packs", [](EvalFixture& f) { f.rho.resize(1); }},
      {"one pad entry per eval claim is required",
       [](EvalFixture& f) { f.tables[0].claimed_values.pop_back(); }},
      {"one pad entry per eval claim is required", [](EvalFixture& f) { f.tables.pop_back(); }},
      {"one pad entry per eval claim is required", [](EvalFixture& f) { f.layouts.pop_back(); }},
  };
  for (const Case& c : cases) {
    EvalFixture f;
    c.spoil(f);
    auto block = build_eval_claim_block(f.layouts, f.tables, f.fields(), 300, f.sizes);
    ASSERT_FALSE(block.ok()) << c.message;
    EXPECT_TRUE(block.error().is_protocol("outer", c.message)) << block.error().message();
  }
  // Round values past the pad, and ring triples past the product wires, abort.
  EvalFixture f;
  EXPECT_ABORT((void)build_eval_claim_block(f.layouts, f.tables, f.fields(), 995, f.sizes),
               "outer statement: pad entry past the pad");
  f.sizes.product_wires = 5 + 126;
  EXPECT_ABORT((void)build_eval_claim_block(f.layouts, f.tables, f.fields(), 300, f.sizes),
               "outer statement: product wire past the oracle");
}

}  // namespace
}  // namespace zintra
