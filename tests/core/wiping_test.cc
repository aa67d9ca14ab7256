#include "core/wiping.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "core/block_cache.h"
#include "support/sanitizers.h"
#include "support/wipe_watch.h"

namespace zintra {
namespace {

using test_support::address;
using test_support::WipeWatch;

struct Buffer {
  uintptr_t data;
  size_t bytes;
};

TEST(WipedVectorTest, EveryBufferLeftByGrowthAndTheLastAreZeroedWhole) {
  std::vector<Buffer> buffers;
  {
    WipeWatch watch;
    WipedVector<uint64_t> v;
    for (uint64_t i = 0; i < 1000; ++i) {
      if (v.size() == v.capacity() && v.capacity() != 0)
        buffers.push_back({address(v.data()), v.capacity() * sizeof(uint64_t)});
      v.push_back(~i);
    }
    v.resize(3);  // spare capacity keeps the old values' bytes
    buffers.push_back({address(v.data()), v.capacity() * sizeof(uint64_t)});
    ASSERT_GT(buffers.size(), 5u);
    // Growth released every buffer but the last, zeroed from end to end.
    for (size_t i = 0; i + 1 < buffers.size(); ++i)
      EXPECT_TRUE(watch.saw_zeroed(buffers[i].data, buffers[i].bytes)) << "buffer " << i;
    EXPECT_FALSE(watch.saw(buffers.back().data));
    v = WipedVector<uint64_t>();  // the replaced buffer, spare capacity included
    EXPECT_TRUE(watch.saw_zeroed(buffers.back().data, buffers.back().bytes));
    for (const WipeWatch::Block& b : watch.blocks()) EXPECT_TRUE(b.zero);
  }
}

TEST(WipedVectorTest, ShrinkAndDestructionZeroTheReleasedBuffer) {
  WipeWatch watch;
  Buffer shrunk, last;
  {
    WipedVector<std::array<uint8_t, 32>> seeds(8);
    for (auto& s : seeds) s.fill(0xa5);
    shrunk = {address(seeds.data()), seeds.capacity() * 32};
    seeds.resize(2);
    seeds.shrink_to_fit();
    EXPECT_TRUE(watch.saw_zeroed(shrunk.data, shrunk.bytes));
    last = {address(seeds.data()), seeds.capacity() * 32};
    EXPECT_FALSE(watch.saw(last.data));
  }
  EXPECT_TRUE(watch.saw_zeroed(last.data, last.bytes));
}

TEST(WipedVectorTest, AnOffBufferIsArmedInPlaceByMovingItIntoAWipingVector) {
  WipeWatch watch;
  uintptr_t plain_block;
  {
    WipedVector<uint64_t> plain(16, 7, WipingAllocator<uint64_t>(Wipe::Off));
    plain_block = address(plain.data());
  }
  EXPECT_FALSE(watch.saw(plain_block));  // released as it was

  WipedVector<uint64_t> pending(16, 7, WipingAllocator<uint64_t>(Wipe::Off));
  const uintptr_t block = address(pending.data());
  WipedVector<uint64_t> armed(std::move(pending), WipingAllocator<uint64_t>(Wipe::On));
  EXPECT_EQ(address(armed.data()), block);  // the same buffer, not a copy
  EXPECT_EQ(armed.get_allocator().mode(), Wipe::On);
  // Moves carry the mode with the buffer.
  WipedVector<uint64_t> moved;
  moved = std::move(armed);
  EXPECT_EQ(moved.get_allocator().mode(), Wipe::On);
  moved = WipedVector<uint64_t>();
  EXPECT_TRUE(watch.saw_zeroed(block, 16 * sizeof(uint64_t)));
}

TEST(WipedTest, HolderZeroesItsObjectOnDestruction) {
  struct Schedule {
    uint8_t round[11][16];
    uint64_t extra;
  };
  WipeWatch watch;
  uintptr_t where;
  {
    Schedule s;
    for (int r = 0; r < 11; ++r)
      for (int i = 0; i < 16; ++i) s.round[r][i] = static_cast<uint8_t>(r * 16 + i + 1);
    s.extra = ~0ull;
    Wiped<Schedule> held(s);
    EXPECT_EQ(held->round[3][2], 51);
    const Wiped<Schedule> copy = held;  // a copy is a holder of its own
    EXPECT_EQ(copy->extra, ~0ull);
    where = address(&held.get());
  }
  EXPECT_TRUE(watch.saw_zeroed(where, sizeof(Schedule)));
  ASSERT_EQ(watch.blocks().size(), 2u);
  for (const WipeWatch::Block& b : watch.blocks()) {
    EXPECT_TRUE(b.zero);
    EXPECT_EQ(b.bytes, sizeof(Schedule));
  }
}

// A block of several megabytes is mapped: released outside a prove call it is unmapped, not
// zeroed (the system discards its pages); inside one it is zeroed and kept, and a like request
// takes it again. Either way the watch sees the secret it held wiped. A block that was never
// armed is zeroed when kept too, its next owner being someone else.
TEST(WipedArrayTest, ALargeBlockIsUnmappedOrZeroedAndKept) {
  const size_t mapped = mapped_wiped_block_bytes();
  const size_t count = (size_t{4} << 20) / sizeof(uint64_t);
  for (const bool in_call : {false, true}) {
    SCOPED_TRACE(in_call ? "in a call" : "outside a call");
    std::optional<CallBlockCache> call;
    if (in_call) call.emplace();
    WipeWatch watch;
    WipedArray<uint64_t> a = make_wiped_array<uint64_t>(count);
    for (size_t i = 0; i < count; ++i) a[i] = ~i;
    const uintptr_t at = address(a.get());
    const std::vector<uint8_t> head =
        test_support::bytes_of<uint64_t>({~0ull, ~1ull, ~2ull, ~3ull});
    a.reset();
    EXPECT_TRUE(watch.saw_zeroed_block(count * sizeof(uint64_t), head));
    ASSERT_EQ(watch.blocks().size(), 1u);
    if (mapped == 0) continue;  // on the heap: zeroed
    EXPECT_EQ(watch.blocks()[0].unmapped, !in_call);
    if (!in_call) continue;
    // The kept block serves the next request; so does an unarmed one, zeroed on release.
    WipedVector<uint64_t> plain(count, 9, WipingAllocator<uint64_t>(Wipe::Off));
    EXPECT_EQ(address(plain.data()), at);
    const uint64_t* data = plain.data();
    plain = WipedVector<uint64_t>(WipingAllocator<uint64_t>(Wipe::Off));
    EXPECT_EQ(watch.blocks().size(), 1u);  // an unarmed block is not a secret
    WipedArray<uint64_t> again = make_wiped_array<uint64_t>(count);
    EXPECT_EQ(again.get(), data);
    EXPECT_EQ(again[0], 0u);
    EXPECT_EQ(again[count - 1], 0u);
  }
}

// A heap block of a megabyte that held a secret on a few of its pages: released, every byte
// reads as zero, and the pages it never touched are not faulted in to be cleared.
TEST(WipedArrayTest, AHeapBlockIsWipedWithoutFaultingItsUntouchedPages) {
  const size_t page = system_page_bytes();
  const size_t bytes = 256 * page + 100;  // ends part way into a page
  ASSERT_LT(bytes, size_t{4} << 20);       // a heap block, not a mapped one
  const auto write_secret = [&](uint8_t* p) {
    std::memset(p, 0xa5, 64);
    std::memset(p + 128 * page, 0xa5, page);
    std::memset(p + bytes - 64, 0xa5, 64);
  };
  {
    WipeWatch watch;
    WipedArray<uint8_t> a = make_wiped_array<uint8_t>(bytes);
    write_secret(a.get());
    const uintptr_t at = address(a.get());
    a.reset();
    EXPECT_TRUE(watch.saw_zeroed(at, bytes));
  }
#if defined(ZINTRA_TEST_SANITIZED)
  GTEST_SKIP() << "a sanitizer's allocator writes its own shadow pages on release";
#endif
  // Faults are counted without the watch, whose check reads every page.
  WipedArray<uint8_t> a = make_wiped_array<uint8_t>(bytes);
  write_secret(a.get());
  const uintptr_t first = (address(a.get()) + page - 1) / page * page;
  std::vector<unsigned char> resident(256);
  ASSERT_EQ(mincore(reinterpret_cast<void*>(first), 255 * page, resident.data()), 0);
  const size_t absent = std::count(resident.begin(), resident.end(), 0);
  if (absent < 128) GTEST_SKIP() << "the allocator handed out pages already in memory";
  rusage before{}, after{};
  getrusage(RUSAGE_THREAD, &before);
  a.reset();
  getrusage(RUSAGE_THREAD, &after);
  EXPECT_LE(after.ru_minflt - before.ru_minflt, 8) << absent << " pages were never touched";
}

}  // namespace
}  // namespace zintra
