// PCLMULQDQ kernels: one 64 x 64 carry-less product per instruction, 128-bit registers.
#include "field/clmul_x86.h"

#include <immintrin.h>

#include "field/clmul_generic.h"
#include "field/clmul_isa.h"

namespace zintra::clmul_detail {
namespace {

struct PclmulClmul {
  static constexpr bool shift_constants = false;
  static B128 clmul(uint64_t a, uint64_t b) {
    // Selector 0x00 multiplies the low words, the only ones the moves fill. The product has degree
    // at most 126, so it fits the two returned words.
    const __m128i p = _mm_clmulepi64_si128(_mm_cvtsi64_si128(static_cast<long long>(a)),
                                           _mm_cvtsi64_si128(static_cast<long long>(b)), 0x00);
    return {static_cast<uint64_t>(_mm_cvtsi128_si64(p)),
            static_cast<uint64_t>(_mm_extract_epi64(p, 1))};
  }
};

// Two register moves and an unpack: building the register through memory would stall on
// store forwarding.
inline __m128i load(B128 v) {
  return _mm_unpacklo_epi64(_mm_cvtsi64_si128(static_cast<long long>(v.lo)),
                            _mm_cvtsi64_si128(static_cast<long long>(v.hi)));
}
// The inverse of load: the low word goes to lo and the high word to hi.
inline B128 store(__m128i v) {
  return {static_cast<uint64_t>(_mm_cvtsi128_si64(v)),
          static_cast<uint64_t>(_mm_extract_epi64(v, 1))};
}

void mul4_(B128x4* o, const B128x4* a, const B128x4* b) { mul4_n_pclmul(o, a, b, 1); }
uint32_t mul32(uint32_t a, uint32_t b) { return mul_b32<PclmulClmul>(a, b); }
uint64_t mul64(uint64_t a, uint64_t b) { return mul_b64<PclmulClmul>(a, b); }

}  // namespace

B128 mul_pclmul(B128 a, B128 b) { return store(mul_x86(load(a), load(b))); }
B128 square_pclmul(B128 a) { return store(square_x86(load(a))); }
B128 clmul64_pclmul(uint64_t a, uint64_t b) { return PclmulClmul::clmul(a, b); }
// mul32 and mul64 have internal linkage, so these two wrappers give them names that other files
// can link against.
uint32_t mul_b32_pclmul(uint32_t a, uint32_t b) { return mul32(a, b); }
uint64_t mul_b64_pclmul(uint64_t a, uint64_t b) { return mul64(a, b); }

void mul4_n_pclmul(B128x4* o, const B128x4* a, const B128x4* b, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    // A row is treated as four consecutive registers, lane j at byte 16 * j. The loads and stores
    // are the aligned forms, so each row must start on a 16-byte boundary.
    const __m128i* pa = reinterpret_cast<const __m128i*>(a + i);
    const __m128i* pb = reinterpret_cast<const __m128i*>(b + i);
    __m128i* po = reinterpret_cast<__m128i*>(o + i);
    __m128i r[4];
    // The results wait in r until the whole row has been read, which lets o be the same array as a
    // or b.
    for (int j = 0; j < 4; ++j) r[j] = mul_x86(_mm_load_si128(pa + j), _mm_load_si128(pb + j));
    for (int j = 0; j < 4; ++j) _mm_store_si128(po + j, r[j]);
  }
}

// Adds a * b to o lane by lane, so o is an input too and must hold reduced values on entry.
void mul_add4_n_pclmul(B128x4* o, const B128x4* a, const B128x4* b, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    const __m128i* pa = reinterpret_cast<const __m128i*>(a + i);
    const __m128i* pb = reinterpret_cast<const __m128i*>(b + i);
    __m128i* po = reinterpret_cast<__m128i*>(o + i);
    __m128i r[4];
    for (int j = 0; j < 4; ++j) {
      __m128i l, h;
      mul_wide_x86(_mm_load_si128(pa + j), _mm_load_si128(pb + j), l, h);
      // The old lane is XORed into the low half before reducing. That equals reducing the product
      // first and adding afterwards, because a value below x^128 reduces to itself.
      r[j] = reduce_x86(_mm_xor_si128(l, _mm_load_si128(po + j)), h);
    }
    for (int j = 0; j < 4; ++j) _mm_store_si128(po + j, r[j]);
  }
}

// Keeps the low and high halves of the sum apart in sl and sh. XOR never carries, so they cannot
// overflow for any n, and each lane needs just one reduction.
void dot4_n_pclmul(B128x4* o, const B128x4* a, const B128x4* b, size_t n) {
  __m128i sl[4], sh[4];
  for (int j = 0; j < 4; ++j) sl[j] = sh[j] = _mm_setzero_si128();
  for (size_t i = 0; i < n; ++i) {
    const __m128i* pa = reinterpret_cast<const __m128i*>(a + i);
    const __m128i* pb = reinterpret_cast<const __m128i*>(b + i);
    for (int j = 0; j < 4; ++j) {
      __m128i l, h;
      mul_wide_x86(_mm_load_si128(pa + j), _mm_load_si128(pb + j), l, h);
      sl[j] = _mm_xor_si128(sl[j], l);
      sh[j] = _mm_xor_si128(sh[j], h);
    }
  }
  __m128i* po = reinterpret_cast<__m128i*>(o);
  // o receives one row, not n, and its former content is replaced. With n = 0 the sums are still
  // zero, so the row becomes zero.
  for (int j = 0; j < 4; ++j) _mm_store_si128(po + j, reduce_x86(sl[j], sh[j]));
}

// Positional like the other tables: a kernel must stay in the slot of its ClmulOps member.
constinit const ClmulOps PCLMUL_OPS = {
    mul_pclmul, square_pclmul, clmul64_pclmul, clmul8x16_portable, mul32,
    mul64,      mul4_,         mul4_n_pclmul,  mul_add4_n_pclmul,  dot4_n_pclmul,
};

}  // namespace zintra::clmul_detail
