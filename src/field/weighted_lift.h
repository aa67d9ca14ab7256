// Weighted lifts of sub-field columns: x -> weight * lift(x) for the elements of B8 .. B64
// columns, summed over several columns into rows of B128 sums. The map is GF(2)-linear in the
// bits of x. The portable path adds the weighted embedding row of every bit under an all-ones or
// all-zero mask made from the bit; the vector paths split x into nibbles and look each nibble's
// contribution up in registers with byte shuffles, whose timing does not depend on the index.
// No path branches on an element or reads memory at an address that depends on one: every path
// runs in constant time with respect to the column data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/isa_dispatch.h"
#include "field/b128.h"
#include "field/column_type.h"

namespace zintra {

// Sixteen bytes of a nibble table: entry v is one output byte for nibble value v.
struct alignas(16) NibbleRow {
  uint8_t at[16];
};

// weight * lift(.) for one sub-field type, in the forms the paths read.
struct WeightedLift {
  // `type` is B8, B16, B32 or B64.
  WeightedLift(ColumnType type, B128 weight);

  unsigned bytes;  // 1, 2, 4 or 8 bytes an element
  // Row i: the image of the element with only bit i set (8 * bytes rows).
  std::vector<B128> rows;
  // Entry 16 p + k: byte k of the image of each nibble value at nibble position p (bits
  // 4p .. 4p + 3 of the element), 2 * bytes positions.
  std::vector<NibbleRow> nibbles;
};

// acc[j] += sum over u < units of lifts[u] applied to element j of columns[u], for j < n; every
// column holds elements of the width the function is for, as many as the lifts' type.
using WeightedLiftFn = void (*)(const void* const* columns, const WeightedLift* const* lifts,
                                size_t units, size_t n, B128* acc);

struct WeightedLiftOps {
  WeightedLiftFn b8, b16, b32, b64;
};

// Paths Portable, Avx2 and Neon.
extern IsaDispatch<WeightedLiftOps> weighted_lift_dispatch;

// The same sum through the path in use, for columns of `bytes`-byte elements.
void add_weighted_lifts(unsigned bytes, std::span<const void* const> columns,
                        std::span<const WeightedLift* const> lifts, size_t n, B128* acc);

// Units whose nibble tables stay in the first-level cache together: the vector paths pass over
// the rows once per such group, so callers hand them at least this many at once where they can.
inline constexpr size_t weighted_lift_group(unsigned bytes) { return 32 / bytes; }

namespace weighted_lift_detail {

extern const WeightedLiftOps PORTABLE;
#if defined(__x86_64__)
extern const WeightedLiftOps AVX2;
#endif
#if defined(__aarch64__)
extern const WeightedLiftOps NEON;
#endif

}  // namespace weighted_lift_detail
}  // namespace zintra
