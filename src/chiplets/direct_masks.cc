#include "chiplets/direct_masks.h"

namespace zintra {

PairWeights::PairWeights(const SourceState& eq) : point_(eq.point), scale_(eq.scale) {
  const uint64_t n = point_.size();
  low_.fill(B128::zero());
  if (n == 0) return;
  low_[0] = B128::one();
  uint64_t filled = 1;
  for (uint64_t k = 1; k < n && k <= 6; ++k) {
    const B128 r = point_[k];
    const B128 not_r = r + B128::one();
    for (uint64_t i = 0; i < filled; ++i) {
      low_[i + filled] = low_[i] * r;
      low_[i] = low_[i] * not_r;
    }
    filled *= 2;
  }
  // Entries past the filled prefix belong to bits above the point: no valid pair has them.
  for (uint64_t i = filled; i < 64; ++i) low_[i] = low_[i % filled];
}

B128 PairWeights::chunk(uint64_t a) const {
  if (point_.empty()) return B128::zero();
  B128 h = scale_;
  for (uint64_t k = 7; k < point_.size(); ++k) {
    const B128 r = point_[k];
    h *= ((a >> (k - 7)) & 1) ? r : r + B128::one();
  }
  return h;
}

}  // namespace zintra
