// B128: an element of GF(2^128), two little-endian 64-bit words, low first. In the
// internal basis it is a polynomial modulo x^128 + x^7 + x^2 + x + 1; the type does not
// record the basis, the code producing a value knows which one it is in.
#pragma once

#include <cstdint>

namespace zintra {

struct alignas(16) B128 {
  uint64_t lo = 0;
  uint64_t hi = 0;

  constexpr B128() = default;
  constexpr B128(uint64_t lo_, uint64_t hi_) : lo(lo_), hi(hi_) {}
  static constexpr B128 zero() { return {0, 0}; }
  static constexpr B128 one() { return {1, 0}; }
  constexpr bool is_zero() const { return (lo | hi) == 0; }
  constexpr bool operator==(const B128&) const = default;

  constexpr B128 operator+(B128 o) const { return {lo ^ o.lo, hi ^ o.hi}; }
  constexpr B128 operator-(B128 o) const { return *this + o; }
  constexpr B128& operator+=(B128 o) {
    lo ^= o.lo;
    hi ^= o.hi;
    return *this;
  }
  constexpr B128& operator-=(B128 o) { return *this += o; }
};
static_assert(sizeof(B128) == 16);

// Internal-basis product (dispatched carry-less multiply) and square.
B128 mul(B128 a, B128 b);
B128 square(B128 a);
inline B128 operator*(B128 a, B128 b) { return mul(a, b); }
inline B128& operator*=(B128& a, B128 b) { return a = mul(a, b); }

}  // namespace zintra
