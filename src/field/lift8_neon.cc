// NEON lifts: a two-register table lookup serves the low nibbles of eight elements (lanes
// 0..7, first table) and their high nibbles (lanes 8..15, second table) at once.
#include <arm_neon.h>

#include "field/lift8.h"

namespace zintra::lift8_detail {
namespace {

// Sixteen 8-byte rows with byte e of row k in acc[k]: element e is bytes acc[0][e] ..
// acc[15][e], stored in the pair layout.
inline void transpose_out(const uint8x8_t (&acc)[16], B128* out) {
  uint16x8_t t[8];
  for (int j = 0; j < 8; ++j) {
    const uint8x8x2_t z = vzip_u8(acc[2 * j], acc[2 * j + 1]);
    t[j] = vreinterpretq_u16_u8(vcombine_u8(z.val[0], z.val[1]));
  }
  uint32x4_t lo[4], hi[4];
  for (int g = 0; g < 4; ++g) {
    lo[g] = vreinterpretq_u32_u16(vzip1q_u16(t[2 * g], t[2 * g + 1]));
    hi[g] = vreinterpretq_u32_u16(vzip2q_u16(t[2 * g], t[2 * g + 1]));
  }
  const uint64x2_t q[4] = {vreinterpretq_u64_u32(vzip1q_u32(lo[0], lo[1])),
                           vreinterpretq_u64_u32(vzip2q_u32(lo[0], lo[1])),
                           vreinterpretq_u64_u32(vzip1q_u32(hi[0], hi[1])),
                           vreinterpretq_u64_u32(vzip2q_u32(hi[0], hi[1]))};
  const uint64x2_t r[4] = {vreinterpretq_u64_u32(vzip1q_u32(lo[2], lo[3])),
                           vreinterpretq_u64_u32(vzip2q_u32(lo[2], lo[3])),
                           vreinterpretq_u64_u32(vzip1q_u32(hi[2], hi[3])),
                           vreinterpretq_u64_u32(vzip2q_u32(hi[2], hi[3]))};
  // q[i], r[i] hold elements 2i and 2i + 1.
  for (int i = 0; i < 4; ++i) {
    vst1q_u64(reinterpret_cast<uint64_t*>(out + i), vzip1q_u64(q[i], r[i]));
    vst1q_u64(reinterpret_cast<uint64_t*>(out + 4 + i), vzip2q_u64(q[i], r[i]));
  }
}

template <int BYTES>
void lift8(const void* elements, B128* out) {
  const uint8_t(*tables)[16][32] = nibble_tables_of<BYTES>();
  const uint8_t* in = static_cast<const uint8_t*>(elements);
  uint8x16_t idx[BYTES];
  for (int b = 0; b < BYTES; ++b) {
    uint8_t plane[8];
    for (int e = 0; e < 8; ++e) plane[e] = in[e * BYTES + b];
    const uint8x8_t x = vld1_u8(plane);
    idx[b] = vcombine_u8(vand_u8(x, vdup_n_u8(0x0F)), vadd_u8(vshr_n_u8(x, 4), vdup_n_u8(16)));
  }
  uint8x8_t acc[16];
  for (int k = 0; k < 16; ++k) {
    uint8x16_t a = vdupq_n_u8(0);
    for (int b = 0; b < BYTES; ++b) {
      const uint8x16x2_t t = {{vld1q_u8(tables[b][k]), vld1q_u8(tables[b][k] + 16)}};
      a = veorq_u8(a, vqtbl2q_u8(t, idx[b]));
    }
    acc[k] = veor_u8(vget_low_u8(a), vget_high_u8(a));
  }
  transpose_out(acc, out);
}

}  // namespace

constinit const Lift8Ops NEON = {lift8<1>, lift8<2>, lift8<4>, lift8<8>};

}  // namespace zintra::lift8_detail
