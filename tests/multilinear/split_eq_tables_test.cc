/*
 * Checks the split form of the eq table, in which the product of a low-half and a high-half entry
 * gives one entry of the full table. The first test compares these products, and those for the
 * preceding index, with eq_table for points of 0 to 9 coordinates. The other two pin small points
 * by hand and the zero-padded packing into quads.
 */
#include "multilinear/split_eq_tables.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "multilinear/eq_table.h"
#include "multilinear/fixtures.h"

namespace zintra {
namespace {

using testing_random::Rng;

TEST(SplitEqTablesTest, HalvesReproduceTheFullTable) {
  Rng rng(31);
  for (size_t n = 0; n <= 9; ++n) {
    SCOPED_TRACE(n);
    const std::vector<B128> r = rng.b128s(n);
    const SplitEqTables t(r);
    const auto eq = eq_table(r);
    // The low half takes n / 2 coordinates rounded down, so an odd n gives its extra one to hi: n
    // = 5 makes L = 4 and 8 entries in hi.
    const uint64_t L = uint64_t{1} << (n / 2);
    ASSERT_EQ(t.lo.size(), L);
    ASSERT_EQ(t.hi.size(), eq.size() / L);
    ASSERT_EQ(t.shifted.size(), L);
    EXPECT_EQ(t.wrap, t.lo[L - 1]);
    EXPECT_EQ(t.shifted[0], B128::zero());
    for (uint64_t x = 0; x < eq.size(); ++x) {
      const uint64_t low = x % L, high = x / L;
      ASSERT_EQ(t.lo[low] * t.hi[high], eq[x]);
      if (low >= 1) {
        ASSERT_EQ(t.shifted[low] * t.hi[high], eq[x - 1]);
      } else if (high >= 1) {
        // At low = 0 the preceding index belongs to the previous high block, so wrap, the last low
        // entry, takes the place of shifted[0], which is zero. With L = 4, x = 4 gives wrap *
        // hi[0] = eq[3]; x = 0 has no predecessor.
        ASSERT_EQ(t.wrap * t.hi[high - 1], eq[x - 1]);
      }
    }
    EXPECT_EQ(t.packed_lo, pack_b128_quads(t.lo));
    EXPECT_EQ(t.packed_shifted, pack_b128_quads(t.shifted));
    EXPECT_EQ(reinterpret_cast<uintptr_t>(t.packed_lo.data()) % 32, 0u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(t.packed_shifted.data()) % 32, 0u);
  }
}

TEST(SplitEqTablesTest, SmallPoints) {
  Rng rng(32);
  const B128 I = B128::one(), Z = B128::zero();
  const SplitEqTables t0(std::span<const B128>{});
  EXPECT_EQ(t0.lo, std::vector<B128>{I});
  EXPECT_EQ(t0.hi, std::vector<B128>{I});
  EXPECT_EQ(t0.shifted, std::vector<B128>{Z});
  EXPECT_EQ(t0.wrap, I);
  EXPECT_EQ(t0.packed_lo, (std::vector<B128x4>{{{I, Z, Z, Z}}}));
  EXPECT_EQ(t0.packed_shifted, (std::vector<B128x4>{{{Z, Z, Z, Z}}}));

  const B128 r0 = rng.b128(), r1 = rng.b128();
  const std::vector<B128> one = {r0};
  const SplitEqTables t1(one);
  EXPECT_EQ(t1.lo, std::vector<B128>{I});
  EXPECT_EQ(t1.hi, (std::vector<B128>{I + r0, r0}));
  EXPECT_EQ(t1.wrap, I);

  const std::vector<B128> two = {r0, r1};
  const SplitEqTables t2(two);
  EXPECT_EQ(t2.lo, (std::vector<B128>{I + r0, r0}));
  EXPECT_EQ(t2.hi, (std::vector<B128>{I + r1, r1}));
  EXPECT_EQ(t2.shifted, (std::vector<B128>{Z, I + r0}));
  EXPECT_EQ(t2.wrap, r0);
  EXPECT_EQ(t2.packed_lo, (std::vector<B128x4>{{{I + r0, r0, Z, Z}}}));
}

TEST(SplitEqTablesTest, PackQuads) {
  Rng rng(33);
  const std::vector<B128> v = rng.b128s(5);
  const auto p = pack_b128_quads(v);
  const B128 Z = B128::zero();
  EXPECT_EQ(p, (std::vector<B128x4>{{{v[0], v[1], v[2], v[3]}}, {{v[4], Z, Z, Z}}}));
  EXPECT_EQ(reinterpret_cast<uintptr_t>(p.data()) % 32, 0u);
  EXPECT_TRUE(pack_b128_quads({}).empty());
}

}  // namespace
}  // namespace zintra
