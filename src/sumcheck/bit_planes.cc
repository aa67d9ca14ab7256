#include "sumcheck/bit_planes.h"

#include "core/abort.h"

namespace zintra {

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
