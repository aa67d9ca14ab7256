// Round points and interpolation of round polynomials given by their values at them.
//
// Round point i is the integer i read as canonical (tower) coordinates and mapped to the
// internal basis: point 0 is zero, point 1 is one, and P_i + P_(i-1) = 1 for odd i.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "field/b128.h"

namespace zintra {

// Round polynomials carry at most this many values (degree at most 15).
inline constexpr size_t MAX_ROUND_POINTS = 16;

// Round point i in the internal basis (only the low eight bits of i are used).
B128 round_point(uint64_t i);

// The value at r (internal) of the polynomial of degree < values.size() whose values at
// the round points 0 .. size - 1 are `values` (canonical). One inversion per call and no
// allocation; more than 16 values abort with "Degree too large for stack buffer".
B128 evaluate_round_poly(std::span<const B128> values, B128 r);

// Weights that extend values known at points[0 .. m) to the targets first .. end - 1: row
// t - first holds w[u] = prod_{i != u} (P_t + P_i) / (P_u + P_i) for u < m, so a polynomial
// of degree < m has value sum_u w[u] * value_u at P_t. Empty when end <= first.
std::vector<std::vector<B128>> lagrange_extension_weights(uint64_t m, std::span<const B128> points,
                                                          uint64_t first, uint64_t end);

}  // namespace zintra
