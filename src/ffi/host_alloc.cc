/*
 * Keeps a process-wide count of allocation failures still to be injected.
 */
#include "ffi/host_alloc.h"

#include <atomic>

namespace zintra {
namespace {

std::atomic<int> g_injected_failures{0};

}  // namespace

bool take_injected_allocation_failure() {
  int pending = g_injected_failures.load(std::memory_order_relaxed);
  // A failed exchange reloads pending, so concurrent callers cannot take the same injected failure
  // twice.
  while (pending > 0) {
    if (g_injected_failures.compare_exchange_weak(pending, pending - 1,
                                                  std::memory_order_relaxed))
      return true;
  }
  return false;
}

void fail_next_host_allocations_for_testing(int count) {
  g_injected_failures.store(count, std::memory_order_relaxed);
}

}  // namespace zintra
