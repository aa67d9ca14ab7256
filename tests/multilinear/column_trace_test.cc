/*
 * Exercises trace columns from creation to release: shape limits, the length check on push, owned
 * and borrowed storage, cell encoding, and zeroing of memory under the wipe mark. Columns are
 * built on their own and moved into a trace, which accepts only those whose length equals its row
 * count. The wipe tests record a buffer's address while it is alive, let the trace release or
 * replace it, and then ask a WipeWatch about that address. The watch therefore has to exist before
 * the release it is meant to observe.
 */
#include "multilinear/column_trace.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "core/abort.h"
#include "support/wipe_watch.h"

namespace zintra {
namespace {

using test_support::address;
using test_support::WipeWatch;

// Byte i is start + 7i modulo 256. From start 1 the first zero byte comes at i = 73, so the
// 32-byte and 64-byte buffers used below hold no zeros and a wipe cannot be mistaken for old
// content.
std::vector<uint8_t> pattern(size_t n, uint8_t start = 1) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(start + 7 * i);
  return v;
}

TEST(ColumnTraceTest, ShapeLimits) {
  // 2^63 rows is the largest power of two that fits in 64 bits. From 64 variables on the row count
  // overflows, and from 2^32 on the variable count itself is refused first, with its own message.
  struct Case {
    uint64_t num_vars;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {0, nullptr},
      {63, nullptr},
      {64, "Trace invalid parameters: num_rows overflow"},
      {(uint64_t{1} << 32) - 1, "Trace invalid parameters: num_rows overflow"},
      {uint64_t{1} << 32, "Trace invalid parameters: num_vars too large"},
      {UINT64_MAX, "Trace invalid parameters: num_vars too large"},
  };
  for (const auto& c : cases) {
    for (bool wipe : {false, true}) {
      auto t = wipe ? ColumnTrace::with_wipe(c.num_vars) : ColumnTrace::create(c.num_vars);
      if (c.error == nullptr) {
        ASSERT_TRUE(t.ok()) << c.num_vars;
        EXPECT_EQ(t->num_vars(), c.num_vars);
        EXPECT_EQ(t->num_rows(), uint64_t{1} << c.num_vars);
        EXPECT_EQ(t->num_columns(), 0u);
        EXPECT_EQ(t->wipe(), wipe);
      } else {
        ASSERT_FALSE(t.ok()) << c.num_vars;
        EXPECT_EQ(t.error().message(), c.error);
      }
    }
  }
}

TEST(ColumnTraceTest, PushChecksLength) {
  ColumnTrace t = ColumnTrace::create(2).value();
  Status s = t.push_column(ColumnData::zeros(ColumnType::B32, 3));
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "Trace column length mismatch: expected 4, got 3");
  // A refused push must leave the trace unchanged.
  EXPECT_EQ(t.num_columns(), 0u);
  ASSERT_TRUE(t.push_column(ColumnData::zeros(ColumnType::B32, 4)).ok());
  EXPECT_EQ(t.num_columns(), 1u);
  EXPECT_EQ(t.column(0).col_type(), ColumnType::B32);
  EXPECT_THROW(t.column(1), Abort);
}

