// Bounds checks of the multilinear layer. A read outside a source or a table is a broken
// invariant of whoever built it, so it aborts (code 7 at the C boundary) with a text that
// names the index and the length.
#pragma once

#include <cstdint>

namespace zintra {

[[noreturn]] void index_out_of_range(uint64_t index, uint64_t len);
[[noreturn]] void slice_range_out_of_range(uint64_t start, uint64_t end, uint64_t len);

// Aborts unless index < len.
inline void check_index(uint64_t index, uint64_t len) {
  if (index >= len) [[unlikely]]
    index_out_of_range(index, len);
}

// Aborts unless start <= end <= len.
inline void check_slice_range(uint64_t start, uint64_t end, uint64_t len) {
  if (start > end || end > len) [[unlikely]]
    slice_range_out_of_range(start, end, len);
}

// Aborts unless start + count neither overflows nor passes len.
inline void check_run(uint64_t start, uint64_t count, uint64_t len) {
  if (start > len || count > len - start) [[unlikely]]
    slice_range_out_of_range(start, start + count < start ? UINT64_MAX : start + count, len);
}

// Aborts with "capacity overflow" unless a table of `entries` B128 values fits the largest
// allocation (entries below 2^59, since 16 * 2^59 passes it).
void check_table_capacity(uint64_t entries);

// 2^k, the entries of a table over k variables, after the same capacity test.
uint64_t table_entries(uint64_t k);

}  // namespace zintra
