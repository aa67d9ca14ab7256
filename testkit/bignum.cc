/*
 * Does fixed-width arithmetic on arrays of 32-bit limbs, using 64-bit intermediates to carry
 * between them. Division is built from the comparison and subtraction here, taking the dividend
 * one bit at a time.
 */
#include "testkit/bignum.h"

#include "core/abort.h"

namespace zintra::test {
namespace {

// r -= n over `limbs` limbs.
template <size_t N>
void sub_in_place(std::array<uint32_t, N>& r, const BigNum& n) {
  uint64_t borrow = 0;
  for (size_t i = 0; i < N; ++i) {
    // Widened to 64 bits because n[i] plus the borrow can reach 2^32. A 65-limb r reads n's
    // missing top limb as zero.
    const uint64_t sub = (i < 64 ? n[i] : 0) + borrow;
    borrow = r[i] < sub ? 1 : 0;
    r[i] = static_cast<uint32_t>(r[i] - sub);
  }
}

}  // namespace

BigNum bignum_from_u64(uint64_t v) {
  BigNum x{};
  x[0] = static_cast<uint32_t>(v);
  x[1] = static_cast<uint32_t>(v >> 32);
  return x;
}

WideNum bignum_mul(const BigNum& a, const BigNum& b) {
  WideNum p{};
  for (size_t i = 0; i < 64; ++i) {
    uint64_t carry = 0;
    for (size_t j = 0; j < 64; ++j) {
      // Cannot overflow: (2^32 - 1)^2 + 2(2^32 - 1) = 2^64 - 1.
      const uint64_t t = uint64_t{a[i]} * b[j] + p[i + j] + carry;
      p[i + j] = static_cast<uint32_t>(t);
      carry = t >> 32;
    }
    // Earlier rows stop at limb i + 63, so this one is set rather than added to.
    p[i + 64] = static_cast<uint32_t>(carry);
  }
  return p;
}

bool bignum_less(const BigNum& a, const BigNum& b) {
  for (size_t i = 64; i-- > 0;) {
    if (a[i] != b[i]) return a[i] < b[i];
  }
  return false;
}

BigNum bignum_sub(const BigNum& a, const BigNum& b) {
  BigNum r = a;
  sub_in_place(r, b);
  return r;
}

DivMod bignum_divmod(const WideNum& x, const BigNum& n) {
  bool nonzero = false;
  for (uint32_t l : n) nonzero |= l != 0;
  check(nonzero, "bignum division by zero");
  std::array<uint32_t, 65> rem{};  // below 2n
  DivMod out{};
  // Shifts in x's bits from the top. For 7 / 3 the remainder goes to 1, then 3, which reduces to 0
  // and sets quotient bit 1, then 1: quotient 2, remainder 1.
  for (size_t bit = 32 * 128; bit-- > 0;) {
    uint32_t carry = (x[bit / 32] >> (bit % 32)) & 1;
    for (auto& l : rem) {
      const uint32_t top = l >> 31;
      l = (l << 1) | carry;
      carry = top;
    }
    // A nonzero 65th limb means rem is at least 2^2048, above any n.
    bool ge = rem[64] != 0;
    if (!ge) {
      BigNum low;
      std::copy(rem.begin(), rem.begin() + 64, low.begin());
      ge = !bignum_less(low, n);
    }
    if (ge) {
      sub_in_place(rem, n);
      // Must precede the write, which would otherwise index past the quotient's 64 limbs.
      check(bit < 32 * 64, "bignum quotient exceeds 64 limbs");
      out.quotient[bit / 32] |= uint32_t{1} << (bit % 32);
    }
  }
  std::copy(rem.begin(), rem.begin() + 64, out.remainder.begin());
  return out;
}

}  // namespace zintra::test
