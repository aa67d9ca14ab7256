/*
 * Checks masked_batched_claim, which folds the claims of one or more tables into a single field
 * element. The first test compares its ways of computing with each other, and the other two
 * compare it with a sum written out from ring_switch_block_table. A table's claims come as two
 * halves of equal width, the second scaled by tail_power.
 */
#include "reduction/masked_claim.h"

#include <gtest/gtest.h>

#include "field/basis.h"
#include "field/canonical.h"
#include "reduction/ring_table.h"
#include "reduction/unit_weights.h"

namespace zintra {
namespace {

using test_support::RingColumnSpec;
using test_support::Rng;

TEST(MaskedClaim, BothWaysAgreeOnRandomClaims) {
  // Every packed width and the ring blind (width 128); gaps 0 and 2; two tables.
  const std::vector<RingColumnSpec> specs = {{ColumnType::B8, true},  {ColumnType::B32, false},
                                             {ColumnType::B16, true}, {ColumnType::B32, true},
                                             {ColumnType::B64, true}, {ColumnType::B128, false}};
  std::vector<SlotLayout> layouts = {
      SlotLayout::create(test_support::ring_plan(specs, 1, 2), 3, 3),
      SlotLayout::create(test_support::ring_plan(specs, 1, 1), 2, 4)};
  // The second table starts where the first ends, and both need the summed pool size, so these are
  // set once both layouts exist.
  layouts[1].first_position = layouts[0].position_count;
  for (auto& l : layouts) l.pool_positions = layouts[0].position_count + layouts[1].position_count;
  Rng rng(3);
  std::vector<std::vector<B128>> values;
  for (const auto& l : layouts) values.push_back(rng.b128s(2 * l.plan.total_width()));
  const std::span<const B128> claims[] = {values[0], values[1]};
  ASSERT_GE(values[0].size(), EVAL_CLAIM_TABLE_THRESHOLD);
  const B128 eta = rng.b128();
  const std::vector<B128> rho = rng.b128s(2), rmix = rng.b128s(7);
  // Direct runs first and becomes the reference for the other two.
  std::optional<B128> first;
  for (ClaimWay way : {ClaimWay::Direct, ClaimWay::Tables, ClaimWay::ByThreshold}) {
    auto c = masked_batched_claim(claims, layouts, eta, rho, rmix, way);
    ASSERT_TRUE(c.ok()) << c.error();
    if (!first) first = *c;
    EXPECT_EQ(*c, *first);
  }
  // Equal results would prove little if they were all zero.
  EXPECT_NE(*first, B128::zero());
}

TEST(MaskedClaim, WholeUnitsAtGapZeroAreTheirPowerSums) {
  const SlotLayout l = SlotLayout::create(
      test_support::ring_plan({{ColumnType::B32, false}, {ColumnType::B64, false}}, 1, 1), 4, 4);
  Rng rng(4);
  const std::vector<B128> c = rng.b128s(2 * l.plan.total_width());
  const B128 eta = rng.b128();
  const UnitWeights w = ring_switch_block_table(l, eta);
  const uint64_t width = c.size() / 2;
  B128 expect;
  for (uint64_t u = 0; u < width; ++u)
    expect += w.weights[u] * (c[u] + w.tail_power * c[width + u]);
  const std::span<const B128> claims[] = {c};
  // The block table took eta in internal form, while this call takes it in canonical form. With no
  // gap and no packed unit, rho and rmix can stay empty.
  auto got = masked_batched_claim(claims, std::span(&l, 1), to_canonical(eta), {}, {});
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, expect);
}

TEST(MaskedClaim, ZeroBitClaimsOfAPackedUnitAddNothing) {
  const SlotLayout l = SlotLayout::create(
      test_support::ring_plan({{ColumnType::B8, true}, {ColumnType::B32, false}}, 0, 0), 3, 3);
  Rng rng(6);
  std::vector<B128> c(2 * l.plan.total_width());
  c[8] = rng.b128();
  // The packed B8 column holds claims 0 to 7 and the B32 column claim 8, so the width is 9 and the
  // second half's B32 claim sits at 17.
  c[9 + 8] = rng.b128();
  const std::span<const B128> claims[] = {c};
  const B128 eta = rng.b128();
  const std::vector<B128> rmix = rng.b128s(7);
  auto with_bits = masked_batched_claim(claims, std::span(&l, 1), to_canonical(eta), {}, rmix);
  const UnitWeights w = ring_switch_block_table(l, eta);
  ASSERT_TRUE(with_bits.ok());
  // Weights go by unit, not by claim: the eight bit claims belong to unit 0, so claim 8 takes
  // weight 1.
  EXPECT_EQ(*with_bits, w.weights[1] * (c[8] + w.tail_power * c[17]));
}

}  // namespace
}  // namespace zintra
