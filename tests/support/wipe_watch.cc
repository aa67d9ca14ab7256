/*
 * Keeps a process-wide log of released memory, fed by three hooks that the constructor installs
 * and the destructor clears. A block's head waits in g_pending from its inspection until record
 * moves it into an entry of g_blocks, which the queries scan. Watches must not overlap in time:
 * constructing a second empties the first one's log, and destroying either unhooks both.
 */
#include "support/wipe_watch.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "core/wiping.h"

namespace zintra::test_support {
namespace {

std::mutex g_lock;
std::vector<WipeWatch::Block> g_blocks;
std::vector<WipeWatch::Block> g_pending;  // inspected, not yet zeroed

}  // namespace

WipeWatch::WipeWatch() {
  {
    const std::lock_guard<std::mutex> hold(g_lock);
    g_blocks.clear();
    g_pending.clear();
  }
  set_wipe_inspector_for_testing(&WipeWatch::inspect);
  set_wipe_observer_for_testing(&WipeWatch::observe);
  set_unmap_observer_for_testing(&WipeWatch::observe_unmapped);
}

WipeWatch::~WipeWatch() {
  set_unmap_observer_for_testing(nullptr);
  set_wipe_observer_for_testing(nullptr);
  set_wipe_inspector_for_testing(nullptr);
}

void WipeWatch::inspect(const void* data, size_t bytes) {
  Block b{reinterpret_cast<uintptr_t>(data), bytes, false, false, {}};
  // An 8-byte block fills 8 bytes of head and leaves the other 24 zero.
  std::memcpy(b.head.data(), data, std::min(bytes, HEAD_BYTES));
  const std::lock_guard<std::mutex> hold(g_lock);
  g_pending.push_back(b);
}

void WipeWatch::observe(const void* data, size_t bytes) {
  const auto* p = static_cast<const unsigned char*>(data);
  const bool zero = std::all_of(p, p + bytes, [](unsigned char b) { return b == 0; });
  record(reinterpret_cast<uintptr_t>(data), bytes, zero, false);
}

void WipeWatch::observe_unmapped(const void* data, size_t bytes) {
  // The pages can no longer be read here, so zero is taken as given.
  record(reinterpret_cast<uintptr_t>(data), bytes, true, true);
}

void WipeWatch::record(uintptr_t start, size_t bytes, bool zero, bool unmapped) {
  const std::lock_guard<std::mutex> hold(g_lock);
  // A live block's address is unique, so its inspection is the latest with the same extent
  // (none when the watch began between the two calls).
  Block b{start, bytes, zero, unmapped, {}};
  const auto it = std::find_if(g_pending.rbegin(), g_pending.rend(), [&](const Block& q) {
    return q.start == start && q.bytes == bytes;
  });
  if (it != g_pending.rend()) {
    b.head = it->head;
    // A reverse iterator's base() points one past its element, so step once first: for index 2 of
    // 3, it.base() is the end and next(it).base() is index 2.
    g_pending.erase(std::next(it).base());
  }
  g_blocks.push_back(b);
}

bool WipeWatch::saw_zeroed(uintptr_t a, size_t bytes) const {
  const std::lock_guard<std::mutex> hold(g_lock);
  return std::any_of(g_blocks.begin(), g_blocks.end(), [&](const Block& b) {
    return b.zero && b.start <= a && a + bytes <= b.start + b.bytes;
  });
}

bool WipeWatch::saw_zeroed_holding(std::span<const uint8_t> before) const {
  const size_t n = std::min(before.size(), HEAD_BYTES);
  const std::lock_guard<std::mutex> hold(g_lock);
  return std::any_of(g_blocks.begin(), g_blocks.end(), [&](const Block& b) {
    // The size check keeps a short block's zero padding in head out of the comparison: 8 bytes
    // sought need a block of at least 8.
    return b.zero && b.bytes >= before.size() && std::memcmp(b.head.data(), before.data(), n) == 0;
  });
}

bool WipeWatch::saw_zeroed_block(size_t bytes, std::span<const uint8_t> before) const {
  const size_t n = std::min(before.size(), HEAD_BYTES);
  const std::lock_guard<std::mutex> hold(g_lock);
  return std::any_of(g_blocks.begin(), g_blocks.end(), [&](const Block& b) {
    return b.zero && b.bytes == bytes && std::memcmp(b.head.data(), before.data(), n) == 0;
  });
}

bool WipeWatch::saw(uintptr_t a) const {
  const std::lock_guard<std::mutex> hold(g_lock);
  return std::any_of(g_blocks.begin(), g_blocks.end(),
                     [&](const Block& b) { return b.start <= a && a < b.start + b.bytes; });
}

std::vector<WipeWatch::Block> WipeWatch::blocks() const {
  const std::lock_guard<std::mutex> hold(g_lock);
  // Copied under the lock, as a hook on another thread may still append.
  return g_blocks;
}

}  // namespace zintra::test_support
