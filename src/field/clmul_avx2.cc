// VPCLMULQDQ kernels: a 256-bit register holds two B128 lanes, so one instruction forms
// the same partial product of two lanes. Scalar kernels come from the PCLMULQDQ file.
#include <immintrin.h>

#include "field/clmul_isa.h"
#include "field/clmul_x86.h"
#include "field/lanes_avx2.h"

namespace zintra::clmul_detail {
namespace {

using namespace lanes_avx2;

// Each pass loads both halves of a and b and forms both products before the first store, so o may
// be the same array as a or b.
void mul4_n_avx2(B128x4* o, const B128x4* a, const B128x4* b, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    const __m256i r0 = mul2(ld(a + i, 0), ld(b + i, 0));
    const __m256i r1 = mul2(ld(a + i, 1), ld(b + i, 1));
    st(o + i, 0, r0);
    st(o + i, 1, r1);
  }
}

void mul4_avx2(B128x4* o, const B128x4* a, const B128x4* b) { mul4_n_avx2(o, a, b, 1); }

// The old accumulator is below x^128, so it joins the low half of the unreduced product and passes
// through the one reduction, giving o + a * b.
void mul_add4_n_avx2(B128x4* o, const B128x4* a, const B128x4* b, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    __m256i l0, h0, l1, h1;
    mul_wide2(ld(a + i, 0), ld(b + i, 0), l0, h0);
    mul_wide2(ld(a + i, 1), ld(b + i, 1), l1, h1);
    const __m256i r0 = reduce2(_mm256_xor_si256(l0, ld(o + i, 0)), h0);
    const __m256i r1 = reduce2(_mm256_xor_si256(l1, ld(o + i, 1)), h1);
    st(o + i, 0, r0);
    st(o + i, 1, r1);
  }
}

// Sums unreduced products and reduces once per register at the end, whatever n is. Reduction is
// linear and XOR never carries, so the sums cannot overflow; n = 0 stores zero.
void dot4_n_avx2(B128x4* o, const B128x4* a, const B128x4* b, size_t n) {
  __m256i sl0 = _mm256_setzero_si256(), sh0 = sl0, sl1 = sl0, sh1 = sl0;
  for (size_t i = 0; i < n; ++i) {
    __m256i l, h;
    mul_wide2(ld(a + i, 0), ld(b + i, 0), l, h);
    sl0 = _mm256_xor_si256(sl0, l);
    sh0 = _mm256_xor_si256(sh0, h);
    mul_wide2(ld(a + i, 1), ld(b + i, 1), l, h);
    sl1 = _mm256_xor_si256(sl1, l);
    sh1 = _mm256_xor_si256(sh1, h);
  }
  st(o, 0, reduce2(sl0, sh0));
  st(o, 1, reduce2(sl1, sh1));
}

}  // namespace

// Entries are positional and must follow the field order of ClmulOps. mul4_n, mul_add4_n and
// dot4_n share one signature, so swapping them would still compile.
constinit const ClmulOps AVX2_OPS = {
    mul_pclmul,     square_pclmul, clmul64_pclmul, clmul8x16_portable, mul_b32_pclmul,
    mul_b64_pclmul, mul4_avx2,     mul4_n_avx2,    mul_add4_n_avx2,    dot4_n_avx2,
};

}  // namespace zintra::clmul_detail
