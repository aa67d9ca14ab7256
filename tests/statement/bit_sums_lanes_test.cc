#include "statement/bit_sums_lanes.h"

#include <gtest/gtest.h>

#include <vector>

#include "support/isa_paths.h"
#include "support/random.h"

namespace zintra {
namespace {

using test_support::for_each_isa_path;
using test_support::Rng;

uint64_t bit(const LaneWord& r, unsigned l) { return (r.w[l / 64] >> (l % 64)) & 1; }

// Random weight bits in the offsets' layout, and row k's weight pair they stand for.
struct Weights {
  size_t nibbles;
  std::vector<uint16_t> offsets;
  Weights(Rng& rng, size_t n) : nibbles(n), offsets(256 * n) {
    for (unsigned t = 0; t < 256; ++t)
      for (size_t q = 0; q < n; ++q)
        offsets[8 * (n * (t / 8) + q) + t % 8] =
            static_cast<uint16_t>(sizeof(LaneWord) * (16 * q + rng.below(16)));
  }
  EvalPair pair(size_t k) const {
    uint64_t w[4] = {};
    for (unsigned t = 0; t < 256; ++t) {
      const size_t q = k / 4;
      const uint64_t v = offsets[8 * (nibbles * (t / 8) + q) + t % 8] / sizeof(LaneWord) - 16 * q;
      w[t / 64] |= ((v >> (k % 4)) & 1) << (t % 64);
    }
    return {B128(w[0], w[1]), B128(w[2], w[3])};
  }
};

// Every lane's sum against the sum of its set rows' pairs, row by row, on every path: one
// nibble, a few, a full window of 32; random rows, rows of all ones and all zeros.
TEST(BitLaneSumsTest, MatchBitwiseSums) {
  Rng rng(17);
  for (const size_t nibbles : {1, 3, 32}) {
    const Weights weights(rng, nibbles);
    for (const int fill : {0, 1, 2}) {
      std::vector<LaneWord> rows(4 * nibbles);
      for (LaneWord& r : rows)
        for (uint64_t& w : r.w) w = fill == 0 ? rng() : fill == 1 ? ~uint64_t{0} : 0;
      std::vector<EvalPair> want(256);
      for (unsigned l = 0; l < 256; ++l)
        for (size_t k = 0; k < rows.size(); ++k)
          if (bit(rows[k], l)) want[l] = want[l] + weights.pair(k);
      for_each_isa_path(bit_lanes_dispatch, [&](IsaPath) {
        std::vector<LaneWord> scratch(LANE_SUMS_SCRATCH);
        bit_lanes_dispatch.ops().lane_sums(rows.data(), nibbles, weights.offsets.data(),
                                           scratch.data());
        for (unsigned l = 0; l < 256; ++l)
          ASSERT_EQ(lane_pair(scratch.data(), l), want[l])
              << "nibbles " << nibbles << " fill " << fill << " lane " << l;
      });
    }
  }
}

}  // namespace
}  // namespace zintra
