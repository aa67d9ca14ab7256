/*
 * Checks evaluating a round polynomial from its values at the fixed round points, and the weights
 * that carry values at the first points on to later ones. The evaluation is compared with a slow
 * Lagrange sum, with the closed form for two points and at its size limit. It then serves as the
 * reference for the weights. Values go in canonical form and results come out internal, so the
 * tests convert between the two; addition in this field is also subtraction.
 */
#include "sumcheck/interpolation.h"

#include <gtest/gtest.h>

#include "core/abort.h"
#include "field/basis.h"
#include "field/canonical.h"
#include "support/expect_abort.h"
#include "support/sumcheck_reference.h"

namespace zintra {
namespace {

using sumcheck_ref::Rng;

// Naive Lagrange form: sum_i v_i prod_{k != i} (r - x_k) / (x_i - x_k), one inverse per node.
B128 naive_lagrange(std::span<const B128> values, B128 r) {
  B128 acc;
  for (size_t i = 0; i < values.size(); ++i) {
    B128 num = B128::one(), den = B128::one();
    for (size_t k = 0; k < values.size(); ++k) {
      if (k == i) continue;
      num *= r + round_point(k);
      den *= round_point(i) + round_point(k);
    }
    // The inverse works on the canonical form, so den is converted there and back. Skipping k == i
    // above keeps den nonzero as long as the round points are distinct.
    acc += to_internal(values[i]) * num * to_internal(inv_canonical(to_canonical(den)));
  }
  return acc;
}

TEST(EvaluateRoundPoly, MatchesNaiveLagrangeUpToSixteenValues) {
  Rng rng(1);
  for (size_t n = 1; n <= 16; ++n) {
    std::vector<B128> v(n);
    for (B128& x : v) x = rng.b128();
    for (int trial = 0; trial < 4; ++trial) {
      const B128 r = rng.b128();
      EXPECT_EQ(evaluate_round_poly(v, r), naive_lagrange(v, r)) << n;
    }
    // At a round point the value is that point's value.
    for (size_t i = 0; i < n; ++i)
      EXPECT_EQ(evaluate_round_poly(v, round_point(i)), to_internal(v[i]));
  }
}

TEST(EvaluateRoundPoly, TwoValuesAreALineAndSeventeenAbort) {
  Rng rng(2);
  const B128 v[2] = {rng.b128(), rng.b128()};
  const B128 r = rng.b128();
  EXPECT_EQ(evaluate_round_poly(v, r),
            (r + B128::one()) * to_internal(v[0]) + r * to_internal(v[1]));
  EXPECT_EQ(evaluate_round_poly({}, r), B128::zero());
  std::vector<B128> many(17, B128::one());
  EXPECT_ABORT((void)evaluate_round_poly(many, r), "Degree too large for stack buffer");
}

TEST(LagrangeExtensionWeights, ExtendPolynomialsOfLowDegree) {
  Rng rng(3);
  std::vector<B128> points;
  for (uint64_t i = 0; i < 16; ++i) points.push_back(round_point(i));
  // A target range that ends at or before its start has no points, so 5 to 5 and 6 to 4 give no
  // weights rather than an abort.
  EXPECT_TRUE(lagrange_extension_weights(3, points, 5, 5).empty());
  EXPECT_TRUE(lagrange_extension_weights(3, points, 6, 4).empty());
  for (uint64_t m = 1; m <= 8; ++m) {
    const auto w = lagrange_extension_weights(m, points, m, 16);
    ASSERT_EQ(w.size(), 16 - m);
    // A random polynomial of degree < m, given by its values at the first m points.
    std::vector<B128> base(m);
    for (B128& x : base) x = rng.b128();
    std::vector<B128> canon;
    for (const B128& x : base) canon.push_back(to_canonical(x));
    for (uint64_t t = m; t < 16; ++t) {
      B128 sum, ext;
      for (uint64_t u = 0; u < m; ++u) {
        // Row t - m holds the weights for point t: with m = 3 and t = 5 that is row 2, with one
        // weight for each of the three base points.
        sum += w[t - m][u];
        ext += w[t - m][u] * base[u];
      }
      EXPECT_EQ(sum, B128::one());  // the extension of a constant
      EXPECT_EQ(ext, evaluate_round_poly(canon, points[t]));
      if (m == 1) {
        EXPECT_EQ(w[t - m][0], B128::one());
      }
    }
  }
  EXPECT_THROW((void)lagrange_extension_weights(3, points, 3, 17), Abort);
}

}  // namespace
}  // namespace zintra
