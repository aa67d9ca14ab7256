// Integer multiplication on bit vectors inside a Circuit, built from carry chains: the
// schoolbook product of two equally wide operands and the product of an operand by a 32-bit
// constant. The scratch lists come from schoolbook_mul_layout and mul_const_layout for the
// same widths; a list of another length aborts naming the gadget.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "chiplets/circuit.h"

namespace zintra {

// product = a * b. Row 0 (pp0, committed) is b[0] a; rows 1 .. len(b) - 1 add b[j] (a << j)
// into sums[j - 1], the last row into product, each through carries[j - 1].
void schoolbook_mul(Circuit& c, std::span<const Expr> a, std::span<const Expr> b,
                    std::span<const Expr> pp0, std::span<const std::vector<Expr>> sums,
                    std::span<const std::vector<Expr>> carries, std::span<const Expr> product);

// result = x * constant: the shifted copies of x at the constant's set bits summed in bit
// order through popcount - 2 running sums and popcount - 1 carry vectors.
void mul_const(Circuit& c, std::span<const Expr> x, uint32_t constant,
               std::span<const Expr> result, std::span<const std::vector<Expr>> sums,
               std::span<const std::vector<Expr>> carries);

}  // namespace zintra
