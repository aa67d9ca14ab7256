// Helpers of the kernels' direct rounds, which hold the values of 64 row pairs of a bit column
// in one 64-bit mask per row parity: the eq weights of the round's pairs split into a table
// over a pair's position in its chunk and a product over the chunk index, and the engine's
// 64 x 64 bit transpose that turns 64 packed words into bit planes.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "field/b128.h"
#include "sumcheck/bit_planes.h"
#include "sumcheck/source_state.h"

namespace zintra {

// Eq weights of the round's pairs: w_P = c prod_{k >= 1} (bit k - 1 of P ? r_k : 1 + r_k), from
// a table over the six low bits of P (the position inside a chunk) and a per-chunk product over
// the high bits (the chunk index). An empty point weighs every pair 0.
class PairWeights {
 public:
  explicit PairWeights(const SourceState& eq);

  // c times the factors of the chunk index's bits.
  B128 chunk(uint64_t a) const;
  const B128& low(uint64_t i) const { return low_[i]; }

 private:
  std::span<const B128> point_;
  B128 scale_;
  std::array<B128, 64> low_;
};

// Adds alpha into acc[i] at every set bit i of mask.
inline void add_at_bits(B128* acc, uint64_t mask, const B128& alpha) {
  while (mask != 0) {
    acc[__builtin_ctzll(mask)] += alpha;
    mask &= mask - 1;
  }
}

}  // namespace zintra
