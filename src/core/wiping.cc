#include "core/wiping.h"

#include <atomic>

#include "core/secure_zero.h"

namespace zintra {
namespace {

std::atomic<WipeObserver> g_observer{nullptr};
std::atomic<WipeObserver> g_inspector{nullptr};

}  // namespace

void wipe_before_release(void* data, size_t bytes) noexcept {
  if (bytes == 0) return;
  if (const WipeObserver inspector = g_inspector.load(std::memory_order_acquire)) [[unlikely]]
    inspector(data, bytes);
  secure_zero(data, bytes);
  if (const WipeObserver observer = g_observer.load(std::memory_order_acquire)) [[unlikely]]
    observer(data, bytes);
}

void set_wipe_observer_for_testing(WipeObserver observer) {
  g_observer.store(observer, std::memory_order_release);
}

void set_wipe_inspector_for_testing(WipeObserver inspector) {
  g_inspector.store(inspector, std::memory_order_release);
}

}  // namespace zintra
