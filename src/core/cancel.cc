/*
 * Polls and sets the cancel byte, and meters the work done between polls for the test hook. A poll
 * through a flag with a countdown first closes the current run of work, then reads the byte.
 */
#include "core/cancel.h"

namespace zintra {

bool cancel_requested(CancelFlag flag) {
  // Counting comes before the load: with k = 3 the third poll sets the byte and already reads it
  // as set.
  if (flag.countdown_ != nullptr) flag.countdown_->count();
  return flag.byte_ != nullptr && __atomic_load_n(flag.byte_, __ATOMIC_RELAXED) != 0;
}

void request_cancel(uint8_t* byte) {
  if (byte != nullptr) __atomic_store_n(byte, uint8_t{1}, __ATOMIC_RELAXED);
}

CancelFlag CancelCountdown::flag() {
  CancelFlag f(&byte_);
  f.countdown_ = this;
  return f;
}

void CancelCountdown::count() {
  const uint64_t poll = polls_.fetch_add(1, std::memory_order_relaxed) + 1;
  const uint64_t run = since_poll_.exchange(0, std::memory_order_relaxed);
  uint64_t largest = largest_.load(std::memory_order_relaxed);
  while (run > largest && !largest_.compare_exchange_weak(largest, run, std::memory_order_relaxed))
    continue;
  // A successful exchange leaves `largest` at the old, smaller value, so this holds only for a
  // thread that raised the maximum.
  if (run > largest) largest_end_.store(poll, std::memory_order_relaxed);
  if (poll == k_) request_cancel(&byte_);
}

void CancelCountdown::add_work(uint64_t units) {
  work_.fetch_add(units, std::memory_order_relaxed);
  since_poll_.fetch_add(units, std::memory_order_relaxed);
}

uint64_t CancelCountdown::largest_gap() const {
  return std::max(largest_.load(std::memory_order_relaxed),
                  since_poll_.load(std::memory_order_relaxed));
}

uint64_t CancelCountdown::largest_gap_end() const {
  if (since_poll_.load(std::memory_order_relaxed) > largest_.load(std::memory_order_relaxed))
    return polls() + 1;
  return largest_end_.load(std::memory_order_relaxed);
}

}  // namespace zintra
