// Bit planes: canonical planes against the canonical bits of each element, and subset-sum
// tables against sums over the set bits.
#include "sumcheck/bit_planes.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "core/abort.h"
#include "field/basis.h"
#include "support/random.h"

namespace zintra {
namespace {

using test_support::Rng;

// Each element is checked twice over: once through the transposed planes, once by canonical_bit on
// the untransposed word, so bit i of plane b must equal canonical bit b of element i.
TEST(BitPlanes, CanonicalPlanesHoldEachElementsCanonicalBits) {
  Rng rng(2);
  for (unsigned width = 0; width < 4; ++width) {
    SCOPED_TRACE(width);
    const unsigned bits = 8u << width;
    uint64_t words[64], planes[64];
    // Elements keep only their low 8 << width bits. Width 3 needs its own mask, since shifting a
    // 64-bit one by 64 is undefined.
    for (uint64_t& x : words)
      x = rng.next() & (bits == 64 ? ~uint64_t{0} : (uint64_t{1} << bits) - 1);
    std::copy(std::begin(words), std::end(words), planes);
    // The transpose works in place, so words keeps the elements for the scalar check.
    transpose64(planes);
    for (unsigned b = 0; b < bits; ++b) {
      const uint64_t plane = canonical_plane(planes, width, b);
      for (unsigned i = 0; i < 64; ++i) {
        const uint64_t w = words[i];
        // The cast picks the element type canonical_bit works on; passing the uint64_t unchanged
        // is right only for width 3.
        const uint8_t want = width == 0   ? canonical_bit(static_cast<uint8_t>(w), b)
                             : width == 1 ? canonical_bit(static_cast<uint16_t>(w), b)
                             : width == 2 ? canonical_bit(static_cast<uint32_t>(w), b)
                                          : canonical_bit(w, b);
        ASSERT_EQ((plane >> i) & 1, want) << "bit " << b << " element " << i;
      }
    }
    // bits is the first index past the width, for example 8 at width 0.
    EXPECT_THROW(canonical_plane(planes, width, bits), Abort);
  }
}

// The packed transpose and the tabled conversion against transpose64 and the mask chain, for
// every width and masks of all, some, one and only out-of-width bits; entries outside the mask
// stay untouched.
TEST(BitPlanes, PackedAndTabledPlanesMatchTheTransposeAndTheMaskChain) {
  Rng rng(5);
  for (unsigned width = 0; width < 4; ++width) {
    const unsigned bits = 8u << width;
    const uint64_t in_width = bits == 64 ? ~uint64_t{0} : (uint64_t{1} << bits) - 1;
    for (int trial = 0; trial < 4; ++trial) {
      SCOPED_TRACE(testing::Message() << "width " << width << " trial " << trial);
      uint64_t words[64], want[64], packed[64];
      for (uint64_t& x : words) x = rng.next() & in_width;
      if (trial == 3) std::fill(std::begin(words) + 40, std::end(words), 0);  // a short window
      std::copy(std::begin(words), std::end(words), want);
      std::copy(std::begin(words), std::end(words), packed);
      transpose64(want);
      packed_planes(packed, width);
      for (unsigned b = 0; b < bits; ++b) ASSERT_EQ(packed[b], want[b]) << "plane " << b;
      // The last mask sets every bit past the width plus one random bit inside it; at width 3
      // nothing lies past the width, so one bit is left.
      for (uint64_t bit_mask : {~uint64_t{0}, rng.next(), uint64_t{1} << (bits - 1), uint64_t{1},
                                ~in_width | (uint64_t{1} << (rng.next() % bits))}) {
        uint64_t out[64];
        // A fixed pattern makes a write to an unselected entry show up.
        std::fill(std::begin(out), std::end(out), 0x5a5a5a5a5a5a5a5aull);
        canonical_planes(packed, width, bit_mask, out);
        for (unsigned b = 0; b < 64; ++b) {
          // b < bits must hold before canonical_plane is called, as it aborts past the width.
          const uint64_t expect = b < bits && ((bit_mask >> b) & 1)
                                      ? canonical_plane(want, width, b)
                                      : 0x5a5a5a5a5a5a5a5aull;
          ASSERT_EQ(out[b], expect) << "mask " << bit_mask << " bit " << b;
        }
      }
    }
    uint64_t w[64] = {};
    EXPECT_THROW(packed_planes(w, 4), Abort);
    EXPECT_THROW(canonical_planes(w, 4, 1, w), Abort);
  }
}

TEST(BitPlanes, SubsetSumsAreSumsOverSetBits) {
  Rng rng(3);
  // Lengths below 8 form one short segment; 8, 32 and 128 give 1, 4 and 16 segments of 8 weights.
  for (uint64_t n : {1, 2, 4, 8, 32, 128}) {
    SCOPED_TRACE(n);
    std::vector<B128> w(n);
    for (B128& x : w) x = rng.b128();
    const WeightSubsetSums t = weight_subset_sums(w);
    EXPECT_EQ(t.length, n);
    EXPECT_EQ(t.seg_bits, n < 8 ? n : 8);
    for (uint64_t s = 0; s < n / t.seg_bits; ++s)
      for (uint64_t v = 0; v < (uint64_t{1} << t.seg_bits); ++v) {
        // With 8-bit segments, s = 1 and v = 5 give w[8] + w[10]; v = 0 gives the zero sum.
        B128 want;
        for (unsigned i = 0; i < t.seg_bits; ++i)
          if ((v >> i) & 1) want += w[s * t.seg_bits + i];
        ASSERT_EQ(t.at(s, v), want) << "segment " << s << " value " << v;
      }
  }
  // No weights is valid input and gives an empty table, while a length of 3 aborts.
  EXPECT_TRUE(weight_subset_sums({}).sums.empty());
  const std::vector<B128> three(3);
  EXPECT_THROW(weight_subset_sums(three), Abort);
}

}  // namespace
}  // namespace zintra
