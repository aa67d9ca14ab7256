// NEON kernels: PMULL for 64 x 64 carry-less products and its 8 x 8 byte-lane form.
#include <arm_neon.h>

#include "field/clmul_generic.h"
#include "field/clmul_isa.h"
#include "field/lanes_neon.h"

namespace zintra::clmul_detail {
namespace {

using namespace lanes_neon;
// Before the generic forms of the same names, and beside the scalar loads below.
using lanes_neon::ld;
using lanes_neon::mul_wide;
using lanes_neon::reduce;
using lanes_neon::st;

struct NeonClmul {
  static constexpr bool shift_constants = false;
  static B128 clmul(uint64_t a, uint64_t b) {
    const uint64x2_t p = vreinterpretq_u64_p128(vmull_p64(a, b));
    return {vgetq_lane_u64(p, 0), vgetq_lane_u64(p, 1)};
  }
};

// Puts lo in lane 0 and hi in lane 1, the order mul_wide and reduce rely on.
inline uint64x2_t ld(B128 v) { return vcombine_u64(vcreate_u64(v.lo), vcreate_u64(v.hi)); }
inline B128 st(uint64x2_t v) { return {vgetq_lane_u64(v, 0), vgetq_lane_u64(v, 1)}; }
B128 mul(B128 a, B128 b) { return st(mul2(ld(a), ld(b))); }
B128 square(B128 a) {
  const uint64x2_t v = ld(a);
  // In characteristic 2 the two cross terms of a square cancel, so lo * lo and hi * hi already
  // form the unreduced halves. For example, (x + 1)^2 = x^2 + 1, or 3 squared is 5.
  return st(reduce(u(pmull_lo(v, v)),
                   u(vmull_high_p64(vreinterpretq_p64_u64(v), vreinterpretq_p64_u64(v)))));
}
B128 clmul64(uint64_t a, uint64_t b) { return NeonClmul::clmul(a, b); }
uint32_t mul32(uint32_t a, uint32_t b) { return mul_b32<NeonClmul>(a, b); }
uint64_t mul64(uint64_t a, uint64_t b) { return mul_b64<NeonClmul>(a, b); }

// A product of two bytes has at most 15 bits, so no 16-bit lane overflows. Lanes 0 to 7 fill
// out[0..7] and lanes 8 to 15 fill out[8..15].
void clmul8x16(const uint8_t* a, const uint8_t* b, uint16_t* out) {
  const poly8x16_t va = vreinterpretq_p8_u8(vld1q_u8(a));
  const poly8x16_t vb = vreinterpretq_p8_u8(vld1q_u8(b));
  vst1q_u16(out, vreinterpretq_u16_p16(vmull_p8(vget_low_p8(va), vget_low_p8(vb))));
  vst1q_u16(out + 8, vreinterpretq_u16_p16(vmull_high_p8(va, vb)));
}

void mul4_n_neon(B128x4* o, const B128x4* a, const B128x4* b, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    uint64x2_t r[4];
    // All four lanes are read before the row is stored, so o may be the same array as a or b.
    for (int j = 0; j < 4; ++j) r[j] = mul2(ld(a + i, j), ld(b + i, j));
    for (int j = 0; j < 4; ++j) st(o + i, j, r[j]);
  }
}

void mul4_neon(B128x4* o, const B128x4* a, const B128x4* b) { mul4_n_neon(o, a, b, 1); }

void mul_add4_n_neon(B128x4* o, const B128x4* a, const B128x4* b, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    uint64x2_t r[4];
    for (int j = 0; j < 4; ++j) {
      uint64x2_t l, h;
      mul_wide(ld(a + i, j), ld(b + i, j), l, h);
      // Reduction is linear and the old value of o is already below x^128, so it can join the low
      // half first and share the one reduction.
      r[j] = reduce(veorq_u64(l, ld(o + i, j)), h);
    }
    for (int j = 0; j < 4; ++j) st(o + i, j, r[j]);
  }
}

// Sums the unreduced halves and reduces once per lane, whatever n is. The result overwrites the
// single row o, and n = 0 gives zero.
void dot4_n_neon(B128x4* o, const B128x4* a, const B128x4* b, size_t n) {
  uint64x2_t sl[4], sh[4];
  for (int j = 0; j < 4; ++j) sl[j] = sh[j] = vdupq_n_u64(0);
  for (size_t i = 0; i < n; ++i) {
    for (int j = 0; j < 4; ++j) {
      uint64x2_t l, h;
      mul_wide(ld(a + i, j), ld(b + i, j), l, h);
      sl[j] = veorq_u64(sl[j], l);
      sh[j] = veorq_u64(sh[j], h);
    }
  }
  for (int j = 0; j < 4; ++j) st(o, j, reduce(sl[j], sh[j]));
}

}  // namespace

// The entries are positional, so their order must follow the members of ClmulOps.
constinit const ClmulOps NEON_OPS = {
    mul,   square,    clmul64,     clmul8x16,       mul32,
    mul64, mul4_neon, mul4_n_neon, mul_add4_n_neon, dot4_n_neon,
};

}  // namespace zintra::clmul_detail
