// Bit views of canonical B128 values turned into field arithmetic: the linearized
// polynomial of a GF(2)-linear map given by its values on the canonical coordinates (through
// the trace-dual basis), and the weighted sum of the columns of a 128 x 128 bit matrix.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "field/b128.h"

namespace zintra {

// s_i with trace_8(s_i * g^m) = 1 exactly when m = i: the trace-dual basis of 1, g, .., g^7.
inline constexpr uint8_t DUAL_BASIS_SEED[8] = {0x29, 0xb0, 0x58, 0x05, 0xa6, 0x53, 0xa4, 0x52};

// Canonical value of u_i, the trace-dual of canonical basis element i: byte j is
// s_(i mod 8) when (j AND (i div 8)) = 0, else 0.
B128 dual_basis_canonical(unsigned i);

// For canonical a_0 .. a_(n-1), the 128 internal coefficients o_k of
// F(x) = sum over j < min(n, 128) of coord_j(x) * to_internal(a_j) = sum_k o_k x^(2^k).
std::vector<B128> dual_frobenius_sums(std::span<const B128> a);

// Sum over k of mul_canonical(weights[k], T_k), T_k holding bit k of items[i] at bit i.
// At most 128 items and 128 weights (aborts otherwise).
B128 transpose_bits_dot_canonical(std::span<const B128> items, std::span<const B128> weights);

}  // namespace zintra
