// publish_once: a process constant built on first use and kept in an atomic slot. Callers racing
// on first use each build a candidate; one is published by compare-and-swap and the others are
// freed, so no caller ever waits. The published value lives as long as the slot's owner.
#pragma once

#include <atomic>
#include <memory>

namespace zintra {

template <class T, class Build>
const T* publish_once(std::atomic<const T*>& slot, Build&& build) {
  const T* published = slot.load(std::memory_order_acquire);
  if (published != nullptr) return published;
  std::unique_ptr<const T> fresh = build();
  if (slot.compare_exchange_strong(published, fresh.get(), std::memory_order_acq_rel,
                                   std::memory_order_acquire)) {
    return fresh.release();
  }
  return published;  // another caller's, published first; ours is freed
}

}  // namespace zintra
