// Bit planes of packed words (turned into planes by the 64 x 64 transpose of field/basis.h,
// plane i holding bit i of every word): the canonical planes of a packed type from its
// internal-basis planes, and sums of weights over the set bits of a plane through subset-sum
// tables.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/abort.h"
#include "field/b128.h"
#include "field/basis.h"

namespace zintra {

// Canonical bit b of 64 words of width code `width` (0 = B8 .. 3 = B64) from their transposed
// internal planes: the XOR of the planes CANONICAL_BIT_MASKS selects for bit b.
inline uint64_t canonical_plane(const uint64_t planes[64], unsigned width, unsigned b) {
  check(width < 4 && b < (8u << width), "canonical plane bit out of range");
  uint64_t m = width == 0   ? CANONICAL_BIT_MASKS.b8[b]
               : width == 1 ? CANONICAL_BIT_MASKS.b16[b]
               : width == 2 ? CANONICAL_BIT_MASKS.b32[b]
                            : CANONICAL_BIT_MASKS.b64[b];
  uint64_t acc = 0;
  for (; m != 0; m &= m - 1) acc ^= planes[__builtin_ctzll(m)];
  return acc;
}

// Internal planes of 64 words of width code `width` (bits past the width clear): afterwards
// words[b], b < 8 << width, holds bit b of word i at bit i, as transpose64 leaves them; the
// words past 8 << width are left undefined. Narrow words are packed 64 / (8 << width) to a
// lane first, so only 8 << width lanes are transposed.
void packed_planes(uint64_t words[64], unsigned width);

// out[b] = canonical_plane(planes, width, b) for the bits b of bit_mask below 8 << width (the
// other entries untouched). Every sum of four consecutive planes is tabled once, and each
// canonical plane adds one entry per table, the entry its mask's four bits name (indices from
// the public masks only, so constant time).
void canonical_planes(const uint64_t planes[64], unsigned width, uint64_t bit_mask,
                      uint64_t out[64]);

// Sums of a weight list over the set bits of `length`-bit runs: the weights cut into segments
// of seg_bits = min(8, length) entries, sums[(s << seg_bits) + v] the sum of the weights
// s seg_bits + i over the set bits i of v. length is a power of two.
struct WeightSubsetSums {
  uint64_t length = 0;
  unsigned seg_bits = 0;
  std::vector<B128> sums;

  // The sum of the weights at the set bits of the seg_bits-bit value v of segment s.
  const B128& at(uint64_t s, uint64_t v) const { return sums[(s << seg_bits) + v]; }
};

// The tables of `weights` (a power-of-two count, at most 2^16; none for an empty list).
WeightSubsetSums weight_subset_sums(std::span<const B128> weights);

}  // namespace zintra
