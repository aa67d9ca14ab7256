// Allocations the C interface hands to the host (cancel tokens, error records). They report
// failure as a null pointer instead of throwing, so a call that runs out of memory still
// returns to its caller.
#pragma once

#include <cstddef>
#include <new>
#include <utility>

namespace zintra {

// Test seam: takes one injected failure when one is pending.
bool take_injected_allocation_failure();

// Test seam: the next `count` allocations made through new_or_null and new_chars_or_null fail.
void fail_next_host_allocations_for_testing(int count);

// A new T built from `args`, or nullptr when the memory cannot be had. Released with delete.
template <class T, class... Args>
T* new_or_null(Args&&... args) {
  if (take_injected_allocation_failure()) return nullptr;
  return new (std::nothrow) T{std::forward<Args>(args)...};
}

// `count` chars, or nullptr. Released with delete[].
inline char* new_chars_or_null(size_t count) {
  if (take_injected_allocation_failure()) return nullptr;
  return new (std::nothrow) char[count];
}

}  // namespace zintra
