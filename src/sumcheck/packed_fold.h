// Packed sub-field folds: at the fold that materialises the lazy bit sources, the members of
// one BitGroup are folded in one pass over their packed column, each element read and
// converted to its canonical bits once, its weight added to every member whose bit is set.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "field/b128.h"
#include "sumcheck/bit_group.h"

namespace zintra {

// One due group's fold.
struct PackedFoldJob {
  uint64_t width = 0;            // 0 = B8 .. 3 = B64
  const void* column = nullptr;  // the packed column
  uint64_t column_len = 0;
  uint64_t group = 0;  // index into the state's bit groups
  uint64_t shift = 0;
  uint64_t mask = 0;
  uint64_t new_len = 0;
};

struct PackedFoldResult {
  uint64_t group = 0;
  std::vector<std::vector<B128>> lists;  // one per member, in member order
};

// Rows folded per work item.
inline constexpr uint64_t PACKED_FOLD_CHUNK = 1024;

// Member slices of one chunk of rows, with the chunk's index.
struct PackedChunk {
  uint64_t index = 0;
  std::vector<std::span<B128>> slices;
};

// Fills the slices of every chunk: entry a of member s's slice in chunk J is the sum of the
// R2[j] for which canonical bit bits[s] of column[(shift + |R2| x + j) AND mask] is set,
// x = 1024 J + a. Runs the chunks on the worker pool.
void fold_packed_b8(std::span<const PackedChunk> chunks, std::span<const B128> r2,
                    const uint8_t* column, uint64_t column_len, uint64_t shift, uint64_t mask,
                    const BitGroup& group);
void fold_packed_b16(std::span<const PackedChunk> chunks, std::span<const B128> r2,
                     const uint16_t* column, uint64_t column_len, uint64_t shift, uint64_t mask,
                     const BitGroup& group);
void fold_packed_b32(std::span<const PackedChunk> chunks, std::span<const B128> r2,
                     const uint32_t* column, uint64_t column_len, uint64_t shift, uint64_t mask,
                     const BitGroup& group);
void fold_packed_b64(std::span<const PackedChunk> chunks, std::span<const B128> r2,
                     const uint64_t* column, uint64_t column_len, uint64_t shift, uint64_t mask,
                     const BitGroup& group);

// The folded lists of the job's group (zero-filled, then filled in chunks of 1024 rows by the
// routine of the job's width) with R2 = [T (1 + r), T r] the fold's weights. Changes no
// state; the result does not depend on the thread count.
PackedFoldResult fold_packed_sources(const PackedFoldJob& job, std::span<const BitGroup> groups,
                                     std::span<const B128> r2);

}  // namespace zintra
