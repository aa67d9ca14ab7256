/*
 * Checks the matrix that gathers coefficients by wire key, and the map that sums weighted repeated
 * squares of its argument. The matrix tests scatter cells into a small shape and compare the
 * nonzero rows taken out with rows worked out by hand; taking them consumes the matrix, so it
 * comes last. The map tests compare with direct sums built from the reference multiplication, so
 * the expected values do not depend on the map under test.
 */
#include "reduction/outer_matrix.h"

#include <gtest/gtest.h>

#include "reduction/outer_statement.h"
#include "support/expect_abort.h"
#include "support/field_reference.h"
#include "support/random.h"

namespace zintra {
namespace {

using test_support::Rng;

B128 pow2k_ref(B128 x, uint32_t k) {
  for (uint32_t s = 0; s < k; ++s) x = ref::mul_ref(x, x);
  return x;
}

// Capacity 4, two pad rows, three rows per product-wire component: 2 + 9 + 5 rows.
const OuterMatrixShape kShape{4, 2, 3, 0};

// Pad entry i lands in row i / 4, column i % 4. A product wire first skips the 2 pad rows and 3
// rows per earlier component: wire 5 of component 1 gives row 2 + 3 + 5 / 4 = 6, column 1.
TEST(OuterMatrix, KeysLandInTheirRowAndColumn) {
  struct Case {
    uint64_t key;
    uint64_t row, col;
  } cases[] = {
      {WireKey::pad(0).bits, 0, 0},
      {WireKey::pad(5).bits, 1, 1},
      {WireKey::pad(7).bits, 1, 3},
      {WireKey::product(0, WireKey::Component(0)).bits, 2, 0},
      {WireKey::product(5, WireKey::Component(1)).bits, 6, 1},
      {WireKey::product(11, WireKey::Component(2)).bits, 10, 3},
      {WireKey::product(2, WireKey::Component(2)).bits, 8, 2},
      // Bits 16-31 are ignored, and so is the component of a pad entry.
      {WireKey::pad(6).bits | (uint64_t{2} << 8) | (uint64_t{0xbeef} << 16), 1, 2},
      {WireKey::product(9, WireKey::Component(1)).bits | (uint64_t{0x1234} << 16), 7, 1},
  };
  for (const Case& c : cases) {
    OuterMatrix m(kShape);
    ASSERT_EQ(m.num_rows(), 16u);
    scatter_cell(m, c.key, B128(3, 1));
    scatter_cell(m, c.key, B128(1, 1));  // cells accumulate
    for (uint64_t r = 0; r < m.num_rows(); ++r)
      for (uint64_t col = 0; col < 4; ++col) {
        // Field addition is XOR on both words: 3 ^ 1 = 2 and 1 ^ 1 = 0.
        const B128 want = (r == c.row && col == c.col) ? B128(2, 0) : B128::zero();
        EXPECT_EQ(m.row(r)[col], want) << "key " << c.key << " cell " << r << "," << col;
      }
    WeightedRows rows = std::move(m).take_nonzero_rows();
    ASSERT_EQ(rows.row_ids, std::vector<uint64_t>{c.row});
    EXPECT_EQ(rows.rows[0][c.col], B128(2, 0));
  }
}

// A bound on the 16 rows alone would miss some of these: pad 8 would compute row 2, and wire 12
// row 5 for component 0 or row 11 for component 2. The limit has to hold per region.
TEST(OuterMatrix, KeysOutsideTheirRegionAbort) {
  const uint64_t keys[] = {
      WireKey::pad(8).bits,                   // past the entry rows, into the a rows
      WireKey::product(12, WireKey::Component(0)).bits,              // past the a rows
      WireKey::product(12, WireKey::Component(2)).bits,              // past the c rows, into the masking rows
      WireKey::product(0, WireKey::Component(3)).bits,               // no fourth component
      WireKey::pad(0xffffffffu).bits,
  };
  for (uint64_t key : keys) {
    OuterMatrix m(kShape);
    EXPECT_ABORT(scatter_cell(m, key, B128::one()), "outer key outside the matrix") << key;
  }
}

// Row 8 is filled before row 0, so ascending ids cannot come from insertion order.
TEST(OuterMatrix, OnlyNonzeroRowsAreTakenInOrder) {
  OuterMatrix m(kShape);
  scatter_cell(m, WireKey::product(3, WireKey::Component(2)).bits, B128(5, 0));
  scatter_cell(m, WireKey::pad(1).bits, B128(7, 0));
  scatter_cell(m, WireKey::product(4, WireKey::Component(0)).bits, B128(9, 0));
  scatter_cell(m, WireKey::product(4, WireKey::Component(0)).bits, B128(9, 0));  // cancels: the row stays zero
  WeightedRows rows = std::move(m).take_nonzero_rows();
  EXPECT_EQ(rows.row_ids, (std::vector<uint64_t>{0, 8}));
  ASSERT_EQ(rows.rows.size(), 2u);
  EXPECT_EQ(rows.rows[0], (std::vector<B128>{B128::zero(), B128(7, 0), B128::zero(), B128::zero()}));
  EXPECT_EQ(rows.rows[1], (std::vector<B128>{B128::zero(), B128::zero(), B128::zero(), B128(5, 0)}));
}

// Term i multiplies x^(2^(i + 1)): y is squared before its first use, so terms[0] pairs with x^2,
// not x. With no terms the sum is zero.
TEST(FrobeniusMap, TablesEqualTheDirectSum) {
  Rng rng(7);
  for (size_t n : {size_t{0}, size_t{1}, size_t{5}, size_t{127}}) {
    const std::vector<B128> terms = rng.b128s(n);
    const FrobeniusMap map(terms);
    std::vector<B128> xs = rng.b128s(4);
    xs.push_back(B128::zero());
    xs.push_back(B128::one());
    xs.push_back(B128(0, uint64_t{1} << 63));
    xs.push_back(B128(~uint64_t{0}, ~uint64_t{0}));
    for (const B128& x : xs) {
      B128 want = B128::zero();
      B128 y = x;
      for (const B128& t : terms) {
        y = ref::mul_ref(y, y);
        want += ref::mul_ref(t, y);
      }
      EXPECT_EQ(map(x), want) << "terms " << n;
    }
  }
}

TEST(FrobeniusMap, RingMapSumsTheWeightedRowsA) {
  Rng rng(11);
  const std::vector<B128> f = rng.b128s(128);
  const std::vector<B128> w = rng.b128s(254);
  const FrobeniusMap map = ring_packed_map(f, w);
  for (const B128& x : rng.b128s(3)) {
    // Row A_k holds the packed claim with coefficient (F[k + 1] x)^(2^(127 - k)).
    B128 want = B128::zero();
    // Squaring distributes over products, so F[k + 1] can be folded into a coefficient and x alone
    // goes through the map. The exponents 127 - k run from 127 down to 1; F[0] and the odd entries
    // of w do not enter the sum.
    for (uint32_t k = 0; k < 127; ++k)
      want += ref::mul_ref(w[2 * k], pow2k_ref(ref::mul_ref(f[k + 1], x), 127 - k));
    EXPECT_EQ(map(x), want);
  }
  EXPECT_ABORT(ring_packed_map(std::span(f).first(127), w),
               "ring gadget needs 128 Frobenius weights");
}

}  // namespace
}  // namespace zintra
