/*
 * Checks how pad entries are counted over a list of masking sites, and that a site's blind units
 * come from the slot layout of a pooled plan.
 */
#include "statement/masking_sites.h"

#include <gtest/gtest.h>

namespace zintra {
namespace {

TEST(MaskingSiteTest, CountPadEntries) {
  const MaskingSite site{10, 5, 3, 1, 2, 1, true};
  const MaskingSite one[] = {site};
  // The first count is 2 * 10 + 44 + 258 = 322 and the second 3 + 127 = 130; zero blind units
  // below drop the 258.
  EXPECT_EQ(count_pad_entries(one, 10), (PadCounts{322, 130}));

  // Without blind units the ring pairs are not masked; the packed wires still count once.
  MaskingSite plain = site;
  plain.blind_units = 0;
  const MaskingSite two[] = {plain, plain};
  EXPECT_EQ(count_pad_entries(two, 4), (PadCounts{8 + 2 * (30 + 4 + 10), 2 * 3 + 127}));

  EXPECT_EQ(count_pad_entries({}, 7), (PadCounts{14, 0}));
}

TEST(MaskingSiteTest, TakesBlindUnitsFromThePooledPlan) {
  std::vector<PlannedEntry> e = {{PlannedKind::ExpandBits, ColumnType::B8, 1, 1}};
  auto plan = RingSwitchPlan::build(std::vector<ColumnType>{ColumnType::B8}, &e, 1, 0);
  ASSERT_TRUE(plan.ok());
  const SlotLayout layout = SlotLayout::create(*plan, 3, 5);
  const TableShape shape{8, 4, 2, 6, true};
  EXPECT_EQ(MaskingSite::create(shape, layout), (MaskingSite{3, 8, 4, 2, 6, 4, true}));
}

}  // namespace
}  // namespace zintra
