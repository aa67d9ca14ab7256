#include "support/wipe_watch.h"

#include <algorithm>

#include "core/wiping.h"

namespace zintra::test_support {
namespace {

std::mutex g_lock;
std::vector<WipeWatch::Block> g_blocks;

}  // namespace

WipeWatch::WipeWatch() {
  {
    const std::lock_guard<std::mutex> hold(g_lock);
    g_blocks.clear();
  }
  set_wipe_observer_for_testing(&WipeWatch::observe);
}

WipeWatch::~WipeWatch() { set_wipe_observer_for_testing(nullptr); }

void WipeWatch::observe(const void* data, size_t bytes) {
  const auto* p = static_cast<const unsigned char*>(data);
  const bool zero = std::all_of(p, p + bytes, [](unsigned char b) { return b == 0; });
  const std::lock_guard<std::mutex> hold(g_lock);
  g_blocks.push_back({reinterpret_cast<uintptr_t>(data), bytes, zero});
}

bool WipeWatch::saw_zeroed(uintptr_t a, size_t bytes) const {
  const std::lock_guard<std::mutex> hold(g_lock);
  return std::any_of(g_blocks.begin(), g_blocks.end(), [&](const Block& b) {
    return b.zero && b.start <= a && a + bytes <= b.start + b.bytes;
  });
}

bool WipeWatch::saw(uintptr_t a) const {
  const std::lock_guard<std::mutex> hold(g_lock);
  return std::any_of(g_blocks.begin(), g_blocks.end(),
                     [&](const Block& b) { return b.start <= a && a < b.start + b.bytes; });
}

std::vector<WipeWatch::Block> WipeWatch::blocks() const {
  const std::lock_guard<std::mutex> hold(g_lock);
  return g_blocks;
}

}  // namespace zintra::test_support
