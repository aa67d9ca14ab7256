#include "multilinear/column_trace.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include "core/abort.h"

// This test program's heap can watch one block: when it is freed, its first bytes are copied
// out just before the free, so a test can see what a released buffer held.
namespace {

std::atomic<const void*> g_watched{nullptr};
size_t g_watched_len = 0;
unsigned char g_freed_bytes[4096];
std::atomic<bool> g_watched_freed{false};

void capture_if_watched(void* p) {
  const void* expected = p;
  if (p != nullptr && g_watched.compare_exchange_strong(expected, nullptr)) {
    std::memcpy(g_freed_bytes, p, g_watched_len);
    g_watched_freed = true;
  }
}

// Out of line, so the compiler does not pair the free with the inlined allocation.
[[gnu::noinline]] void release_block(void* p) {
  capture_if_watched(p);
  std::free(p);
}

}  // namespace

void* operator new(size_t n) {
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void* operator new(size_t n, std::align_val_t a) {
  const size_t align = static_cast<size_t>(a);
  if (void* p = std::aligned_alloc(align, (std::max<size_t>(n, 1) + align - 1) / align * align))
    return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { release_block(p); }
void operator delete(void* p, size_t) noexcept { operator delete(p); }
void operator delete(void* p, std::align_val_t) noexcept { operator delete(p); }
void operator delete(void* p, size_t, std::align_val_t) noexcept { operator delete(p); }

namespace zintra {
namespace {

// Watches the heap block at `p` (at most 4096 bytes of it).
void watch(const void* p, size_t len) {
  ASSERT_LE(len, sizeof g_freed_bytes);
  g_watched_len = len;
  g_watched_freed = false;
  g_watched = p;
}

// True when the watched block was freed holding only zeros.
bool freed_as_zeros() {
  if (!g_watched_freed) return false;
  return std::all_of(g_freed_bytes, g_freed_bytes + g_watched_len,
                     [](unsigned char b) { return b == 0; });
}

std::vector<uint8_t> pattern(size_t n, uint8_t start = 1) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(start + 7 * i);
  return v;
}

TEST(ColumnTraceTest, ShapeLimits) {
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
  EXPECT_EQ(reinterpret_cast<uintptr_t>(c.data()) % 16, 0u);
  c.mutable_bytes()[0] = 0xff;
  EXPECT_EQ(c.data()[0], 0xff);
  EXPECT_THROW(ColumnData::copy_of(ColumnType::B32, pattern(7)), Abort);
  EXPECT_THROW(ColumnData::zeros(ColumnType::B128, uint64_t{1} << 61), Abort);

  ColumnData b = ColumnData::from_b128({B128(0x0706050403020100, 0x0f0e0d0c0b0a0908)});
  EXPECT_EQ(b.col_type(), ColumnType::B128);
  EXPECT_EQ(b.len(), 1u);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(b.data()[i], i);

  uint8_t caller[4] = {0, 1, 1, 0};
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
    columns.push_back(ColumnData::copy_of(type, pattern(2 * column_type_bytes(type), code)));
  }
  std::vector<uint8_t> row;
  for (const ColumnData& c : columns) encode_cell(c, 1, row);
  std::vector<uint8_t> expected;
  for (uint8_t code = 0; code <= 5; ++code) {
    const uint64_t w = column_type_bytes(static_cast<ColumnType>(code));
    const auto p = pattern(2 * w, code);
    expected.insert(expected.end(), p.begin() + w, p.end());
  }
  EXPECT_EQ(row, expected);
  EXPECT_EQ(row.size(), 1u + 1 + 2 + 4 + 8 + 16);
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
  for (uint64_t v : {3, 1, 2}) chiplets.push_back(ColumnTrace::create(v).value());
  WitnessSet set = attach_chiplet_traces(ColumnTrace::create(4).value(), std::move(chiplets));
  EXPECT_EQ(set.main.num_vars(), 4u);
  ASSERT_EQ(set.chiplets.size(), 3u);
  EXPECT_EQ(set.chiplets[0].num_vars(), 3u);
  EXPECT_EQ(set.chiplets[2].num_vars(), 2u);
}

// A trace holding one owned B32 column of pattern bytes, the column's block being watched.
ColumnTrace watched_trace(bool wipe) {
  ColumnTrace t = (wipe ? ColumnTrace::with_wipe(3) : ColumnTrace::create(3)).value();
  ColumnData c = ColumnData::copy_of(ColumnType::B32, pattern(32));
  watch(c.data(), 32);
  EXPECT_TRUE(t.push_column(std::move(c)).ok());
  return t;
}

TEST(ColumnTraceWipeTest, ReleaseZeroesOnlyUnderTheMark) {
  { ColumnTrace t = watched_trace(true); }
  EXPECT_TRUE(freed_as_zeros());
  { ColumnTrace t = watched_trace(false); }
  EXPECT_TRUE(g_watched_freed);  // the hook saw the free, and the plain release kept the bytes
  EXPECT_FALSE(freed_as_zeros());
}

TEST(ColumnTraceWipeTest, AssignmentZeroesTheReplacedColumns) {
  ColumnTrace t = watched_trace(true);
  t = ColumnTrace::with_wipe(3).value();
  EXPECT_TRUE(freed_as_zeros());
}

TEST(ColumnTraceWipeTest, SpareCapacityIsZeroed) {
  std::vector<B128> values(64, B128(~0ull, ~0ull));
  values.resize(10);  // the bytes of entries 10 to 63 stay in the buffer
  ColumnTrace t = ColumnTrace::with_wipe(0).value();
  ColumnData c = ColumnData::from_b128(std::move(values));
  watch(c.data(), 64 * sizeof(B128));
  ASSERT_FALSE(t.push_column(std::move(c)).ok());  // 10 elements for 1 row: refused, zeroed
  EXPECT_TRUE(freed_as_zeros());
}

TEST(ColumnTraceWipeTest, ColumnListIsZeroed) {
  ColumnTrace t = ColumnTrace::with_wipe(1).value();
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(t.push_column(ColumnData::zeros(ColumnType::B8, 2)).ok());
  // The list grows on the fifth push; the old list is zeroed before it is freed.
  watch(t.columns().data(), 4 * sizeof(ColumnData));
  ASSERT_TRUE(t.push_column(ColumnData::zeros(ColumnType::B8, 2)).ok());
  EXPECT_TRUE(freed_as_zeros());
  watch(t.columns().data(), 5 * sizeof(ColumnData));
  t = ColumnTrace::create(0).value();
  EXPECT_TRUE(freed_as_zeros());
}

TEST(ColumnTraceWipeTest, ViewsAreNeverWritten) {
  auto caller = pattern(64);
  const auto before = caller;
  {
    ColumnTrace t = ColumnTrace::with_wipe(2).value();
    ASSERT_TRUE(t.push_column(ColumnData::borrowed(ColumnType::B128, caller.data(), 4)).ok());
    ASSERT_FALSE(t.push_column(ColumnData::borrowed(ColumnType::B128, caller.data(), 3)).ok());
  }
  EXPECT_EQ(caller, before);
}

}  // namespace
}  // namespace zintra
