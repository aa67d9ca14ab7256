/*
 * Sleeps and wakes threads through the Linux futex call on the count's own word, with a tally of
 * sleepers that lets a wake skip the kernel.
 */
#include "core/futex_event.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <climits>

namespace zintra {
namespace {

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) &&
              std::atomic<uint32_t>::is_always_lock_free);

uint32_t* futex_word(const std::atomic<uint32_t>& word) {
  return reinterpret_cast<uint32_t*>(const_cast<std::atomic<uint32_t>*>(&word));
}

}  // namespace

void FutexEvent::wake(size_t n) noexcept {
  if (n == 0 || sleepers_.load() == 0) return;
  syscall(SYS_futex, futex_word(count_), FUTEX_WAKE_PRIVATE,
          static_cast<int>(std::min<size_t>(n, INT_MAX)), nullptr, nullptr, 0);
}

void FutexEvent::sleep(uint32_t seen) noexcept {
  // Counted before the last look: a raise after it sees this sleeper.
  sleepers_.fetch_add(1);
  if (count_.load() == seen) {
    // The kernel compares the word with `seen` once more before sleeping, so a raise after the
    // load above makes this return at once.
    syscall(SYS_futex, futex_word(count_), FUTEX_WAIT_PRIVATE, seen, nullptr, nullptr, 0);
  }
  sleepers_.fetch_sub(1);
}

}  // namespace zintra
