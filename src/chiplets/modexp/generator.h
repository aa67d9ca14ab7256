// The primitive element g of GF(2^128)* through which the modexp chiplet carries integers as
// exponent forms g^x: sums become products and doubling becomes squaring.
#pragma once

#include <array>

#include "core/result.h"
#include "field/b128.h"

namespace zintra {

// The first primitive element among the canonical values 2^64 + k, k < 4096, tested against
// every prime of 2^128 - 1. ("exp_form") when none of them is.
Result<B128> find_modexp_generator();

// Entry i is g^(2^i) in the internal basis, g canonical.
std::array<B128, 128> modexp_square_table(B128 generator);

}  // namespace zintra
