/*
 * Compares table-building and row-mixing routines over B128 with short serial references: folded
 * eq tables, prefix sums, tensor products, cyclic shifts and weighted row sums. The references
 * recompute the result straight from the definition, and hand-worked small shapes pin down layout
 * and order. Routines that may run in parallel are repeated for several pool sizes and must give
 * identical results. Bad lengths and sizes are expected to abort.
 */
#include "multilinear/row_transforms.h"

#include <gtest/gtest.h>

#include "core/abort.h"
#include "core/parallel.h"
#include "multilinear/eq_table.h"
#include "multilinear/fixtures.h"
#include "multilinear/tensor.h"
#include "support/expect_abort.h"
#include "support/pool_sizes.h"

namespace zintra {
namespace {

using testing_random::Rng;

// The folded table by its definition: every row below the bound, its position found by
// reading its bits from the top (checked against x mod n) and its weight from the wraps.
std::vector<B128> naive_folded(std::span<const B128> r, uint64_t bound, uint64_t n,
                               const std::vector<B128>* f) {
  const auto eq = eq_table(r);
  std::vector<B128> t(n);
  // A bound above 2^k means every row, so it is clipped to the eq table's size.
  for (uint64_t x = 0; x < std::min<uint64_t>(bound, eq.size()); ++x) {
    uint64_t p = 0;
    B128 w = B128::one();
    for (size_t i = r.size(); i-- > 0;) {
      p = 2 * p + ((x >> i) & 1);
      // One subtraction is enough: p is below n beforehand, so 2p + 1 is at most 2n - 1. For x = 7
      // and n = 3, p goes 1, then 3 which wraps to 0 at i = 1, then 1. The weight is f[1] and the
      // position 7 mod 3 = 1.
      if (p >= n) {
        p -= n;
        if (f) w = w * (*f)[i];
      }
    }
    EXPECT_EQ(p, x % n);
    t[p] += eq[x] * w;
  }
  return t;
}

TEST(FoldedPrefixEqTableTest, MatchesTheDefinition) {
  Rng rng(21);
  for (size_t k : {0, 1, 3, 6}) {
    const std::vector<B128> r = rng.b128s(k);
    const std::vector<B128> f = rng.b128s(k);
    const uint64_t rows = uint64_t{1} << k;
    // Periods cover total folding (1), uneven wraps (3 and 5), no wraps (rows), and a table longer
    // than the domain (rows + 7), whose last entries stay zero.
    for (uint64_t n : {uint64_t{1}, uint64_t{2}, uint64_t{3}, uint64_t{5}, rows, rows + 7}) {
      for (uint64_t bound :
           {uint64_t{0}, uint64_t{1}, rows / 2 + 1, rows - 1, rows, rows * 3, UINT64_MAX}) {
        SCOPED_TRACE(testing::Message() << "k " << k << " n " << n << " bound " << bound);
        EXPECT_EQ(folded_prefix_eq_table(r, bound, n, std::nullopt),
                  naive_folded(r, bound, n, nullptr));
        EXPECT_EQ(folded_prefix_eq_table(r, bound, n, std::span<const B128>(f)),
                  naive_folded(r, bound, n, &f));
      }
    }
  }
}

TEST(FoldedPrefixEqTableTest, SpecialShapes) {
  Rng rng(22);
  const std::vector<B128> r = rng.b128s(5);
  const auto eq = eq_table(r);
  // Period 2^k, every row: the eq table itself; a bound a cuts it before row a.
  EXPECT_EQ(folded_prefix_eq_table(r, 32, 32, std::nullopt), eq);
  const auto cut = folded_prefix_eq_table(r, 19, 32, std::nullopt);
  for (uint64_t x = 0; x < 32; ++x) EXPECT_EQ(cut[x], x < 19 ? eq[x] : B128::zero());
  EXPECT_EQ(folded_prefix_eq_table({}, 1, 4, std::nullopt),
            (std::vector<B128>{B128::one(), {}, {}, {}}));
  // An empty table is valid while no row has to be placed; with bound 1 the same period aborts.
  EXPECT_TRUE(folded_prefix_eq_table(r, 0, 0, std::nullopt).empty());

  // n = 3, k = 2, bound 4: row 3 wraps at coordinate 0.
  const std::vector<B128> r2 = {r[0], r[1]};
  const auto e2 = eq_table(r2);
  const std::vector<B128> f = {rng.b128(), rng.b128()};
  // Row 3 lands on position 3 mod 3 = 0 and joins row 0.
  EXPECT_EQ(folded_prefix_eq_table(r2, 4, 3, std::nullopt),
            (std::vector<B128>{e2[0] + e2[3], e2[1], e2[2]}));
  EXPECT_EQ(folded_prefix_eq_table(r2, 4, 3, std::span<const B128>(f)),
            (std::vector<B128>{e2[0] + e2[3] * f[0], e2[1], e2[2]}));

  // With factors X^(2^i) the weight of row x is X^(x div n).
  const B128 X = rng.b128();
  std::vector<B128> powers(5);
  powers[0] = X;
  // Squaring gives X^(2^i). A wrap at coordinate i adds 2^i to the quotient, so the product over
  // the wraps is X^(x div n). Row 25 with n = 6 wraps once, at i = 2, giving X^4 at position 1.
  for (size_t i = 1; i < 5; ++i) powers[i] = powers[i - 1] * powers[i - 1];
  std::vector<B128> want(6);
  for (uint64_t x = 0; x < 32; ++x) {
    B128 w = B128::one();
    for (uint64_t q = 0; q < x / 6; ++q) w = w * X;
    want[x % 6] += eq[x] * w;
  }
  EXPECT_EQ(folded_prefix_eq_table(r, 32, 6, std::span<const B128>(powers)), want);

  // Two bounds s + n c and s leave exactly the rows between them.
  const auto upper = folded_prefix_eq_table(r, 7 + 6 * 3, 6, std::span<const B128>(powers));
  const auto lower = folded_prefix_eq_table(r, 7, 6, std::span<const B128>(powers));
  std::vector<B128> between(6);
  for (uint64_t x = 7; x < 25; ++x) {
    B128 w = B128::one();
    for (uint64_t q = 0; q < x / 6; ++q) w = w * X;
    between[x % 6] += eq[x] * w;
  }
  for (uint64_t y = 0; y < 6; ++y) EXPECT_EQ(upper[y] + lower[y], between[y]);
}

TEST(FoldedPrefixEqTableTest, BrokenPreconditionsAbort) {
  const std::vector<B128> r(3);
  const std::vector<B128> two(2);
  EXPECT_ABORT(folded_prefix_eq_table(r, 1, 0, std::nullopt),
               "index out of bounds: the len is 0 but the index is 0");
  // With period 4 the top coordinate can't wrap, yet its factor is still required: the factor list
  // must have an entry for each coordinate of the point.
  EXPECT_ABORT(folded_prefix_eq_table(r, 5, 4, std::span<const B128>(two)),
               "index out of bounds: the len is 2 but the index is 2");
  // At 16 bytes an entry, 2^59 entries need 2^63 bytes, one more than a signed 64-bit size can
  // express.
  EXPECT_ABORT(folded_prefix_eq_table(r, 1, uint64_t{1} << 59, std::nullopt), "capacity overflow");
}

TEST(PrefixXorTableTest, RunningSums) {
  Rng rng(23);
  // The table has one entry more than its input and starts with zero, so entry i is the sum of the
  // first i values.
  EXPECT_EQ(prefix_xor_table({}), std::vector<B128>{B128::zero()});
  const B128 x = rng.b128(), y = rng.b128();
  const std::vector<B128> xy = {x, y};
  EXPECT_EQ(prefix_xor_table(xy), (std::vector<B128>{B128::zero(), x, x + y}));
  const std::vector<B128> v = rng.b128s(20);
  const auto p = prefix_xor_table(v);
  B128 s;
  for (size_t i = 5; i < 13; ++i) s += v[i];
  // The sum over rows 5 to 12 needs two lookups, as the shared prefix cancels when added twice.
  EXPECT_EQ(p[13] + p[5], s);
}

TEST(TensorProductTest, OuterProductLayout) {
  Rng rng(24);
  const std::vector<B128> a = rng.b128s(2), b = rng.b128s(3);
  // The second argument is the outer factor: entry i * 3 + j holds a[i] * b[j].
  EXPECT_EQ(tensor_product(b, a), (std::vector<B128>{a[0] * b[0], a[0] * b[1], a[0] * b[2],
                                                     a[1] * b[0], a[1] * b[1], a[1] * b[2]}));
  // One factor entry returns b itself, not b times that entry.
  std::vector<B128> owned = b;
  const B128* storage = owned.data();
  const std::vector<B128> one = {rng.b128()};
  const auto same = tensor_product(std::move(owned), one);
  // The same address shows that the moved-in buffer is handed back without a copy.
  EXPECT_EQ(same.data(), storage);
  EXPECT_EQ(same, b);
  EXPECT_TRUE(tensor_product(b, {}).empty());
  EXPECT_TRUE(tensor_product({}, a).empty());
  // eq(s) (x) eq(t) is the eq table of (t, s).
  const std::vector<B128> t = rng.b128s(3), s = rng.b128s(2);
  // Coordinates of t go first because they index the low bits. The eq table of t is the inner
  // factor, filling bits 0 to 2, and s supplies bits 3 and 4.
  std::vector<B128> ts = t;
  ts.insert(ts.end(), s.begin(), s.end());
  EXPECT_EQ(tensor_product(eq_table(t), eq_table(s)), eq_table(ts));
}

std::vector<B128> naive_shift(const std::vector<B128>& v, B128 m) {
  std::vector<B128> out(v.size());
  // Adding the size before subtracting 1 keeps the unsigned index from wrapping below zero at j =
  // 0. Reads come from v, so each sum uses the predecessor's old value.
  for (size_t j = 0; j < v.size(); ++j) out[j] = v[j] + m * v[(j + v.size() - 1) % v.size()];
  return out;
}

TEST(CyclicShiftAccumulateTest, MatchesTheSerialDefinition) {
  Rng rng(25);
  const B128 m = rng.b128();
  const B128 x = rng.b128(), y = rng.b128();
  std::vector<B128> one = {x};
  cyclic_shift_accumulate(one, m);
  // A single entry is its own predecessor.
  EXPECT_EQ(one[0], x * (B128::one() + m));
  std::vector<B128> two = {x, y};
  cyclic_shift_accumulate(two, m);
  // Both results use the old x and y. An in-place update must save the value it overwrites, or the
  // second entry would pick up m * m * y as well.
  EXPECT_EQ(two, (std::vector<B128>{x + m * y, y + m * x}));
  std::vector<B128> none;
  cyclic_shift_accumulate(none, m);
  // Either side of the parallel threshold, and a slice ending in a short chunk.
  for (size_t len : {size_t{77}, size_t{0x1ffff}, size_t{0x20000}, size_t{0x20000 + 0x4000 + 3}}) {
    const std::vector<B128> v = rng.b128s(len);
    const auto want = naive_shift(v, m);
    test_support::for_each_pool_size([&](size_t) {
      // The shift works in place, so each pool size starts from a fresh copy.
      std::vector<B128> got = v;
      cyclic_shift_accumulate(got, m);
      ASSERT_EQ(got, want) << len;
    });
    std::vector<B128> unchanged = v;
    cyclic_shift_accumulate(unchanged, B128::zero());
    EXPECT_EQ(unchanged, v);
  }
}

TEST(CyclicShiftAccumulateTest, RotateAccumulateStopsAtTheCarries) {
  Rng rng(26);
  const std::vector<B128> v = rng.b128s(10);
  const std::vector<B128> carries = rng.b128s(2);
  const B128 m = rng.b128();
  std::vector<B128> got = v;
  rotate_accumulate(4, got, 4, carries, m);
  for (size_t j = 0; j < 10; ++j) {
    B128 want = v[j];
    // Each carry stands in for the predecessor of a block's first entry: j = 4 takes carries[1],
    // while j = 5 takes v[4]. Two carries cover two blocks of four, so entries 8 and 9 stay
    // unchanged.
    if (j < 8) want += m * (j % 4 == 0 ? carries[j / 4] : v[j - 1]);
    EXPECT_EQ(got[j], want) << j;
  }
}

std::vector<B128> naive_row_sum(const std::vector<B128>& mat, const std::vector<B128>& w,
                                size_t n) {
  std::vector<B128> out(n);
  for (size_t i = 0; i < w.size(); ++i)
    for (size_t j = 0; j < n; ++j) out[j] += w[i] * mat[i * n + j];
  return out;
}

TEST(WeightedRowSumTest, SerialAndParallelPathsAgree) {
  Rng rng(27);
  // 300 x 3 is serial; 1000 x 80 and 4099 x 17 are parallel.
  for (const auto& shape : {std::pair<size_t, size_t>{300, 3}, {1000, 80}, {4099, 17}}) {
    const size_t m = shape.first, n = shape.second;
    // Five surplus entries follow the last weighted row and must not affect the sum.
    const std::vector<B128> mat = rng.b128s(m * n + 5);
    const std::vector<B128> w = rng.b128s(m);
    const auto want = naive_row_sum(mat, w, n);
    test_support::for_each_pool_size(
        [&](size_t) { ASSERT_EQ(weighted_row_sum(mat, w, n), want) << m << "x" << n; });
  }
  const std::vector<B128> mat = rng.b128s(64 * 4);
  // No weights still gives a row of full width, all zeros.
  EXPECT_EQ(weighted_row_sum(mat, {}, 4), std::vector<B128>(4));
  // The eq table at the bits of 37 is 1 at index 37 and 0 elsewhere, so the weighted sum returns
  // row 37 unchanged.
  const auto weights = eq_table(int_bits_as_elements(37, 6));
  EXPECT_EQ(weighted_row_sum(mat, weights, 4),
            std::vector<B128>(mat.begin() + 37 * 4, mat.begin() + 38 * 4));
  // Ten entries hold rows 0 and 1 in full, but row 2 needs entries 8 to 11.
  EXPECT_ABORT(weighted_row_sum(std::span(mat).first(10), weights, 4),
               "range end index 12 out of range for slice of length 10");
  EXPECT_THROW(weighted_row_sum(mat, weights, 0), Abort);
}

}  // namespace
}  // namespace zintra
