// Busy waiting for the worker pool: a backoff that pauses the processor a few times and then
// yields it, so that where threads outnumber processors a waiter does not keep the thread it
// waits for from running; and a lock for critical sections of a few loads and stores, whose
// waiters back off instead of sleeping in the kernel as a contended mutex's do.
#pragma once

#include <sched.h>

#include <atomic>

namespace zintra {

class Backoff {
 public:
  void pause() noexcept {
    if (spins_ < 64) {
      ++spins_;
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#elif defined(__aarch64__)
      asm volatile("yield" ::: "memory");
#endif
    } else {
      sched_yield();
    }
  }

 private:
  int spins_ = 0;
};

class SpinLock {
 public:
  void lock() noexcept {
    Backoff backoff;
    while (locked_.exchange(true, std::memory_order_acquire)) {
      while (locked_.load(std::memory_order_relaxed)) backoff.pause();
    }
  }
  void unlock() noexcept { locked_.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> locked_{false};
};

}  // namespace zintra
