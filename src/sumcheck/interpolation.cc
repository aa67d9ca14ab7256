/*
 * Turns values of a polynomial at fixed points into its values elsewhere. evaluate_round_poly does
 * this for one challenge using stack arrays, while lagrange_extension_weights builds weight rows
 * that can be reused for any values at the same points. Both write subtraction as addition,
 * because the field has characteristic two.
 */
#include "sumcheck/interpolation.h"

#include <array>

#include "core/abort.h"
#include "field/basis.h"
#include "field/canonical.h"

namespace zintra {

B128 round_point(uint64_t i) { return to_internal(B128(i & 0xff, 0)); }

B128 evaluate_round_poly(std::span<const B128> values, B128 r) {
  const size_t n = values.size();
  if (n == 0) return B128::zero();
  if (n == 1) return to_internal(values[0]);
  if (n > MAX_ROUND_POINTS) abort_with("Degree too large for stack buffer");

  std::array<B128, MAX_ROUND_POINTS> x{};
  for (size_t i = 0; i < n; ++i) x[i] = round_point(i);

  // Barycentric form: p(r) = L(r) * sum_i v_i / ((r - x_i) w_i), L(r) = prod_i (r - x_i).
  std::array<B128, MAX_ROUND_POINTS> d{};
  std::array<B128, MAX_ROUND_POINTS> prefix{};
  B128 ell = B128::one();
  for (size_t i = 0; i < n; ++i) {
    // At a round point the stored value is the answer; going on would make d[i] zero, and the
    // shared product would have no inverse.
    if (r == x[i]) return to_internal(values[i]);
    B128 w = B128::one();
    for (size_t k = 0; k < n; ++k)
      if (k != i) w *= x[i] + x[k];
    d[i] = (r + x[i]) * w;
    ell *= r + x[i];
  }
  // One inversion for all denominators: prefix products, then a backward walk.
  B128 total = B128::one();
  for (size_t i = 0; i < n; ++i) {
    prefix[i] = total;
    total *= d[i];
  }
  B128 t = inv(total);
  B128 sum = B128::zero();
  // On entry to step i, t is the inverse of d[0] * ... * d[i], so prefix[i] * t is 1 / d[i].
  for (size_t i = n; i-- > 0;) {
    const B128 d_inv = prefix[i] * t;
    t *= d[i];
    sum += to_internal(values[i]) * d_inv;
  }
  return ell * sum;
}

std::vector<std::vector<B128>> lagrange_extension_weights(uint64_t m, std::span<const B128> points,
                                                          uint64_t first, uint64_t end) {
  std::vector<std::vector<B128>> rows;
  if (end <= first) return rows;
  check(m <= points.size() && end <= points.size(),
        "lagrange_extension_weights: point index out of bounds");
  rows.reserve(end - first);
  for (uint64_t t = first; t < end; ++t) {
    std::vector<B128> row(m);
    for (uint64_t u = 0; u < m; ++u) {
      B128 num = B128::one();
      B128 den = B128::one();
      for (uint64_t i = 0; i < m; ++i) {
        if (i == u) continue;
        num *= points[t] + points[i];
        den *= points[u] + points[i];
      }
      // The first m points must be distinct, or den is zero. With points 0 and 1, the weights at P
      // are P + 1 and P.
      row[u] = num * inv(den);
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace zintra
