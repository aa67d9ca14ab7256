/*
 * Checks how the builder turns a chain of calls into expansion entries. Fresh entries declare
 * physical columns and move the column, byte and virtual counters on, whereas reused entries add
 * virtual columns over storage that is already declared. A failing call does not stop the chain:
 * the first error is kept and comes out of build(). The remaining tests cover the plan view of the
 * entries and the limit on virtual columns.
 */
#include "statement/virtual_expander.h"

#include <gtest/gtest.h>

#include <functional>

#include "statement_builders.h"

namespace zintra {
namespace {

using statement_test::outcome;
using statement_test::Outcome;
using CT = ColumnType;

TEST(VirtualExpanderBuilderTest, FreshEntriesAdvanceTheCursors) {
  VirtualExpanderBuilder b;
  b.expand_bits(2, CT::B32).control_bits(3).pass_through(2, CT::B128);
  VirtualExpander ex = b.build().value();
  ASSERT_EQ(ex.entries.size(), 3u);
  // Two B32 columns open into 64 bits, followed by three control bits and two whole columns, 69 in
  // all.
  EXPECT_EQ(ex.virtual_count, 64u + 3 + 2);
  EXPECT_EQ(ex.virtual_layout.size(), ex.virtual_count);
  EXPECT_EQ(ex.physical_count, 7u);
  // Two B32 columns take 8 bytes, each control bit takes a full byte, and two B128 columns take
  // 32, which makes 43.
  EXPECT_EQ(ex.row_bytes, 8u + 3 + 32);
  const ExpansionEntry& ctrl = ex.entries[1];
  EXPECT_EQ(ctrl.kind, ExpansionKind::ControlBits);
  EXPECT_EQ(ctrl.phy_col_start, 2u);
  // Control columns start after the two B32 columns and their 8 bytes. The next entry then starts
  // at column 2 + 3 = 5 and byte 8 + 3 = 11.
  EXPECT_EQ(ctrl.row_offset, 8u);
  EXPECT_EQ(ex.entries[2].phy_col_start, 5u);
  EXPECT_EQ(ex.entries[2].row_offset, 11u);
  for (uint64_t i = 0; i < 67; ++i) EXPECT_EQ(ex.virtual_layout[i], CT::Bit) << i;
  EXPECT_EQ(ex.virtual_layout[67], CT::B128);
  EXPECT_EQ(ex.virtual_layout[68], CT::B128);
}

TEST(VirtualExpanderBuilderTest, ReuseReadsDeclaredColumnsAgain) {
  VirtualExpanderBuilder b;
  // Physical columns: 0 Bit control, 1..4 B16 packed, 5..6 B64 values.
  b.control_bits(1).expand_bits(4, CT::B16).pass_through(2, CT::B64);
  // These calls name physical columns by index: 2 and 3 are B16, 6 is the second B64 column and 0
  // is the control bit. None of them declares storage, so the physical count stays at 7 and the
  // row at 25 bytes.
  b.reuse_pass_through(2, 2).reuse_expand_bits(6, 1).reuse_pass_through(0, 1);
  VirtualExpander ex = b.build().value();
  EXPECT_EQ(ex.physical_count, 7u);
  EXPECT_EQ(ex.row_bytes, 1u + 8 + 16);
  ASSERT_EQ(ex.entries.size(), 6u);
  const ExpansionEntry& values = ex.entries[3];
  EXPECT_EQ(values.kind, ExpansionKind::PassThrough);
  // The caller passes no type for a reused range; it is taken from the fresh entry that covers the
  // columns.
  EXPECT_EQ(values.storage, CT::B16);
  EXPECT_TRUE(values.reused);
  EXPECT_EQ(values.row_offset, 1u + 2);  // entry offset plus one skipped B16 column
  const ExpansionEntry& bits = ex.entries[4];
  EXPECT_EQ(bits.kind, ExpansionKind::ExpandBits);
  EXPECT_EQ(bits.storage, CT::B64);
  // The B64 entry starts at byte 1 + 8 = 9, and column 6 lies one 8-byte column further, at 17.
  EXPECT_EQ(bits.row_offset, 9u + 8);
  // A control column may be reused as a whole value and then reads as Bit.
  EXPECT_EQ(ex.entries[5].storage, CT::Bit);
  EXPECT_EQ(ex.entries[5].row_offset, 0u);
  EXPECT_EQ(ex.virtual_count, 1u + 64 + 2 + 2 + 64 + 1);
  // The fresh entries fill virtual columns 0 to 66. The two reused B16 values follow at 67 and 68,
  // and the expanded bits begin at 69.
  EXPECT_EQ(ex.virtual_layout[67], CT::B16);
  EXPECT_EQ(ex.virtual_layout[69], CT::Bit);
  EXPECT_EQ(ex.virtual_layout.back(), CT::Bit);

  std::vector<PlannedEntry> plan = ex.plan_entries();
  // In the last two numbers a fresh entry repeats its column count, while a reused one gives its
  // first physical column and then the count.
  std::vector<PlannedEntry> want = {
      {PlannedKind::ControlBits, std::nullopt, 1, 1},
      {PlannedKind::ExpandBits, CT::B16, 4, 4},
      {PlannedKind::PassThrough, CT::B64, 2, 2},
      {PlannedKind::ReusePassThrough, CT::B16, 2, 2},
      {PlannedKind::ReuseExpandBits, CT::B64, 6, 1},
      {PlannedKind::ReusePassThrough, CT::Bit, 0, 1},
  };
  EXPECT_EQ(plan, want);
}

TEST(VirtualExpanderBuilderTest, ErrorsAndTheirPrecedence) {
  using Script = std::function<void(VirtualExpanderBuilder&)>;
  const char* storage = "ExpandBits requires B8/B16/B32/B64";
  const char* bits_exceeds = "reuse_expand_bits: range exceeds declared physical columns";
  const char* pass_exceeds = "reuse_pass_through: range exceeds declared physical columns";
  const char* not_found = "reuse: source columns not found in any single fresh entry";
  // Two cases guard the arithmetic. A start of UINT64_MAX plus 2 wraps to 1, which a plain end
  // comparison would accept. 2^60 columns of 64 bits make 2^66, which wraps to 0 and would slip
  // under the cap. A reused range must also lie within one fresh entry, even if its neighbour has
  // the same type.
  struct Case {
    const char* name;
    Script script;
    const char* message;  // nullptr: builds
  } cases[] = {
      {"expand Bit", [](auto& b) { b.expand_bits(1, CT::Bit); }, storage},
      {"expand B128", [](auto& b) { b.expand_bits(1, CT::B128); }, storage},
      {"reuse bits of ControlBits", [](auto& b) { b.control_bits(2).reuse_expand_bits(0, 1); },
       storage},
      {"reuse bits of Bit values",
       [](auto& b) { b.pass_through(2, CT::Bit).reuse_expand_bits(0, 1); }, storage},
      {"reuse bits of B128 values",
       [](auto& b) { b.pass_through(2, CT::B128).reuse_expand_bits(1, 1); }, storage},
      {"reuse bits of B64 values",
       [](auto& b) { b.pass_through(2, CT::B64).reuse_expand_bits(0, 2); }, nullptr},
      {"range ends at physical_count",
       [](auto& b) { b.pass_through(3, CT::B8).reuse_pass_through(1, 2); }, nullptr},
      {"range one past", [](auto& b) { b.pass_through(3, CT::B8).reuse_pass_through(1, 3); },
       pass_exceeds},
      {"bits range one past", [](auto& b) { b.expand_bits(3, CT::B8).reuse_expand_bits(3, 1); },
       bits_exceeds},
      {"wrapping range",
       [](auto& b) { b.pass_through(3, CT::B8).reuse_pass_through(UINT64_MAX, 2); }, pass_exceeds},
      {"straddles two entries of one kind",
       [](auto& b) { b.pass_through(2, CT::B8).pass_through(2, CT::B8).reuse_pass_through(1, 2); },
       not_found},
      {"reused entries declare nothing",
       [](auto& b) { b.pass_through(2, CT::B8).reuse_pass_through(0, 2).reuse_pass_through(2, 1); },
       pass_exceeds},
      {"empty range after the last column",
       [](auto& b) { b.pass_through(2, CT::B8).reuse_pass_through(2, 0); }, nullptr},
      {"first error sticks",
       [](auto& b) { b.expand_bits(1, CT::Bit).reuse_pass_through(5, 1).pass_through(1, CT::B8); },
       storage},
      {"virtual column cap",
       [](auto& b) {
         // 2^18 columns pass through, and reusing their bits adds 2^18 * 64 = 2^24 more. That is
         // the whole cap by itself, so the total exceeds it by 2^18.
         b.pass_through(VirtualExpanderBuilder::MAX_VIRTUAL_COLUMNS / 64, CT::B64)
             .reuse_expand_bits(0, uint64_t{1} << 18);
       },
       "virtual column count exceeds 16777216"},
      {"cap without overflow", [](auto& b) { b.expand_bits(uint64_t{1} << 60, CT::B64); },
       "virtual column count exceeds 16777216"},
  };
  for (const Case& c : cases) {
    // A kept error stays with its builder, so each case needs a new one.
    VirtualExpanderBuilder b;
    c.script(b);
    Outcome want = c.message ? Outcome{"virtual_expand", c.message} : statement_test::OK;
    EXPECT_EQ(outcome(b.build()), want) << c.name;
  }
}

TEST(VirtualExpanderBuilderTest, CapIsInclusive) {
  VirtualExpanderBuilder b;
  // 2^18 columns of 64 bits give exactly 2^24 = 16777216 virtual columns, the largest count that
  // still builds.
  b.expand_bits(VirtualExpanderBuilder::MAX_VIRTUAL_COLUMNS / 64, CT::B64);
  EXPECT_EQ(b.virtual_count(), VirtualExpanderBuilder::MAX_VIRTUAL_COLUMNS);
  EXPECT_TRUE(b.build().ok());
}

}  // namespace
}  // namespace zintra
