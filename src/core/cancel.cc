#include "core/cancel.h"

namespace zintra {

bool cancel_requested(CancelFlag flag) {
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
  if (polls_.fetch_add(1, std::memory_order_relaxed) + 1 == k_) request_cancel(&byte_);
}

}  // namespace zintra
