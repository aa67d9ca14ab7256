// Slow reference for the additive FFT: evaluation of a polynomial in the novel basis straight
// from its definition.
#pragma once

#include <cstdint>
#include <vector>

#include "field/b128.h"

namespace zintra::ref {

// P(y) = sum_j d_j X_j(y), X_j = product of s_t(y) over the set bits t of j, s_0(y) = y,
// s_(t+1) = s_t^2 + s_t, at the points y = shift + sum_t x_t beta_t for x < d.size()
// (beta from the Cantor chain), with the bitwise reference product.
std::vector<B128> novel_basis_evaluations(const std::vector<B128>& d, B128 shift);

}  // namespace zintra::ref
