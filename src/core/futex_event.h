// A count that waiting threads can sleep on: raised whenever something they wait for happens.
// A waiter takes seen(), tests its condition and, when that fails, sleeps(seen); whoever makes
// the condition true raises and then wakes. Either the waiter sees the raise or the waker sees
// the sleeper, so no wake-up is lost. Sleeps may end early; waiters test again.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace zintra {

class FutexEvent {
 public:
  uint32_t seen() const noexcept { return count_.load(); }
  void raise() noexcept { count_.fetch_add(1); }

  // Wakes up to n sleepers; no system call when none sleeps.
  void wake(size_t n) noexcept;

  // Sleeps unless raised since `seen`.
  void sleep(uint32_t seen) noexcept;

 private:
  std::atomic<uint32_t> count_{0};  // the futex word
  std::atomic<uint32_t> sleepers_{0};
};

}  // namespace zintra
