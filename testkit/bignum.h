// A small fixed-width bignum for the modexp chiplet's witnesses: 2048-bit numbers as 64
// little-endian limbs of 32 bits, their 4096-bit products as 128 limbs.
#pragma once

#include <array>
#include <cstdint>

namespace zintra::test {

using BigNum = std::array<uint32_t, 64>;
using WideNum = std::array<uint32_t, 128>;

struct DivMod {
  BigNum quotient;
  BigNum remainder;
};

BigNum bignum_from_u64(uint64_t v);
// Schoolbook product.
WideNum bignum_mul(const BigNum& a, const BigNum& b);
// Shift-and-subtract division of x by n > 0; the quotient must fit 64 limbs (x < n 2^2048).
DivMod bignum_divmod(const WideNum& x, const BigNum& n);
// a - b for b <= a.
BigNum bignum_sub(const BigNum& a, const BigNum& b);
bool bignum_less(const BigNum& a, const BigNum& b);

}  // namespace zintra::test
