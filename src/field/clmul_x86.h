// 128-bit register forms of the B128 product, shared by the x86 instruction-set files
// (clmul_x86.cc, clmul_avx2.cc) and included by no other file.
#pragma once

#include <immintrin.h>

#include <cstddef>

#include "field/b128.h"
#include "field/b128x4.h"

namespace zintra::clmul_detail {

// Unreduced product (L, H) of two (lo, hi) registers, Karatsuba over the halves.
__attribute__((always_inline)) inline void mul_wide_x86(__m128i a, __m128i b, __m128i& l,
                                                        __m128i& h) {
  const __m128i ll = _mm_clmulepi64_si128(a, b, 0x00);
  const __m128i hh = _mm_clmulepi64_si128(a, b, 0x11);
  const __m128i as = _mm_xor_si128(a, _mm_shuffle_epi32(a, 0x4E));
  const __m128i bs = _mm_xor_si128(b, _mm_shuffle_epi32(b, 0x4E));
  const __m128i mid = _mm_xor_si128(_mm_clmulepi64_si128(as, bs, 0x00), _mm_xor_si128(ll, hh));
  l = _mm_xor_si128(ll, _mm_slli_si128(mid, 8));
  h = _mm_xor_si128(hh, _mm_srli_si128(mid, 8));
}

// H * x^128 + L reduced: fold the top word of H, then the remaining 128-bit multiple.
__attribute__((always_inline)) inline __m128i reduce_x86(__m128i l, __m128i h) {
  const __m128i poly = _mm_cvtsi32_si128(0x87);
  const __m128i t = _mm_clmulepi64_si128(h, poly, 0x01);
  const __m128i u = _mm_clmulepi64_si128(_mm_xor_si128(h, _mm_srli_si128(t, 8)), poly, 0x00);
  return _mm_xor_si128(_mm_xor_si128(l, u), _mm_slli_si128(t, 8));
}

__attribute__((always_inline)) inline __m128i mul_x86(__m128i a, __m128i b) {
  __m128i l, h;
  mul_wide_x86(a, b, l, h);
  return reduce_x86(l, h);
}

__attribute__((always_inline)) inline __m128i square_x86(__m128i a) {
  return reduce_x86(_mm_clmulepi64_si128(a, a, 0x00), _mm_clmulepi64_si128(a, a, 0x11));
}

// Scalar kernels of the PCLMULQDQ table, reused by the AVX2 table.
B128 mul_pclmul(B128 a, B128 b);
B128 square_pclmul(B128 a);
B128 clmul64_pclmul(uint64_t a, uint64_t b);
uint32_t mul_b32_pclmul(uint32_t a, uint32_t b);
uint64_t mul_b64_pclmul(uint64_t a, uint64_t b);
void mul4_n_pclmul(B128x4* o, const B128x4* a, const B128x4* b, size_t n);
void mul_add4_n_pclmul(B128x4* o, const B128x4* a, const B128x4* b, size_t n);
void dot4_n_pclmul(B128x4* o, const B128x4* a, const B128x4* b, size_t n);

}  // namespace zintra::clmul_detail
