/*
 * Checks how RingSwitchPlan::build turns physical columns, optional expander entries, a blind
 * count and an h count into numbered units and stored column types. Units are numbered in the
 * order data entries, blind, ring blind, h units, and the per-column lists map a stored column
 * back to its units. The tests go from plain columns to packed and reused ones, then to rejected
 * inputs, and end with for_table, which takes the layout and expander from a Program.
 */
#include "statement/ring_switch_plan.h"

#include <gtest/gtest.h>

#include "statement_builders.h"

namespace zintra {
namespace {

using statement_test::Outcome;
using statement_test::outcome;
using CT = ColumnType;

// A whole unit counts as width 1, whatever the column type; a packed unit counts one per bit.
constexpr PlanUnit W1{UnitClass::Whole, 1};
PlanUnit packed(uint64_t w) { return {UnitClass::Packed, w}; }

// A fresh entry takes the next columns in order, so it gives no start and repeats the count in
// that field. Storage is empty for ControlBits.
PlannedEntry fresh(PlannedKind kind, std::optional<ColumnType> storage, uint64_t count) {
  return {kind, storage, count, count};
}
// A reuse entry names the physical column at which it starts, so first and count are separate
// here.
PlannedEntry reuse(PlannedKind kind, ColumnType storage, uint64_t first, uint64_t count) {
  return {kind, storage, first, count};
}

RingSwitchPlan plan_of(std::vector<ColumnType> physical, const std::vector<PlannedEntry>* entries,
                       uint64_t blinds, uint64_t h) {
  auto r = RingSwitchPlan::build(physical, entries, blinds, h);
  EXPECT_TRUE(r.ok()) << r.error().message();
  // On failure the error message is reported and an empty plan is returned, so the calling test
  // goes on without reading a missing value. The message is evaluated only when the expectation
  // fails.
  return r.ok() ? std::move(r).value() : RingSwitchPlan{};
}

TEST(RingSwitchPlanTest, WholeColumnsWithoutExpander) {
  const RingSwitchPlan p = plan_of({CT::Bit, CT::B8, CT::B64, CT::B128}, nullptr, 0, 0);
  EXPECT_EQ(p.units, (std::vector<PlanUnit>{W1, W1, W1, W1}));
  EXPECT_EQ(p.stored_types, (std::vector<ColumnType>{CT::B32, CT::B32, CT::B64, CT::B128}));
  // Bit and B8 are stored as B32, so the row takes 4 + 4 + 8 + 16 = 32 bytes.
  EXPECT_EQ(p.row_bytes(), 32u);
  EXPECT_EQ(p.total_width(), 4u);
  EXPECT_EQ(p.whole_units_by_column[2], (std::vector<uint64_t>{2}));
  EXPECT_TRUE(p.packed_units_by_column[2].empty());

  const RingSwitchPlan z = plan_of({CT::Bit, CT::B8, CT::B64, CT::B128}, nullptr, 1, 2);
  EXPECT_EQ(z.total_width(), 7u);
  EXPECT_EQ(z.unit_count, 7u);
  EXPECT_EQ(z.blind_columns, 1u);
  EXPECT_EQ(z.blind_unit_count(), 1u);
  EXPECT_FALSE(z.has_ring_blind_unit());
  // The blind and the two h units add 16 bytes each to the 32 of the data. The h units count
  // towards the row but do not appear in stored_types, which has five columns for seven units.
  EXPECT_EQ(z.row_bytes(), 80u);
  EXPECT_EQ(z.stored_types.size(), 5u);
  EXPECT_EQ(z.stored_types[4], CT::B128);
  EXPECT_EQ(z.whole_units_by_column[4], (std::vector<uint64_t>{4}));
  EXPECT_EQ(z.h_units, (std::vector<uint64_t>{5, 6}));
  EXPECT_EQ(z.h_unit_count, 2u);
}

TEST(RingSwitchPlanTest, PackedColumnsAndRingBlind) {
  const std::vector<PlannedEntry> e = {fresh(PlannedKind::ExpandBits, CT::B16, 2)};
  const RingSwitchPlan p = plan_of({CT::B16, CT::B16}, &e, 1, 0);
  EXPECT_EQ(p.units, (std::vector<PlanUnit>{packed(16), packed(16), W1, packed(128)}));
  // The width is 16 + 16 for the packed columns, 1 for the blind and 128 for the ring blind.
  EXPECT_EQ(p.total_width(), 161u);
  EXPECT_EQ(p.stored_types, (std::vector<ColumnType>{CT::B32, CT::B32, CT::B128, CT::B128}));
  // blind_columns includes the ring blind, while blind_unit_count covers only the whole blinds,
  // hence 2 against 1.
  EXPECT_EQ(p.blind_columns, 2u);
  EXPECT_EQ(p.blind_unit_count(), 1u);
  EXPECT_TRUE(p.has_ring_blind_unit());
  EXPECT_EQ(p.packed_units_by_column[3], (std::vector<uint64_t>{3}));
  EXPECT_TRUE(p.whole_units_by_column[3].empty());
  EXPECT_EQ(p.row_bytes(), 4u + 4 + 16 + 16);

  // Packed units alone do not bring in a ring blind; with a blind count of zero there is none.
  const RingSwitchPlan q = plan_of({CT::B16, CT::B16}, &e, 0, 0);
  EXPECT_FALSE(q.has_ring_blind_unit());
  EXPECT_TRUE(q.has_packed_units());
  EXPECT_EQ(q.blind_columns, 0u);
  EXPECT_EQ(q.blind_unit_count(), 0u);
}

TEST(RingSwitchPlanTest, ReuseAddsUnitsWithoutMovingTheCursor) {
  const std::vector<PlannedEntry> e = {
      fresh(PlannedKind::PassThrough, CT::B32, 2),
      reuse(PlannedKind::ReusePassThrough, CT::B32, 0, 2),
      fresh(PlannedKind::ControlBits, std::nullopt, 1),
      reuse(PlannedKind::ReuseExpandBits, CT::B8, 2, 1),
  };
  // The first entry takes columns 0 and 1, and the reuse gives them units 2 and 3 without
  // advancing. ControlBits therefore takes column 2 as whole unit 4, and the last entry adds
  // packed unit 5 to that same column.
  const RingSwitchPlan p = plan_of({CT::B32, CT::B32, CT::B8}, &e, 0, 0);
  EXPECT_EQ(p.units, (std::vector<PlanUnit>{W1, W1, W1, W1, W1, packed(8)}));
  EXPECT_EQ(p.whole_units_by_column[0], (std::vector<uint64_t>{0, 2}));
  EXPECT_EQ(p.whole_units_by_column[1], (std::vector<uint64_t>{1, 3}));
  EXPECT_EQ(p.whole_units_by_column[2], (std::vector<uint64_t>{4}));
  EXPECT_EQ(p.packed_units_by_column[2], (std::vector<uint64_t>{5}));
}

TEST(RingSwitchPlanTest, PlanningErrors) {
  const Outcome bad_storage{"virtual_expand", "ExpandBits requires B8/B16/B32/B64"};
  const Outcome exceeds{"ring_switch_plan", "expansion entry exceeds the physical column layout"};
  const Outcome uncovered{"ring_switch_plan",
                          "expansion entries do not cover the physical column layout"};
  // Pairs an input with the exact error it must give, so the cases also fix which check comes
  // first. The start of UINT64_MAX with count 2 would wrap to 1 when added and look in range, yet
  // it must be reported as exceeding the layout. An empty layout with no entries is valid, while
  // one column with no entries is uncovered.
  struct Case {
    std::vector<ColumnType> physical;
    std::vector<PlannedEntry> entries;
    Outcome want;
  } cases[] = {
      {{CT::B128}, {fresh(PlannedKind::ExpandBits, CT::B128, 1)}, bad_storage},
      {{CT::Bit}, {fresh(PlannedKind::ExpandBits, CT::Bit, 1)}, bad_storage},
      // The storage test comes before the range test.
      {{CT::B8}, {fresh(PlannedKind::ExpandBits, CT::B128, 5)}, bad_storage},
      {{CT::B8},
       {fresh(PlannedKind::PassThrough, CT::B8, 1),
        reuse(PlannedKind::ReuseExpandBits, CT::B128, 7, 3)},
       bad_storage},
      {{CT::B8}, {fresh(PlannedKind::ExpandBits, CT::B8, 2)}, exceeds},
      {{CT::B8}, {fresh(PlannedKind::ControlBits, std::nullopt, 2)}, exceeds},
      {{CT::B8, CT::B8},
       {fresh(PlannedKind::PassThrough, CT::B8, 2),
        reuse(PlannedKind::ReusePassThrough, CT::B8, 1, 2)},
       exceeds},
      {{CT::B8, CT::B8},
       {fresh(PlannedKind::PassThrough, CT::B8, 2),
        reuse(PlannedKind::ReusePassThrough, CT::B8, UINT64_MAX, 2)},
       exceeds},
      {{CT::B8, CT::B8, CT::B8}, {fresh(PlannedKind::PassThrough, CT::B8, 2)}, uncovered},
      {{CT::B8}, {}, uncovered},
      {{}, {}, statement_test::OK},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(RingSwitchPlan::build(c.physical, &c.entries, 1, 1)), c.want)
        << c.physical.size() << " columns, " << c.entries.size() << " entries";
  }
}

TEST(RingSwitchPlanTest, HUnitsOnlyAndTableForm) {
  const RingSwitchPlan h = plan_of({}, nullptr, 0, 3);
  // Without physical columns the row consists of three h units of 16 bytes, and their numbering
  // starts at 0.
  EXPECT_EQ(h.row_bytes(), 48u);
  EXPECT_TRUE(h.stored_types.empty());
  EXPECT_EQ(h.h_units, (std::vector<uint64_t>{0, 1, 2}));

  Program prog;
  prog.column_layout = {CT::B8, CT::B32};
  auto ex = VirtualExpanderBuilder().expand_bits(1, CT::B8).pass_through(1, CT::B32).build();
  ASSERT_TRUE(ex.ok());
  prog.virtual_expander = std::move(ex).value();
  auto main = RingSwitchPlan::for_table(prog, 2, true);
  ASSERT_TRUE(main.ok());
  // The flag adds one blind, and the packed B8 column brings the ring blind with it. The last two
  // units are the h units.
  EXPECT_EQ(main->units, (std::vector<PlanUnit>{packed(8), W1, W1, packed(128), W1, W1}));
  EXPECT_EQ(main->h_unit_count, 2u);
  auto plain = RingSwitchPlan::for_table(prog, 0, false);
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain->blind_columns, 0u);
  // With the flag off and no h units only the two data units remain, even though one of them is
  // packed.
  EXPECT_EQ(plain->unit_count, 2u);
}

}  // namespace
}  // namespace zintra
