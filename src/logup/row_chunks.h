// The row chunks every LogUp loop runs over: fixed 4096-row chunks, so each chunk writes only
// its own rows and the results do not depend on the thread count.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/abort.h"
#include "core/function_ref.h"
#include "core/parallel.h"

namespace zintra {

inline constexpr size_t LOGUP_CHUNK_ROWS = 4096;

// Calls body(lo, hi) for every chunk [c * chunk, min((c + 1) * chunk, rows)) on the worker pool.
// A zero chunk size is a broken invariant.
inline void for_each_row_chunk(uint64_t rows, size_t chunk,
                               FunctionRef<void(uint64_t, uint64_t)> body) {
  check(chunk != 0, "chunk size must be non-zero");
  if (rows == 0) return;
  const size_t chunks = static_cast<size_t>((rows - 1) / chunk + 1);
  parallel_for(0, chunks, 1, [&](size_t lo, size_t hi) {
    for (size_t c = lo; c < hi; ++c) {
      const uint64_t first = uint64_t{c} * chunk;
      const uint64_t last = rows - first > chunk ? first + chunk : rows;
      body(first, last);
    }
  });
}

}  // namespace zintra
