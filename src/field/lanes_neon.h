// Four-lane products written inline for files compiled for NEON with PMULL (names ending in
// _neon): one 128-bit register per B128 lane. Included only by such files.
#pragma once

#include <arm_neon.h>

#include <cstddef>

#include "field/b128x4.h"

namespace zintra::lanes_neon {

#define ZINTRA_LANES_INLINE __attribute__((always_inline)) inline

ZINTRA_LANES_INLINE poly128_t pmull_lo(uint64x2_t a, uint64x2_t b) {
  return vmull_p64(vgetq_lane_u64(a, 0), vgetq_lane_u64(b, 0));
}
ZINTRA_LANES_INLINE uint64x2_t u(poly128_t p) { return vreinterpretq_u64_p128(p); }

// Unreduced product (L, H), Karatsuba over the halves, in vector registers.
ZINTRA_LANES_INLINE void mul_wide(uint64x2_t a, uint64x2_t b, uint64x2_t& l, uint64x2_t& h) {
  const uint64x2_t ll = u(pmull_lo(a, b));
  const uint64x2_t hh = u(vmull_high_p64(vreinterpretq_p64_u64(a), vreinterpretq_p64_u64(b)));
  const uint64x2_t as = veorq_u64(a, vextq_u64(a, a, 1));
  const uint64x2_t bs = veorq_u64(b, vextq_u64(b, b, 1));
  const uint64x2_t mid = veorq_u64(u(pmull_lo(as, bs)), veorq_u64(ll, hh));
  const uint64x2_t zero = vdupq_n_u64(0);
  l = veorq_u64(ll, vextq_u64(zero, mid, 1));  // mid shifted up by one word
  h = veorq_u64(hh, vextq_u64(mid, zero, 1));  // mid shifted down by one word
}

// H * x^128 + L reduced: fold the top word of H, then the remaining 128-bit multiple.
ZINTRA_LANES_INLINE uint64x2_t reduce(uint64x2_t l, uint64x2_t h) {
  const uint64x2_t t = u(vmull_p64(vgetq_lane_u64(h, 1), 0x87));
  const uint64x2_t u2 = u(vmull_p64(vgetq_lane_u64(h, 0) ^ vgetq_lane_u64(t, 1), 0x87));
  const uint64x2_t zero = vdupq_n_u64(0);
  return veorq_u64(veorq_u64(l, u2), vextq_u64(zero, t, 1));
}

ZINTRA_LANES_INLINE uint64x2_t mul2(uint64x2_t a, uint64x2_t b) {
  uint64x2_t l, h;
  mul_wide(a, b, l, h);
  return reduce(l, h);
}

// Lane j of a row.
ZINTRA_LANES_INLINE uint64x2_t ld(const B128x4* p, int j) {
  return vld1q_u64(reinterpret_cast<const uint64_t*>(p) + 2 * j);
}
ZINTRA_LANES_INLINE void st(B128x4* p, int j, uint64x2_t v) {
  vst1q_u64(reinterpret_cast<uint64_t*>(p) + 2 * j, v);
}

// Lane-wise a * b.
ZINTRA_LANES_INLINE B128x4 mul4(const B128x4& a, const B128x4& b) {
  B128x4 r;
  for (int j = 0; j < 4; ++j) st(&r, j, mul2(ld(&a, j), ld(&b, j)));
  return r;
}

// Lane-wise sum of products, reduced once at the end.
struct DotAcc {
  uint64x2_t l[4] = {vdupq_n_u64(0), vdupq_n_u64(0), vdupq_n_u64(0), vdupq_n_u64(0)};
  uint64x2_t h[4] = {vdupq_n_u64(0), vdupq_n_u64(0), vdupq_n_u64(0), vdupq_n_u64(0)};
  ZINTRA_LANES_INLINE void add(const B128x4& a, const B128x4& b) {
    for (int j = 0; j < 4; ++j) {
      uint64x2_t pl, ph;
      mul_wide(ld(&a, j), ld(&b, j), pl, ph);
      l[j] = veorq_u64(l[j], pl);
      h[j] = veorq_u64(h[j], ph);
    }
  }
  ZINTRA_LANES_INLINE B128x4 sum() const {
    B128x4 r;
    for (int j = 0; j < 4; ++j) st(&r, j, reduce(l[j], h[j]));
    return r;
  }
};

#undef ZINTRA_LANES_INLINE

}  // namespace zintra::lanes_neon
