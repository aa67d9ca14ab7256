// Four-lane products written inline for files compiled for AVX2 + VPCLMULQDQ (names ending in
// _avx2): a 256-bit register holds two B128 lanes, so one instruction forms the same partial
// product of two lanes. Included only by such files.
#pragma once

#include <immintrin.h>

#include <cstddef>

#include "field/b128x4.h"

namespace zintra::lanes_avx2 {

#define ZINTRA_LANES_INLINE __attribute__((always_inline)) inline

// Unreduced lane-wise products (L, H) of two-lane registers, Karatsuba over the halves.
ZINTRA_LANES_INLINE void mul_wide2(__m256i a, __m256i b, __m256i& l, __m256i& h) {
  const __m256i ll = _mm256_clmulepi64_epi128(a, b, 0x00);
  const __m256i hh = _mm256_clmulepi64_epi128(a, b, 0x11);
  const __m256i as = _mm256_xor_si256(a, _mm256_shuffle_epi32(a, 0x4E));
  const __m256i bs = _mm256_xor_si256(b, _mm256_shuffle_epi32(b, 0x4E));
  const __m256i mid =
      _mm256_xor_si256(_mm256_clmulepi64_epi128(as, bs, 0x00), _mm256_xor_si256(ll, hh));
  l = _mm256_xor_si256(ll, _mm256_bslli_epi128(mid, 8));
  h = _mm256_xor_si256(hh, _mm256_bsrli_epi128(mid, 8));
}

// Lane-wise H * x^128 + L reduced: fold the top word of H, then the remaining 128-bit multiple.
ZINTRA_LANES_INLINE __m256i reduce2(__m256i l, __m256i h) {
  const __m256i poly = _mm256_set1_epi64x(0x87);
  const __m256i t = _mm256_clmulepi64_epi128(h, poly, 0x01);
  const __m256i u =
      _mm256_clmulepi64_epi128(_mm256_xor_si256(h, _mm256_bsrli_epi128(t, 8)), poly, 0x00);
  return _mm256_xor_si256(_mm256_xor_si256(l, u), _mm256_bslli_epi128(t, 8));
}

ZINTRA_LANES_INLINE __m256i mul2(__m256i a, __m256i b) {
  __m256i l, h;
  mul_wide2(a, b, l, h);
  return reduce2(l, h);
}

// Half 0 (lanes 0, 1) or half 1 (lanes 2, 3) of a row.
ZINTRA_LANES_INLINE __m256i ld(const B128x4* p, int half) {
  return _mm256_load_si256(reinterpret_cast<const __m256i*>(p) + half);
}
ZINTRA_LANES_INLINE void st(B128x4* p, int half, __m256i v) {
  _mm256_store_si256(reinterpret_cast<__m256i*>(p) + half, v);
}

// Lane-wise a * b.
ZINTRA_LANES_INLINE B128x4 mul4(const B128x4& a, const B128x4& b) {
  B128x4 r;
  st(&r, 0, mul2(ld(&a, 0), ld(&b, 0)));
  st(&r, 1, mul2(ld(&a, 1), ld(&b, 1)));
  return r;
}

// Lane-wise sum of products, reduced once at the end.
struct DotAcc {
  __m256i l0 = _mm256_setzero_si256(), h0 = l0, l1 = l0, h1 = l0;
  ZINTRA_LANES_INLINE void add(const B128x4& a, const B128x4& b) {
    __m256i l, h;
    mul_wide2(ld(&a, 0), ld(&b, 0), l, h);
    l0 = _mm256_xor_si256(l0, l);
    h0 = _mm256_xor_si256(h0, h);
    mul_wide2(ld(&a, 1), ld(&b, 1), l, h);
    l1 = _mm256_xor_si256(l1, l);
    h1 = _mm256_xor_si256(h1, h);
  }
  ZINTRA_LANES_INLINE B128x4 sum() const {
    B128x4 r;
    st(&r, 0, reduce2(l0, h0));
    st(&r, 1, reduce2(l1, h1));
    return r;
  }
};

#undef ZINTRA_LANES_INLINE

}  // namespace zintra::lanes_avx2
