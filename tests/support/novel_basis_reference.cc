/*
 * Evaluates the polynomial at one point after another, building every basis value from the
 * definition, so the cost grows with the square of the size. The size must be a power of two for
 * the points to fill the whole span.
 */
#include "support/novel_basis_reference.h"

#include "pcs/cantor_basis.h"
#include "support/field_reference.h"

namespace zintra::ref {

std::vector<B128> novel_basis_evaluations(const std::vector<B128>& d, B128 shift) {
  const auto beta = std::get<CantorBasis>(cantor_basis(64)).beta;
  uint32_t k = 0;
  while ((size_t{1} << k) < d.size()) ++k;
  std::vector<B128> out(d.size());
  for (size_t x = 0; x < d.size(); ++x) {
    B128 y = shift;
    for (uint32_t t = 0; t < k; ++t)
      if ((x >> t) & 1) y += beta[t];
    std::vector<B128> s(k + 1);
    s[0] = y;
    for (uint32_t t = 1; t <= k; ++t) s[t] = mul_ref(s[t - 1], s[t - 1]) + s[t - 1];
    // X_j = X_(j without its lowest bit) * s_(lowest bit of j).
    std::vector<B128> basis(d.size());
    basis[0] = B128::one();
    B128 sum = d[0];
    for (size_t j = 1; j < d.size(); ++j) {
      // For j = 6, j & (j - 1) is 4 and the lowest set bit is 1, so X_6 = X_4 * s_1.
      basis[j] = mul_ref(basis[j & (j - 1)], s[__builtin_ctzll(j)]);
      sum += mul_ref(d[j], basis[j]);
    }
    out[x] = sum;
  }
  return out;
}

}  // namespace zintra::ref
