// Large buffers on huge pages: memory that a pass walks across many places at once (or that
// is faulted in fresh) costs a page walk per 4 KiB page otherwise.
#pragma once

#include <cstddef>

namespace zintra {

inline constexpr size_t HUGE_PAGE_BYTES = size_t{2} << 20;

// Uninitialised storage for `bytes` (> 0), released with std::free: from two huge pages on,
// aligned to one and advised onto them where the system offers them; else 64-byte aligned.
// Aborts when the memory is not there.
void* allocate_huge_aware(size_t bytes);

}  // namespace zintra
