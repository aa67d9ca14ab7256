// The row walk the vector weighted lifts share (included by their instruction-set files only):
// columns in cache groups, rows in vector blocks of ROWS, the last rows of a column through
// zeroed scratch, which is wiped since it held column data and sums of their images.
#pragma once

#include <algorithm>
#include <cstring>

#include "core/wiping.h"
#include "field/weighted_lift.h"

namespace zintra::weighted_lift_detail {

// add_block(in, lifts, units, out): out[r] += the images of rows r < ROWS of the columns at in.
template <size_t ROWS, unsigned BYTES, size_t ALIGN, class AddBlock>
inline void add_in_blocks(const void* const* columns, const WeightedLift* const* lifts,
                          size_t units, size_t n, B128* acc, AddBlock add_block) {
  constexpr size_t GROUP = weighted_lift_group(BYTES);
  const uint8_t* in[GROUP];
  for (size_t g0 = 0; g0 < units; g0 += GROUP) {
    const size_t g = std::min(GROUP, units - g0);
    for (size_t u = 0; u < g; ++u) in[u] = static_cast<const uint8_t*>(columns[g0 + u]);
    size_t j = 0;
    for (; j + ROWS <= n; j += ROWS) {
      add_block(in, lifts + g0, g, acc + j);
      for (size_t u = 0; u < g; ++u) in[u] += ROWS * BYTES;
    }
    if (j == n) continue;
    const size_t rest = n - j;  // zero elements add nothing
    alignas(ALIGN) uint8_t data[GROUP][ROWS * BYTES] = {};
    B128 sums[ROWS];
    const uint8_t* tail[GROUP];
    for (size_t u = 0; u < g; ++u) {
      std::memcpy(data[u], in[u], rest * BYTES);
      tail[u] = data[u];
    }
    std::copy(acc + j, acc + n, sums);
    add_block(tail, lifts + g0, g, sums);
    std::copy(sums, sums + rest, acc + j);
    wipe_before_release(data, sizeof data);
    wipe_before_release(sums, sizeof sums);
  }
}

}  // namespace zintra::weighted_lift_detail
