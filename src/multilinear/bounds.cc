/*
 * Builds the abort messages for failed bounds checks and limits table sizes before they are
 * allocated.
 */
#include "multilinear/bounds.h"

#include <string>

#include "core/abort.h"

namespace zintra {

void index_out_of_range(uint64_t index, uint64_t len) {
  abort_with("index out of bounds: the len is " + std::to_string(len) + " but the index is " +
             std::to_string(index));
}

void slice_range_out_of_range(uint64_t start, uint64_t end, uint64_t len) {
  // A reversed range is reported first, even when its end also passes len.
  if (start > end)
    abort_with("slice index starts at " + std::to_string(start) + " but ends at " +
               std::to_string(end));
  abort_with("range end index " + std::to_string(end) + " out of range for slice of length " +
             std::to_string(len));
}

void check_table_capacity(uint64_t entries) {
  constexpr uint64_t MAX_TABLE_ENTRIES = uint64_t{1} << 59;
  check(entries < MAX_TABLE_ENTRIES, "capacity overflow");
}

uint64_t table_entries(uint64_t k) {
  // Tested before the shift, which would be undefined from k = 64; the largest table has 2^58
  // entries.
  check(k < 59, "capacity overflow");
  return uint64_t{1} << k;
}

}  // namespace zintra