TEST(ColumnTraceTest, OwnedColumnForms) {
  ColumnData z = ColumnData::zeros(ColumnType::B16, 5);
  EXPECT_EQ(z.len(), 5u);
  EXPECT_EQ(z.byte_len(), 10u);
  EXPECT_FALSE(z.is_borrowed());
  EXPECT_TRUE(std::all_of(z.bytes().begin(), z.bytes().end(), [](uint8_t b) { return b == 0; }));

  const auto bytes = pattern(24);
  ColumnData c = ColumnData::copy_of(ColumnType::B64, bytes);
  EXPECT_EQ(c.len(), 3u);
  EXPECT_EQ(std::vector<uint8_t>(c.bytes().begin(), c.bytes().end()), bytes);
  // The buffer is aligned to 16 bytes although a B64 element needs only 8.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(c.data()) % 16, 0u);
  c.mutable_bytes()[0] = 0xff;
  EXPECT_EQ(c.data()[0], 0xff);
  // Seven bytes are not a whole number of four-byte elements.
  EXPECT_THROW(ColumnData::copy_of(ColumnType::B32, pattern(7)), Abort);
  // 2^61 elements of 16 bytes are 2^65 bytes, which wraps to 0 in 64 bits, so the size has to be
  // checked before anything is allocated.
  EXPECT_THROW(ColumnData::zeros(ColumnType::B128, uint64_t{1} << 61), Abort);

  ColumnData b = ColumnData::from_b128({B128(0x0706050403020100, 0x0f0e0d0c0b0a0908)});
  EXPECT_EQ(b.col_type(), ColumnType::B128);
  EXPECT_EQ(b.len(), 1u);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(b.data()[i], i);

  uint8_t caller[4] = {0, 1, 1, 0};
  // A Bit element takes a whole byte, so four elements cover the four caller bytes. The column
  // keeps the caller's pointer and refuses mutable access to it.
  ColumnData v = ColumnData::borrowed(ColumnType::Bit, caller, 4);
  EXPECT_TRUE(v.is_borrowed());
  EXPECT_EQ(v.data(), caller);
  EXPECT_THROW(v.mutable_bytes(), Abort);
}

TEST(ColumnTraceTest, EncodeCellAndByteViews) {
  // Every type, two rows each: row 1 is encoded as its width of stored bytes.
  std::vector<ColumnData> columns;
  for (uint8_t code = 0; code <= 5; ++code) {
    const auto type = static_cast<ColumnType>(code);
    // Starting the pattern at the type code gives the columns different bytes, so mixing up two
    // columns would show in the encoded row.
    columns.push_back(ColumnData::copy_of(type, pattern(2 * column_type_bytes(type), code)));
  }
  std::vector<uint8_t> row;
  for (const ColumnData& c : columns) encode_cell(c, 1, row);
  std::vector<uint8_t> expected;
  for (uint8_t code = 0; code <= 5; ++code) {
    const uint64_t w = column_type_bytes(static_cast<ColumnType>(code));
    const auto p = pattern(2 * w, code);
    // Row 1 is the second group of w bytes. encode_cell appends, so the six cells line up in
    // column order and total 32 bytes.
    expected.insert(expected.end(), p.begin() + w, p.end());
  }
  EXPECT_EQ(row, expected);
  EXPECT_EQ(row.size(), 1u + 1 + 2 + 4 + 8 + 16);
  // The columns have two rows each, so row 2 is the first one out of range.
  EXPECT_THROW(encode_cell(columns[3], 2, row), Abort);

  const auto views = column_byte_views(columns);
  ASSERT_EQ(views.size(), 6u);
  for (size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(views[i].data, columns[i].data());
    EXPECT_EQ(views[i].width, column_type_bytes(static_cast<ColumnType>(i)));
    EXPECT_EQ(views[i].byte_len, 2 * views[i].width);
  }
}

TEST(ColumnTraceTest, WitnessSetKeepsOrder) {
  std::vector<ColumnTrace> chiplets;
  // The sizes are deliberately unsorted, so a set that reordered its chiplets by size would fail
  // below.
  for (uint64_t v : {3, 1, 2}) chiplets.push_back(ColumnTrace::create(v).value());
  WitnessSet set = attach_chiplet_traces(ColumnTrace::create(4).value(), std::move(chiplets));
  EXPECT_EQ(set.main.num_vars(), 4u);
  ASSERT_EQ(set.chiplets.size(), 3u);
  EXPECT_EQ(set.chiplets[0].num_vars(), 3u);
  EXPECT_EQ(set.chiplets[2].num_vars(), 2u);
}

