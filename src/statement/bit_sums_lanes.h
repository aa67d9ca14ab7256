// Bit-sliced weight sums of 256 bit columns at once, the inner step of the packed-bit sums.
// Lane l of a run of row words is one bit column; for every lane the step sums, over the rows
// whose word has the lane's bit, the row's weight pair (eval weight, next-row weight). The
// weights are public, the rows may be secret: the rows are combined by XOR four at a time into
// all 16 of their subset sums, and each of the 256 output bits picks, per four rows, the
// combination that its weights' bits name. No branch and no address depends on a row, on every
// path. The vector paths run the same algorithm (bit_sums_lanes_generic.h) on wider registers.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/isa_dispatch.h"
#include "multilinear/source_kernels.h"

namespace zintra {

// 256 bits: bit l is bit l % 64 of w[l / 64].
struct alignas(32) LaneWord {
  uint64_t w[4];
};

// Words of scratch a call needs, the caller's: it holds sums and combinations of the rows, so
// the caller wipes it when released.
inline constexpr size_t LANE_SUMS_SCRATCH = 3 * 256;
// Nibbles (runs of four rows) a call takes at most.
inline constexpr size_t LANE_SUMS_NIBBLES = 32;

// Sums, for l < 256, over the rows k < 4 nibbles that have bit l, of row k's weight pair; they
// are left in the first 256 rows of scratch, lane l's read by lane_pair. The weights come as
// offsets: with v the nibble of output bit t of rows 4 q .. 4 q + 3's pairs (bit i from row
// 4 q + i; pair bits 0..127 the eval weight, 128..255 the next-row weight, each low word
// first), offsets[8 (nibbles (t / 8) + q) + t % 8] = 32 (16 q + v).
using LaneSumsFn = void (*)(const LaneWord* rows, size_t nibbles, const uint16_t* offsets,
                            LaneWord* scratch);

// Lane l's pair from the sums a LaneSumsFn left, each 64 x 64 bit block of them transposed in
// place: word l / 64 of row 64 c + l % 64 holds bits 64 c .. 64 c + 63 of the pair.
inline EvalPair lane_pair(const LaneWord* sums, unsigned l) {
  const unsigned word = l / 64, row = l % 64;
  return {B128(sums[row].w[word], sums[64 + row].w[word]),
          B128(sums[128 + row].w[word], sums[192 + row].w[word])};
}

struct BitLaneOps {
  LaneSumsFn lane_sums;
};

// Paths Portable, Avx2 and Neon.
extern IsaDispatch<BitLaneOps> bit_lanes_dispatch;

namespace bit_lanes_detail {

extern const BitLaneOps PORTABLE;
#if defined(__x86_64__)
extern const BitLaneOps AVX2;
#endif
#if defined(__aarch64__)
extern const BitLaneOps NEON;
#endif

}  // namespace bit_lanes_detail
}  // namespace zintra
