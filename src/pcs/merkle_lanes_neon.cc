// Final one-byte blocks of four inner nodes at once, one node per 32-bit lane.
#include <arm_neon.h>

#include "pcs/merkle_lanes.h"

namespace zintra::merkle_lanes {
namespace {

inline uint32x4_t rot16(uint32x4_t x) {
  return vreinterpretq_u32_u16(vrev32q_u16(vreinterpretq_u16_u32(x)));
}
inline uint32x4_t rot12(uint32x4_t x) { return vsriq_n_u32(vshlq_n_u32(x, 20), x, 12); }
inline uint32x4_t rot8(uint32x4_t x) { return vsriq_n_u32(vshlq_n_u32(x, 24), x, 8); }
inline uint32x4_t rot7(uint32x4_t x) { return vsriq_n_u32(vshlq_n_u32(x, 25), x, 7); }

inline void g(uint32x4_t& a, uint32x4_t& b, uint32x4_t& c, uint32x4_t& d, uint32x4_t mx,
              uint32x4_t my) {
  a = vaddq_u32(vaddq_u32(a, b), mx);
  d = rot16(veorq_u32(d, a));
  c = vaddq_u32(c, d);
  b = rot12(veorq_u32(b, c));
  a = vaddq_u32(vaddq_u32(a, b), my);
  d = rot8(veorq_u32(d, a));
  c = vaddq_u32(c, d);
  b = rot7(veorq_u32(b, c));
}

// Only message word 0 (the node's last byte) is non-zero in a final block.
template <int R>
inline void round(uint32x4_t v[16], uint32x4_t m0) {
  const uint32x4_t z = vdupq_n_u32(0);
  auto m = [&](int p) { return SCHEDULE.word[R][p] == 0 ? m0 : z; };
  g(v[0], v[4], v[8], v[12], m(0), m(1));
  g(v[1], v[5], v[9], v[13], m(2), m(3));
  g(v[2], v[6], v[10], v[14], m(4), m(5));
  g(v[3], v[7], v[11], v[15], m(6), m(7));
  g(v[0], v[5], v[10], v[15], m(8), m(9));
  g(v[1], v[6], v[11], v[12], m(10), m(11));
  g(v[2], v[7], v[8], v[13], m(12), m(13));
  g(v[3], v[4], v[9], v[14], m(14), m(15));
}

// 4 x 4 transpose of 32-bit words (its own inverse).
inline void transpose(uint32x4_t& r0, uint32x4_t& r1, uint32x4_t& r2, uint32x4_t& r3) {
  const uint32x4x2_t a = vtrnq_u32(r0, r1);
  const uint32x4x2_t b = vtrnq_u32(r2, r3);
  r0 = vcombine_u32(vget_low_u32(a.val[0]), vget_low_u32(b.val[0]));
  r1 = vcombine_u32(vget_low_u32(a.val[1]), vget_low_u32(b.val[1]));
  r2 = vcombine_u32(vget_high_u32(a.val[0]), vget_high_u32(b.val[0]));
  r3 = vcombine_u32(vget_high_u32(a.val[1]), vget_high_u32(b.val[1]));
}

void final_blocks4(const Digest* cvs, const uint8_t* last, Digest* out) {
  uint32x4_t v[16];
  // Lane i's chaining value is words 0-3 and 4-7 of cvs[i]; v[w] collects word w of each.
  uint32x4_t lo[4], hi[4];
  for (int i = 0; i < 4; ++i) {
    lo[i] = vreinterpretq_u32_u8(vld1q_u8(cvs[i].data()));
    hi[i] = vreinterpretq_u32_u8(vld1q_u8(cvs[i].data() + 16));
  }
  transpose(lo[0], lo[1], lo[2], lo[3]);
  transpose(hi[0], hi[1], hi[2], hi[3]);
  for (int i = 0; i < 4; ++i) {
    v[i] = lo[i];
    v[4 + i] = hi[i];
    v[8 + i] = vdupq_n_u32(BLAKE3_IV[i]);
  }
  v[12] = vdupq_n_u32(0);  // counter low
  v[13] = vdupq_n_u32(0);  // counter high
  v[14] = vdupq_n_u32(1);  // block length
  v[15] = vdupq_n_u32(FLAG_CHUNK_END | FLAG_ROOT);
  const uint32_t bytes[4] = {last[0], last[1], last[2], last[3]};
  const uint32x4_t m0 = vld1q_u32(bytes);
  round<0>(v, m0);
  round<1>(v, m0);
  round<2>(v, m0);
  round<3>(v, m0);
  round<4>(v, m0);
  round<5>(v, m0);
  round<6>(v, m0);
  for (int i = 0; i < 8; ++i) v[i] = veorq_u32(v[i], v[i + 8]);
  transpose(v[0], v[1], v[2], v[3]);
  transpose(v[4], v[5], v[6], v[7]);
  for (int i = 0; i < 4; ++i) {
    vst1q_u8(out[i].data(), vreinterpretq_u8_u32(v[i]));
    vst1q_u8(out[i].data() + 16, vreinterpretq_u8_u32(v[4 + i]));
  }
}

}  // namespace

void final_blocks_neon(const Digest* cvs, const uint8_t* last, size_t count, Digest* out) {
  size_t i = 0;
  for (; i + 4 <= count; i += 4) final_blocks4(cvs + i, last + i, out + i);
  if (i < count) final_blocks_portable(cvs + i, last + i, count - i, out + i);
}

}  // namespace zintra::merkle_lanes
