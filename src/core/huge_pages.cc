/*
 * Hands out uninitialised buffers in two size classes, split at two huge pages (4 MiB), and aborts
 * rather than return null.
 */
#include "core/huge_pages.h"

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include <cstdint>
#include <cstdlib>

#include "core/abort.h"
#include "core/block_cache.h"

namespace zintra {

void* allocate_huge_aware(size_t bytes) {
  check(bytes != 0 && bytes <= SIZE_MAX - HUGE_PAGE_BYTES, "allocation size out of range");
  void* p = nullptr;
  if (bytes >= 2 * HUGE_PAGE_BYTES) {
    return_kept_blocks();  // the call's kept blocks would add to the phase this one serves
    // The size must be a multiple of the alignment, so 5 MiB becomes 6 MiB; the range check above
    // keeps the sum from wrapping.
    p = std::aligned_alloc(HUGE_PAGE_BYTES,
                           (bytes + HUGE_PAGE_BYTES - 1) / HUGE_PAGE_BYTES * HUGE_PAGE_BYTES);
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    if (p != nullptr) madvise(p, bytes, MADV_HUGEPAGE);
#endif
  } else {
    p = std::aligned_alloc(64, (bytes + 63) / 64 * 64);
  }
  check(p != nullptr, "allocation failed");
  return p;
}

}  // namespace zintra