// A trace holding one owned B32 column of pattern bytes; `block` is where the column lives.
ColumnTrace watched_trace(bool wipe, uintptr_t& block) {
  ColumnTrace t = (wipe ? ColumnTrace::with_wipe(3) : ColumnTrace::create(3)).value();
  ColumnData c = ColumnData::copy_of(ColumnType::B32, pattern(32));
  // Taken before the move, while c still owns the buffer. Moving the column into the trace must
  // keep the same block, or the watch would be asked about the wrong address.
  block = address(c.data());
  EXPECT_TRUE(t.push_column(std::move(c)).ok());
  return t;
}

TEST(ColumnTraceWipeTest, ReleaseZeroesOnlyUnderTheMark) {
  // A watch for each half: the allocator may hand the first column's block to the second.
  {
    WipeWatch watch;
    uintptr_t block;
    { ColumnTrace t = watched_trace(true, block); }
    EXPECT_TRUE(watch.saw_zeroed(block, 32));
  }
  {
    WipeWatch watch;
    uintptr_t block;
    { ColumnTrace t = watched_trace(false, block); }
    EXPECT_FALSE(watch.saw(block));  // the plain release went by without zeroing the bytes
  }
}

TEST(ColumnTraceWipeTest, AssignmentZeroesTheReplacedColumns) {
  WipeWatch watch;
  uintptr_t block;
  ColumnTrace t = watched_trace(true, block);
  // Nothing has been released yet, so the zeroing seen below can come only from the assignment.
  EXPECT_FALSE(watch.saw(block));
  t = ColumnTrace::with_wipe(3).value();
  EXPECT_TRUE(watch.saw_zeroed(block, 32));
}

TEST(ColumnTraceWipeTest, SpareCapacityIsZeroed) {
  WipeWatch watch;
  // An unarmed buffer: only the trace's mark can make it wiped.
  WipedVector<B128> values(64, B128(~0ull, ~0ull), WipingAllocator<B128>(Wipe::Off));
  values.resize(10);  // the bytes of entries 10 to 63 stay in the buffer
  ColumnTrace t = ColumnTrace::with_wipe(0).value();
  ColumnData c = ColumnData::from_b128(std::move(values));
  const uintptr_t block = address(c.data());
  ASSERT_FALSE(t.push_column(std::move(c)).ok());  // 10 elements for 1 row: refused, zeroed
  // The whole allocation is checked, 64 * 16 = 1024 bytes, although only the first 160 belong to
  // live elements.
  EXPECT_TRUE(watch.saw_zeroed(block, 64 * sizeof(B128)));
}

TEST(ColumnTraceWipeTest, ColumnListIsZeroed) {
  WipeWatch watch;
  ColumnTrace t = ColumnTrace::with_wipe(1).value();
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(t.push_column(ColumnData::zeros(ColumnType::B8, 2)).ok());
  // The list grows on the fifth push; the old list is zeroed before it is freed.
  const uintptr_t four = address(t.columns().data());
  ASSERT_TRUE(t.push_column(ColumnData::zeros(ColumnType::B8, 2)).ok());
  EXPECT_TRUE(watch.saw_zeroed(four, 4 * sizeof(ColumnData)));
  const uintptr_t five = address(t.columns().data());
  // The replacement carries no wipe mark, so the zeroing has to follow the mark of the trace being
  // overwritten.
  t = ColumnTrace::create(0).value();
  EXPECT_TRUE(watch.saw_zeroed(five, 5 * sizeof(ColumnData)));
}

TEST(ColumnTraceWipeTest, ViewsAreNeverWritten) {
  auto caller = pattern(64);
  const auto before = caller;
  {
    ColumnTrace t = ColumnTrace::with_wipe(2).value();
    ASSERT_TRUE(t.push_column(ColumnData::borrowed(ColumnType::B128, caller.data(), 4)).ok());
    // Three elements do not match four rows. The refusal path wipes owned columns, so it must also
    // leave a borrowed buffer alone.
    ASSERT_FALSE(t.push_column(ColumnData::borrowed(ColumnType::B128, caller.data(), 3)).ok());
  }
  EXPECT_EQ(caller, before);
}

}  // namespace
}  // namespace zintra
