/*
 * Compares the ways of building the table of eq(r, x) over all bit strings x with a direct product
 * formula and with one another. The serial table is checked entry by entry first and then serves
 * as the reference for the parallel, tensor and canonical builders. Bit i of an index always
 * selects coordinate i, and the split and indicator tests depend on that order. The canonical
 * builder takes a point already converted to canonical form and returns canonical entries.
 */
#include "multilinear/eq_table.h"

#include <gtest/gtest.h>

#include "core/abort.h"
#include "core/parallel.h"
#include "field/basis.h"
#include "multilinear/fixtures.h"
#include "multilinear/tensor.h"
#include "support/expect_abort.h"
#include "support/pool_sizes.h"

namespace zintra {
namespace {

using testing_random::Rng;

// Entry x by the product formula, coordinate i on bit i.
B128 eq_entry(std::span<const B128> r, uint64_t x) {
  // A set bit contributes r_i and a clear bit r_i + 1, which is 1 - r_i in characteristic two. An
  // empty point leaves the product at one.
  B128 v = B128::one();
  for (size_t i = 0; i < r.size(); ++i) v = v * (((x >> i) & 1) ? r[i] : r[i] + B128::one());
  return v;
}

B128 sum(const std::vector<B128>& t) {
  B128 s;
  for (const B128& x : t) s += x;
  return s;
}

TEST(EqTableTest, BuildersMatchTheProductFormula) {
  Rng rng(11);
  for (size_t k = 0; k <= 7; ++k) {
    const std::vector<B128> r = rng.b128s(k);
    const auto serial = eq_table(r);
    ASSERT_EQ(serial.size(), size_t{1} << k);
    for (uint64_t x = 0; x < serial.size(); ++x) ASSERT_EQ(serial[x], eq_entry(r, x)) << k;
    EXPECT_EQ(eq_table_par(r), serial);
    EXPECT_EQ(tensor_expand(r), serial);
    // Each coordinate contributes r_i + (r_i + 1) = 1 to the total, so the entries sum to one at
    // every point.
    EXPECT_EQ(sum(serial), B128::one());
  }
  const B128 r0 = rng.b128(), r1 = rng.b128(), I = B128::one();
  const std::vector<B128> p = {r0, r1};
  // Coordinate 0 is the lowest bit, so index 1 holds r0 * (I + r1) and index 2 holds (I + r0) *
  // r1.
  const std::vector<B128> want = {(I + r0) * (I + r1), r0 * (I + r1), (I + r0) * r1, r0 * r1};
  EXPECT_EQ(eq_table(p), want);
  EXPECT_EQ(eq_table({}), std::vector<B128>{I});
  EXPECT_EQ(eq_table_canonical({}), std::vector<B128>{I});
}

TEST(EqTableTest, BooleanPointsGiveIndicators) {
  for (uint64_t k : {1, 4, 6}) {
    // The last row is 5 reduced to the table size: 1 for k = 1, and 5 for k = 4 and 6.
    for (uint64_t row : {uint64_t{0}, (uint64_t{1} << k) - 1, uint64_t{5} % (uint64_t{1} << k)}) {
      const auto t = eq_table(int_bits_as_elements(row, k));
      for (uint64_t x = 0; x < t.size(); ++x)
        ASSERT_EQ(t[x], x == row ? B128::one() : B128::zero()) << k << " " << row << " " << x;
    }
  }
  const std::vector<B128> five = {B128::one(), B128::zero(), B128::one(), B128::zero()};
  EXPECT_EQ(int_bits_as_elements(5, 4), five);
  EXPECT_TRUE(int_bits_as_elements(12345, 0).empty());
  EXPECT_EQ(int_bits_as_elements(uint64_t{1} << 63, 64)[63], B128::one());
}

TEST(EqTableTest, SplitPropertyOfHalfPoints) {
  Rng rng(12);
  const std::vector<B128> r = rng.b128s(5);
  const auto full = eq_table(r);
  const auto lo = eq_table(std::span(r).first(2));
  const auto hi = eq_table(std::span(r).subspan(2));
  // The low two bits index lo and the upper three index hi, so entry 13 is lo[1] * hi[3].
  for (uint64_t x = 0; x < 32; ++x) EXPECT_EQ(full[x], lo[x % 4] * hi[x / 4]);
}

// k = 14 keeps every doubling serial, 15 makes the last one parallel, 16 the last two; the
// canonical builder gives the canonical form of the same table.
TEST(EqTableTest, ParallelTableIsTheSameOnEveryPool) {
  Rng rng(13);
  for (size_t k : {14, 15, 16}) {
    const std::vector<B128> r = rng.b128s(k);
    const auto serial = eq_table(r);
    EXPECT_EQ(tensor_expand(r), serial);
    std::vector<B128> rc;
    for (const B128& x : r) rc.push_back(to_canonical(x));
    EXPECT_EQ(eq_table_canonical(rc), to_canonical_vec(serial)) << "k " << k;
    test_support::for_each_pool_size(
        [&](size_t) { EXPECT_EQ(eq_table_par(r), serial) << "k " << k; });
  }
}

TEST(EqTableTest, CanonicalTableIsTheCanonicalFormOfTheInternalOne) {
  Rng rng(14);
  for (size_t k : {1, 3, 6}) {
    const std::vector<B128> r = rng.b128s(k);
    std::vector<B128> rc;
    for (const B128& x : r) rc.push_back(to_canonical(x));
    const auto internal = eq_table(r);
    const auto canonical = eq_table_canonical(rc);
    ASSERT_EQ(canonical.size(), internal.size());
    for (size_t x = 0; x < internal.size(); ++x)
      EXPECT_EQ(canonical[x], to_canonical(internal[x])) << k << " " << x;
  }
}

TEST(EqTableTest, OversizedTablesAreRefusedBeforeAllocating) {
  // At 16 bytes an entry, k = 59 already needs 2^63 bytes, one more than a signed 64-bit size can
  // hold. At 63 the byte count wraps, and at 64 even the entry count no longer fits.
  for (size_t k : {59, 63, 64}) {
    const std::vector<B128> r(k);
    for (auto build : {&eq_table, &eq_table_par, &tensor_expand})
      EXPECT_ABORT(build(r), "capacity overflow") << "k " << k;
  }
}

}  // namespace
}  // namespace zintra
