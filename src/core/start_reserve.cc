/*
 * Holds a malloc'd block in process-wide atomics that a new-handler frees on the first failed
 * operator new; the constructor installs that handler and the destructor removes it.
 */
#include "core/start_reserve.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace zintra {
namespace {

constexpr size_t RESERVE_BYTES = size_t{256} << 10;

std::atomic<void*> g_reserve{nullptr};
std::atomic<bool> g_exhausted{false};
std::new_handler g_previous = nullptr;

void give_back_reserve() {
  // The exchange hands the block to one thread when several fail at once, so it is freed once.
  if (void* reserve = g_reserve.exchange(nullptr)) {
    std::free(reserve);
    return;  // operator new tries again
  }
  g_exhausted = true;
  if (g_previous != nullptr) {
    g_previous();
    return;
  }
  throw std::bad_alloc();
}

}  // namespace

StartReserve::StartReserve() {
  void* reserve = std::malloc(RESERVE_BYTES);
  if (reserve == nullptr) throw std::bad_alloc();
  // Stored before the handler is installed, so its first call finds the block.
  g_reserve = reserve;
  g_exhausted = false;
  g_previous = std::set_new_handler(give_back_reserve);
}

StartReserve::~StartReserve() {
  // Put the earlier handler back, unless someone replaced ours meanwhile.
  const std::new_handler current = std::set_new_handler(g_previous);
  if (current != give_back_reserve) std::set_new_handler(current);
  // Null once the handler has spent the block, which free ignores.
  std::free(g_reserve.exchange(nullptr));
}

bool StartReserve::exhausted() const { return g_exhausted; }

}  // namespace zintra
