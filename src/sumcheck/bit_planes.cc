#include "sumcheck/bit_planes.h"

#include <bit>

#include "core/abort.h"

namespace zintra {

namespace {

// Stage masks of the in-lane transpose, by the log of the stage's shift.
constexpr uint64_t STAGE_MASKS[6] = {0x5555555555555555ull, 0x3333333333333333ull,
                                     0x0f0f0f0f0f0f0f0full, 0x00ff00ff00ff00ffull,
                                     0x0000ffff0000ffffull, 0x00000000ffffffffull};

// Transposes the BITS x BITS blocks of the first BITS lanes, every block of each lane in step.
template <unsigned BITS>
void transpose_blocks(uint64_t w[64]) {
  constexpr unsigned GROUPS = 64 / BITS;
  for (unsigned k = 0; k < BITS; ++k) {
    uint64_t v = w[k];
    for (unsigned q = 1; q < GROUPS; ++q) v |= w[k + q * BITS] << (q * BITS);
    w[k] = v;
  }
  for (unsigned j = BITS / 2, log = std::countr_zero(BITS) - 1; j != 0; j >>= 1, --log) {
    const uint64_t m = STAGE_MASKS[log];
    for (unsigned k = 0; k < BITS; k = ((k | j) + 1) & ~j) {
      const uint64_t t = ((w[k] >> j) ^ w[k | j]) & m;
      w[k] ^= t << j;
      w[k | j] ^= t;
    }
  }
}

}  // namespace

void packed_planes(uint64_t words[64], unsigned width) {
  check(width < 4, "packed planes: bad width");
  switch (width) {
    case 0: return transpose_blocks<8>(words);
    case 1: return transpose_blocks<16>(words);
    case 2: return transpose_blocks<32>(words);
    default: return transpose64(words);
  }
}

void canonical_planes(const uint64_t planes[64], unsigned width, uint64_t bit_mask,
                      uint64_t out[64]) {
  check(width < 4, "canonical planes: bad width");
  const unsigned bits = 8u << width, groups = bits / 4;
  uint64_t sums[16][16];  // sums[g][v]: the sum of the planes 4 g + k over the set bits k of v
  for (unsigned g = 0; g < groups; ++g) {
    uint64_t* t = sums[g];
    t[0] = 0;
    for (unsigned k = 0; k < 4; ++k) {
      const uint64_t plane = planes[4 * g + k];
      const unsigned half = 1u << k;
      for (unsigned v = 0; v < half; ++v) t[half + v] = t[v] ^ plane;
    }
  }
  if (bits < 64) bit_mask &= (uint64_t{1} << bits) - 1;
  for (; bit_mask != 0; bit_mask &= bit_mask - 1) {
    const unsigned b = static_cast<unsigned>(std::countr_zero(bit_mask));
    const uint64_t m = width == 0   ? CANONICAL_BIT_MASKS.b8[b]
                       : width == 1 ? CANONICAL_BIT_MASKS.b16[b]
                       : width == 2 ? CANONICAL_BIT_MASKS.b32[b]
                                    : CANONICAL_BIT_MASKS.b64[b];
    // Two sums side by side, so no addition waits for the one before.
    uint64_t acc0 = 0, acc1 = 0;
    for (unsigned g = 0; g < groups; g += 2) {
      acc0 ^= sums[g][(m >> (4 * g)) & 15];
      acc1 ^= sums[g + 1][(m >> (4 * g + 4)) & 15];
    }
    out[b] = acc0 ^ acc1;
  }
}

WeightSubsetSums weight_subset_sums(std::span<const B128> weights) {
  WeightSubsetSums t;
  const uint64_t n = weights.size();
  if (n == 0) return t;
  check((n & (n - 1)) == 0 && n <= (uint64_t{1} << 16), "weight subset sums: bad length");
  t.length = n;
  t.seg_bits = n < 8 ? static_cast<unsigned>(n) : 8;
  const uint64_t size = uint64_t{1} << t.seg_bits;
  const uint64_t segments = n / t.seg_bits;
  t.sums.assign(segments * size, B128::zero());
  for (uint64_t s = 0; s < segments; ++s) {
    B128* row = &t.sums[s * size];
    const B128* w = weights.data() + s * t.seg_bits;
    for (uint64_t v = 1; v < size; ++v) row[v] = row[v & (v - 1)] + w[__builtin_ctzll(v)];
  }
  return t;
}

}  // namespace zintra
