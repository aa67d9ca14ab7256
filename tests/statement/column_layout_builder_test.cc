/*
 * Checks how a builder turns a sequence of column pushes into a physical column layout plus an
 * expander that maps physical to virtual columns. A push returns the virtual range it was given,
 * while plain columns collect in a pending run that becomes one entry once the type changes, a
 * packed push arrives or the layout is finished. A failure on the way is held back until finish.
 */
#include "statement/column_layout_builder.h"

#include <gtest/gtest.h>

#include "core/abort.h"
#include "statement_builders.h"
#include "support/expect_abort.h"

namespace zintra {
namespace {

using CT = ColumnType;

TEST(ColumnLayoutBuilderTest, PlainRunsOfOneTypeMerge) {
  ColumnLayoutBuilder b;
  EXPECT_EQ(b.push_columns(3, CT::B32), (ColRange{0, 3}));
  EXPECT_EQ(b.push_columns(2, CT::B32), (ColRange{3, 2}));
  EXPECT_EQ(b.push_columns(1, CT::Bit), (ColRange{5, 1}));
  EXPECT_EQ(b.push_columns(1, CT::Bit), (ColRange{6, 1}));
  ColumnLayout layout = b.finish().value();
  std::vector<CT> want_layout = {CT::B32, CT::B32, CT::B32, CT::B32, CT::B32, CT::Bit, CT::Bit};
  EXPECT_EQ(layout.column_layout, want_layout);
  // The two B32 pushes (3 + 2) become one entry of 5 columns, and the two Bit pushes become one
  // entry of 2 that carries no column type.
  std::vector<PlannedEntry> want = {
      {PlannedKind::PassThrough, CT::B32, 5, 5},
      {PlannedKind::ControlBits, std::nullopt, 2, 2},
  };
  EXPECT_EQ(layout.expander.plan_entries(), want);
  EXPECT_EQ(layout.expander.virtual_count, 7u);
}

TEST(ColumnLayoutBuilderTest, PackedPushClosesTheRun) {
  ColumnLayoutBuilder b;
  b.push_columns(4, CT::B16);
  Packed p = b.push_packed_words(1);
  // One 32-bit word takes a single physical column, index 4, but 32 virtual columns from 4 on, so
  // from here virtual and physical indices drift apart.
  EXPECT_EQ(p, (Packed{4, 32, 4, 1, 32}));
  EXPECT_EQ(p.bits(0), (ColRange{4, 32}));
  ColumnLayout layout = b.finish().value();
  std::vector<PlannedEntry> want = {
      {PlannedKind::PassThrough, CT::B16, 4, 4},
      {PlannedKind::ExpandBits, CT::B32, 1, 1},
  };
  EXPECT_EQ(layout.expander.plan_entries(), want);
  EXPECT_EQ(layout.expander.virtual_count, 36u);
  // Row offsets count bytes: four B16 columns fill bytes 0 to 7.
  EXPECT_EQ(layout.expander.entries[1].row_offset, 8u);
}

TEST(ColumnLayoutBuilderTest, ReuseOfPackedWordsAddsNoPhysicalColumn) {
  ColumnLayoutBuilder b;
  b.push_columns(2, CT::Bit);
  Packed words = b.push_packed_words(8);
  EXPECT_EQ(words, (Packed{2, 256, 2, 8, 32}));
  EXPECT_EQ(words.bits(7), (ColRange{2 + 7 * 32, 32}));
  ColRange values = b.reuse(words.word_start, words.count);
  // The 8 x 32 bits occupy virtual columns 2 to 257, so the reused words appear at 258 to 265,
  // while the physical count stays at 2 + 8 = 10.
  EXPECT_EQ(values, (ColRange{258, 8}));
  EXPECT_EQ(b.physical_count(), 10u);
  Packed wide = b.push_packed(2, CT::B64);
  EXPECT_EQ(wide, (Packed{266, 128, 10, 2, 64}));
  ColumnLayout layout = b.finish().value();
  EXPECT_EQ(layout.column_layout.size(), 12u);
  EXPECT_EQ(layout.expander.physical_count, 12u);
  // 2 bits + 256 unpacked bits + 8 reused words + 128 bits of the two B64 words.
  EXPECT_EQ(layout.expander.virtual_count, 394u);
  const ExpansionEntry& reused = layout.expander.entries[2];
  EXPECT_TRUE(reused.reused);
  EXPECT_EQ(reused.storage, CT::B32);
  EXPECT_EQ(reused.phy_col_start, 2u);
  EXPECT_EQ(reused.row_offset, 2u);
  for (uint64_t i = 258; i < 266; ++i) EXPECT_EQ(layout.expander.virtual_layout[i], CT::B32);
}

TEST(ColumnLayoutBuilderTest, FinishFlushesThePendingRun) {
  ColumnLayoutBuilder b;
  b.push_packed_words(1);
  b.push_columns(3, CT::B8);
  EXPECT_EQ(b.expander().virtual_count(), 32u);  // the run is still pending
  EXPECT_EQ(b.virtual_width(), 35u);
  ColumnLayout layout = b.finish().value();
  EXPECT_EQ(layout.expander.entries.size(), 2u);
  EXPECT_EQ(layout.expander.virtual_count, 35u);
}

TEST(ColumnLayoutBuilderTest, ExpanderErrorsSurfaceAtFinish) {
  ColumnLayoutBuilder b;
  b.push_columns(2, CT::B8);
  b.push_columns(2, CT::B16);
  // The range is handed out although physical column 1 is B8 and column 2 is B16; the failure is
  // remembered and outlasts the valid push after it.
  EXPECT_EQ(b.reuse(1, 2), (ColRange{4, 2}));  // straddles two entries
  b.push_packed_words(1);
  EXPECT_EQ(statement_test::outcome(b.finish()),
            (statement_test::Outcome{"virtual_expand",
                                     "reuse: source columns not found in any single fresh entry"}));
}

TEST(ColumnLayoutBuilderTest, RangeAccessorsAbortPastTheEnd) {
  ColRange r{5, 3};
  EXPECT_EQ(r.at(2), 7u);
  Packed p{0, 64, 0, 2, 32};
  EXPECT_EQ(p.bits(1), (ColRange{32, 32}));
  EXPECT_ABORT(r.at(3), "ColRange::at out of range");
  EXPECT_ABORT(p.bits(2), "Packed::bits out of range");
}

TEST(ColumnLayoutBuilderTest, NamespaceSeparator) {
  std::string name = "NttChiplet";
  push_namespace_separator(name);
  EXPECT_EQ(name, "NttChiplet::");
}

}  // namespace
}  // namespace zintra
