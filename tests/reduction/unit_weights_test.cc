/*
 * Checks the weight given to each unit of a slot layout, a power of eta set by the unit's
 * position, and the extra factor a unit takes when several blocks share a slot. The power table is
 * tested first against repeated reference multiplication. The fold test then takes that table as
 * its baseline and multiplies in the block factors by hand. A count mismatch is expected back as
 * an error value, a corrupt layout as an abort.
 */
#include "reduction/unit_weights.h"

#include <gtest/gtest.h>

#include "field/basis.h"
#include "reduction/ring_table.h"
#include "support/expect_abort.h"
#include "support/field_reference.h"

namespace zintra {
namespace {

using test_support::Rng;

// Starts from one, so n = 0 yields one; the cases with no tail shift rely on that. It multiplies
// with the reference routine, independent of the field's own operator.
B128 pow_naive(B128 x, uint64_t n) {
  B128 p = B128::one();
  for (uint64_t i = 0; i < n; ++i) p = ref::mul_ref(p, x);
  return p;
}

// Three whole B32 columns; a table as tall as the pool puts each in its own slot.
SlotLayout three_whole(uint64_t t, uint64_t b) {
  return SlotLayout::create(
      test_support::ring_plan(
          {{ColumnType::B32, false}, {ColumnType::B32, false}, {ColumnType::B32, false}}, 0, 0),
      t, b);
}

TEST(UnitWeights, PowersFollowPositionsAndShifts) {
  Rng rng(1);
  const B128 eta = rng.b128();
  struct Case {
    uint64_t first, pool;
  } cases[] = {{0, 0}, {0, 3}, {2, 7}};
  for (const Case& c : cases) {
    SlotLayout l = SlotLayout::create(
        test_support::ring_plan(
            {{ColumnType::B32, false}, {ColumnType::B8, true}, {ColumnType::B64, false}}, 0, 0),
        4, 4);
    // Both shifts are set after creation, so the table has to read them from the layout. With {2,
    // 7}, the unit at position 1 weighs eta^3 and the tail is eta^7.
    l.first_position = c.first;
    l.pool_positions = c.pool;
    ASSERT_EQ(l.position_count, 3u);
    const UnitWeights w = ring_switch_block_table(l, eta);
    ASSERT_EQ(w.weights.size(), 3u);
    for (size_t u = 0; u < 3; ++u)
      EXPECT_EQ(w.weights[u], pow_naive(eta, c.first + l.unit_position[u])) << u;
    EXPECT_EQ(w.tail_power, pow_naive(eta, c.pool));
  }
  // No shifts and three positions: [1, eta, eta^2], tail 1.
  SlotLayout l = three_whole(4, 4);
  const UnitWeights w = ring_switch_block_table(l, eta);
  // Weights are indexed by unit, so they are put in position order before comparing with the
  // ascending powers.
  std::vector<B128> sorted(3);
  for (size_t u = 0; u < 3; ++u) sorted[l.unit_position[u]] = w.weights[u];
  EXPECT_EQ(sorted, (std::vector<B128>{B128::one(), eta, ref::mul_ref(eta, eta)}));
  EXPECT_EQ(w.tail_power, B128::one());
}

TEST(UnitWeights, BlockFoldMultipliesTheBlockEq) {
  Rng rng(2);
  const B128 eta = rng.b128();
  const std::vector<B128> rho = rng.b128s(2);
  // The fold takes its challenges in canonical form, while the table and the expected products
  // below use the field form.
  const std::vector<B128> rho_c = {to_canonical(rho[0]), to_canonical(rho[1])};
  const B128 one = B128::one();

  // Gap 0: count 0 gives the plain powers.
  const SlotLayout filled = three_whole(4, 4);
  auto plain = ring_switch_block_fold(filled, to_canonical(eta), {}, 0);
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain->weights, ring_switch_block_table(filled, eta).weights);

  // Gap 2: four blocks, members 0, 1, 2 of one slot, and a fourth column in block 3.
  const SlotLayout l = SlotLayout::create(test_support::ring_plan({{ColumnType::B32, false},
                                                                   {ColumnType::B32, false},
                                                                   {ColumnType::B32, false},
                                                                   {ColumnType::B32, false}},
                                                                  0, 0),
                                          2, 4);
  // Pins unit u to block u, which lets the loop below index block_eq by unit.
  ASSERT_EQ(l.unit_member, (std::vector<uint64_t>{0, 1, 2, 3}));
  auto folded = ring_switch_block_fold(l, to_canonical(eta), rho_c, 2);
  ASSERT_TRUE(folded.ok());
  const auto plain4 = ring_switch_block_table(l, eta).weights;
  // Bit i of the block number picks rho[i] when set and one + rho[i] when clear: block 2, binary
  // 10, gives (one + rho[0]) * rho[1].
  const B128 block_eq[4] = {(one + rho[0]) * (one + rho[1]), rho[0] * (one + rho[1]),
                            (one + rho[0]) * rho[1], rho[0] * rho[1]};
  for (size_t u = 0; u < 4; ++u) EXPECT_EQ(folded->weights[u], plain4[u] * block_eq[u]) << u;

  // Count 1 at gap 2.
  auto wrong = ring_switch_block_fold(l, to_canonical(eta), rho_c, 1);
  // The same two challenges passed with count 2 above, so the count alone causes the refusal.
  ASSERT_FALSE(wrong.ok());
  EXPECT_TRUE(wrong.error().is_protocol("ring_switch_plan",
                                        "block challenge count does not match the pack factor"));
}

TEST(UnitWeights, PositionPastTheTableAborts) {
  SlotLayout l = three_whole(4, 4);
  // Positions run from 0 to position_count - 1, so this is the smallest value out of range.
  l.unit_position[1] = l.position_count;
  EXPECT_ABORT(ring_switch_block_table(l, B128::one()),
               "unit position past the layout's positions");
}

}  // namespace
}  // namespace zintra
