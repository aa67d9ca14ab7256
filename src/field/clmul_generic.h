// Reductions and products shared by the instruction-set files, written over a 64 x 64
// carry-less product `C::clmul(a, b)` (returns lo, hi) supplied by each file, which also
// says whether products by small constants are cheaper as shifts (`C::shift_constants`). Only the
// instruction behind `C::clmul` differs between paths, so their results agree bit for bit.
#pragma once

#include <cstdint>

#include "field/b128.h"
#include "field/b128x4.h"

namespace zintra::clmul_detail {

// x^128 = x^7 + x^2 + x + 1.
inline constexpr uint64_t POLY_B128 = 0x87;

// Carry-less product by a constant K of at most 8 bits. Paths whose C sets
// `shift_constants` form it from shifts of x (one per set bit of K), the others with their
// carry-less instruction.
template <class C, uint64_t K>
inline B128 clmul_const(uint64_t x) {
  static_assert(K < 256);
  if constexpr (C::shift_constants) {
    uint64_t lo = 0, hi = 0;
    for (int i = 0; i < 8; ++i) {
      if ((K >> i) & 1) {
        lo ^= x << i;
        hi ^= i ? x >> (64 - i) : 0;
      }
    }
    return {lo, hi};
  } else {
    return C::clmul(x, K);
  }
}

// Reduces H * x^128 + L, H = (h_lo, h_hi): folding h_hi * x^192 first leaves a 128-bit
// multiple of x^128 that one more product clears. Two reduction products instead of three,
// same result.
template <class C>
inline B128 reduce_b128(B128 l, B128 h) {
  const B128 t = clmul_const<C, POLY_B128>(h.hi);
  const B128 u = clmul_const<C, POLY_B128>(h.lo ^ t.hi);
  return {l.lo ^ u.lo, l.hi ^ u.hi ^ t.lo};
}

// Unreduced product (L, H) by Karatsuba over the 64-bit halves.
template <class C>
inline void mul_wide(B128 a, B128 b, B128& l, B128& h) {
  const B128 ll = C::clmul(a.lo, b.lo);
  const B128 hh = C::clmul(a.hi, b.hi);
  const B128 mm = C::clmul(a.lo ^ a.hi, b.lo ^ b.hi);
  const uint64_t mid_lo = mm.lo ^ ll.lo ^ hh.lo;
  const uint64_t mid_hi = mm.hi ^ ll.hi ^ hh.hi;
  l = {ll.lo, ll.hi ^ mid_lo};
  h = {hh.lo ^ mid_hi, hh.hi};
}

template <class C>
inline B128 mul_b128(B128 a, B128 b) {
  B128 l, h;
  mul_wide<C>(a, b, l, h);
  return reduce_b128<C>(l, h);
}

template <class C>
inline B128 square_b128(B128 a) {
  return reduce_b128<C>(C::clmul(a.lo, a.lo), C::clmul(a.hi, a.hi));
}

// Product modulo x^64 + x^4 + x^3 + x + 1.
template <class C>
inline uint64_t mul_b64(uint64_t a, uint64_t b) {
  const B128 p = C::clmul(a, b);
  const B128 t = clmul_const<C, 0x1B>(p.hi);
  return p.lo ^ t.lo ^ clmul_const<C, 0x1B>(t.hi).lo;
}

// Product modulo x^32 + x^7 + x^3 + x^2 + 1.
template <class C>
inline uint32_t mul_b32(uint32_t a, uint32_t b) {
  const uint64_t p = C::clmul(a, b).lo;
  const uint64_t t = clmul_const<C, 0x8D>(p >> 32).lo;
  return static_cast<uint32_t>(p ^ t ^ clmul_const<C, 0x8D>(t >> 32).lo);
}

// Four-lane forms over the scalar product, for paths without a wider instruction.
template <class C>
inline void mul4_scalar(B128x4* out, const B128x4* a, const B128x4* b) {
  for (int j = 0; j < 4; ++j) out->lane[j] = mul_b128<C>(a->lane[j], b->lane[j]);
}

template <class C>
inline void mul4_n_scalar(B128x4* out, const B128x4* a, const B128x4* b, size_t n) {
  for (size_t i = 0; i < n; ++i) mul4_scalar<C>(out + i, a + i, b + i);
}

template <class C>
inline void mul_add4_n_scalar(B128x4* acc, const B128x4* a, const B128x4* b, size_t n) {
  for (size_t i = 0; i < n; ++i)
    for (int j = 0; j < 4; ++j) acc[i].lane[j] += mul_b128<C>(a[i].lane[j], b[i].lane[j]);
}

template <class C>
inline void dot4_n_scalar(B128x4* out, const B128x4* a, const B128x4* b, size_t n) {
  for (int j = 0; j < 4; ++j) {
    B128 l, h, sl, sh;
    for (size_t i = 0; i < n; ++i) {
      mul_wide<C>(a[i].lane[j], b[i].lane[j], l, h);
      sl += l;
      sh += h;
    }
    out->lane[j] = reduce_b128<C>(sl, sh);
  }
}

}  // namespace zintra::clmul_detail
