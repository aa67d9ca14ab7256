#include "core/block_cache.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "core/huge_pages.h"

namespace zintra {
namespace {

const size_t PAGE = system_page_bytes();

// How many of the pages of [data, data + bytes) are in memory; -1 when the range is not mapped.
long resident_pages(const void* data, size_t bytes) {
  std::vector<unsigned char> v((bytes + PAGE - 1) / PAGE);
  if (mincore(const_cast<void*>(data), bytes, v.data()) != 0) return -1;
  return std::count_if(v.begin(), v.end(), [](unsigned char c) { return (c & 1) != 0; });
}

// Whether the system frees pages advised away (an emulator may take the advice as a no-op).
bool discards_pages() {
  void* p = mmap(nullptr, PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  static_cast<char*>(p)[0] = 1;
  madvise(p, PAGE, MADV_DONTNEED);
  const bool freed = resident_pages(p, PAGE) == 0;
  munmap(p, PAGE);
  return freed;
}

bool all_zero(const void* data, size_t bytes) {
  const auto* p = static_cast<const unsigned char*>(data);
  return std::all_of(p, p + bytes, [](unsigned char b) { return b == 0; });
}

void fill(void* data, size_t bytes, uint8_t v) { std::memset(data, v, bytes); }

TEST(BlockCache, OutsideACallABlockIsUnmappedUnzeroed) {
  const BlockCacheCounts before = block_cache_counts();
  void* p = take_mapped_block(8 * PAGE);
  fill(p, 8 * PAGE, 0xa5);
  EXPECT_EQ(give_back_mapped_block(p, 8 * PAGE), BlockFate::Unmapped);
  EXPECT_EQ(resident_pages(p, 8 * PAGE), -1);
  const BlockCacheCounts after = block_cache_counts();
  EXPECT_EQ(after.kept_blocks, 0u);
  EXPECT_EQ(after.in_use_bytes, before.in_use_bytes);
  EXPECT_EQ(after.maps, before.maps + 1);
}

TEST(BlockCache, ACallReusesAZeroedBlockAndUnmapsItWhenItEnds) {
  void* first;
  {
    const CallBlockCache call;
    first = take_mapped_block(16 * PAGE);
    fill(first, 16 * PAGE, 0x5a);
    static const void* seen = nullptr;
    static bool seen_zero = false;
    EXPECT_EQ(give_back_mapped_block(first, 16 * PAGE,
                                     [](void* d, size_t n) {
                                       seen = d;
                                       seen_zero = all_zero(d, n);
                                     }),
              BlockFate::Kept);
    EXPECT_EQ(seen, first);
    EXPECT_TRUE(seen_zero);
    EXPECT_EQ(block_cache_counts().kept_blocks, 1u);

    // The same size, then a smaller one, take the kept block again, zero.
    const uint64_t reuses = block_cache_counts().reuses;
    void* again = take_mapped_block(16 * PAGE);
    EXPECT_EQ(again, first);
    EXPECT_TRUE(all_zero(again, 16 * PAGE));
    fill(again, 16 * PAGE, 0x11);
    give_back_mapped_block(again, 16 * PAGE);
    void* smaller = take_mapped_block(5 * PAGE + 1);
    EXPECT_EQ(smaller, first);
    EXPECT_TRUE(all_zero(smaller, 5 * PAGE + 1));
    // The pages past the request went back to the system.
    if (discards_pages()) {
      EXPECT_EQ(resident_pages(static_cast<char*>(first) + 6 * PAGE, 10 * PAGE), 0);
    }
    EXPECT_EQ(block_cache_counts().reuses, reuses + 2);
    give_back_mapped_block(smaller, 5 * PAGE + 1);
    EXPECT_EQ(block_cache_counts().kept_blocks, 1u);
  }
  // The call is over: the whole block, its first capacity, is unmapped.
  EXPECT_EQ(block_cache_counts().kept_blocks, 0u);
  EXPECT_EQ(block_cache_counts().kept_bytes, 0u);
  EXPECT_EQ(resident_pages(first, 16 * PAGE), -1);
}

TEST(BlockCache, TheLastOfOverlappingCallsEmptiesTheCache) {
  auto outer = std::make_unique<CallBlockCache>();
  void* p;
  {
    const CallBlockCache inner;
    p = take_mapped_block(4 * PAGE);
    give_back_mapped_block(p, 4 * PAGE);
  }
  EXPECT_EQ(block_cache_counts().kept_blocks, 1u);  // the outer call still runs
  EXPECT_EQ(take_mapped_block(4 * PAGE), p);
  give_back_mapped_block(p, 4 * PAGE);
  outer.reset();
  EXPECT_EQ(block_cache_counts().kept_blocks, 0u);
  EXPECT_EQ(resident_pages(p, 4 * PAGE), -1);
}

// Sequences of takes (+pages) and give-backs (-index of the take) in one call: whatever the
// order, what is in use and kept never exceeds the most the same sequence holds in use at once
// without a cache, and the kept blocks serve the requests they can hold.
TEST(BlockCache, KeptBlocksNeverRaiseTheCallsHighWater) {
  struct Case {
    const char* name;
    std::vector<long> steps;
    uint64_t reuses;
  };
  const Case cases[] = {
      {"the same size again", {8, -0, 8, -1, 8, -2}, 2},
      {"a larger request evicts what no longer fits", {8, -0, 16, -1, 8, -2}, 1},
      {"halving sizes reuse the first block", {32, -0, 16, -1, 8, -2, 4, -3}, 3},
      {"two live blocks, then one of their sum", {8, 8, -0, -1, 16, -2}, 0},
      {"a phase of three, then a phase of three like it", {4, 8, 16, -0, -1, -2, 16, 8, 4}, 3},
      {"growing sizes map afresh", {4, -0, 8, -1, 12, -2}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CallBlockCache call;
    const uint64_t reuses = block_cache_counts().reuses;
    const size_t base = block_cache_counts().in_use_bytes;
    std::vector<std::pair<void*, size_t>> taken;
    size_t live = 0, peak = 0;
    for (long s : c.steps) {
      if (s > 0) {
        const size_t bytes = static_cast<size_t>(s) * PAGE;
        void* p = take_mapped_block(bytes);
        EXPECT_TRUE(all_zero(p, bytes));
        fill(p, bytes, 0x77);
        taken.push_back({p, bytes});
        live += bytes;
      } else {
        auto& [p, bytes] = taken.at(static_cast<size_t>(-s));
        give_back_mapped_block(p, bytes);
        live -= bytes;
        p = nullptr;
      }
      peak = std::max(peak, live);
      const BlockCacheCounts now = block_cache_counts();
      EXPECT_LE(now.in_use_bytes + now.kept_bytes, base + peak);
    }
    EXPECT_EQ(block_cache_counts().reuses, reuses + c.reuses);
    for (auto& [p, bytes] : taken)
      if (p != nullptr) give_back_mapped_block(p, bytes);
  }
  EXPECT_EQ(block_cache_counts().kept_blocks, 0u);
}

// What waits is bounded in blocks and in bytes: a block that finds no room is unmapped, and so
// is every kept block before a large allocation from the C allocator.
TEST(BlockCache, WhatWaitsIsBounded) {
  struct Case {
    const char* name;
    size_t count;
    size_t bytes;
  };
  const size_t quarter = MAX_KEPT_BYTES / 4;
  const Case cases[] = {
      {"more blocks than may wait", MAX_KEPT_BLOCKS + 3, PAGE},
      {"more bytes than may wait", 6, quarter},
      {"one block beyond the bound", 1, MAX_KEPT_BYTES + PAGE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CallBlockCache call;
    std::vector<void*> blocks;
    for (size_t i = 0; i < c.count; ++i) blocks.push_back(take_mapped_block(c.bytes));
    for (void* p : blocks) static_cast<char*>(p)[0] = 1;
    for (void* p : blocks) give_back_mapped_block(p, c.bytes);
    const size_t kept = std::min({MAX_KEPT_BLOCKS, MAX_KEPT_BYTES / c.bytes, c.count});
    EXPECT_EQ(block_cache_counts().kept_blocks, kept);
    EXPECT_LE(block_cache_counts().kept_bytes, MAX_KEPT_BYTES);
    for (size_t i = 0; i < c.count; ++i)
      EXPECT_EQ(resident_pages(blocks[i], c.bytes) == -1, i >= kept) << "block " << i;
  }
  const CallBlockCache call;
  void* p = take_mapped_block(quarter);
  give_back_mapped_block(p, quarter);
  EXPECT_EQ(block_cache_counts().kept_blocks, 1u);
  void* large = allocate_huge_aware(2 * HUGE_PAGE_BYTES);
  EXPECT_EQ(block_cache_counts().kept_blocks, 0u);
  EXPECT_EQ(resident_pages(p, quarter), -1);
  std::free(large);
}

TEST(BlockCache, ZeroingLeavesUntouchedPagesOut) {
  const size_t n = 64 * PAGE;
  void* p = take_mapped_block(n);
  for (size_t i : {0, 5, 6, 63}) fill(static_cast<char*>(p) + i * PAGE, PAGE, 0xee);
  EXPECT_EQ(resident_pages(p, n), 4);
  zero_mapped_pages(p, n - 100);  // the last page partly
  EXPECT_LE(resident_pages(p, n), 4);
  EXPECT_TRUE(all_zero(p, n - 100));
  EXPECT_EQ(static_cast<unsigned char*>(p)[n - 1], 0xee);
  give_back_mapped_block(p, n);
}

TEST(BlockCache, ConcurrentCallersShareTheCache) {
  const CallBlockCache call;
  const uint64_t reuses = block_cache_counts().reuses;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) {
        const size_t bytes = static_cast<size_t>(1 + (i + t) % 7) * PAGE;
        void* p = take_mapped_block(bytes);
        ASSERT_TRUE(all_zero(p, bytes));
        fill(p, bytes, static_cast<uint8_t>(t + 1));
        give_back_mapped_block(p, bytes);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(block_cache_counts().in_use_bytes, 0u);
  EXPECT_LE(block_cache_counts().kept_blocks, MAX_KEPT_BLOCKS);
  // The zeroed blocks the threads read were kept ones, taken again.
  EXPECT_GT(block_cache_counts().reuses, reuses);
}

}  // namespace
}  // namespace zintra
