// NEON weighted lifts: 16 rows at a time. Each column's 16 elements are split into byte planes
// by the de-interleaving loads, every nibble plane indexes the 16-entry tables of its position
// with table lookups (one per byte of the image), the sums of all the group's columns gather in
// 16 image-byte planes, and one transpose turns them back into rows.
#include <arm_neon.h>

#include "field/weighted_lift_blocks.h"

namespace zintra::weighted_lift_detail {
namespace {

constexpr size_t ROWS = 16;

// Transposes the 16 x 16 byte matrix: afterwards byte i of x[j] is the former byte j of x[i].
// Four rounds of interleaving rows i and i + 8.
inline void transpose(uint8x16_t x[16]) {
  for (int round = 0; round < 4; ++round) {
    uint8x16_t y[16];
    for (int i = 0; i < 8; ++i) {
      y[2 * i] = vzip1q_u8(x[i], x[i + 8]);
      y[2 * i + 1] = vzip2q_u8(x[i], x[i + 8]);
    }
    for (int i = 0; i < 16; ++i) x[i] = y[i];
  }
}

// planes[b]: byte b of the 16 elements at `in`, in row order.
template <int BYTES>
inline void byte_planes(const uint8_t* in, uint8x16_t* planes) {
  if constexpr (BYTES == 1) {
    planes[0] = vld1q_u8(in);
  } else if constexpr (BYTES == 2) {
    const uint8x16x2_t v = vld2q_u8(in);
    planes[0] = v.val[0];
    planes[1] = v.val[1];
  } else if constexpr (BYTES == 4) {
    const uint8x16x4_t v = vld4q_u8(in);
    for (int b = 0; b < 4; ++b) planes[b] = v.val[b];
  } else {
    // Each load takes eight rows with bytes b and b + 4 interleaved in val[b].
    const uint8x16x4_t a = vld4q_u8(in);
    const uint8x16x4_t c = vld4q_u8(in + 64);
    for (int b = 0; b < 4; ++b) {
      planes[b] = vuzp1q_u8(a.val[b], c.val[b]);
      planes[b + 4] = vuzp2q_u8(a.val[b], c.val[b]);
    }
  }
}

// acc[k] ^= byte k of the images of the 16 elements at `in`, k < 16. Constant time: the
// elements only ever select bytes inside registers (table lookups), never an address.
template <int BYTES>
inline void add_column(const uint8_t* in, const NibbleRow* tables, uint8x16_t (&acc)[16]) {
  uint8x16_t planes[BYTES];
  byte_planes<BYTES>(in, planes);
  uint8x16_t nib[2 * BYTES];
  for (int b = 0; b < BYTES; ++b) {
    nib[2 * b] = vandq_u8(planes[b], vdupq_n_u8(0x0F));
    nib[2 * b + 1] = vshrq_n_u8(planes[b], 4);
  }
  for (int k = 0; k < 16; ++k) {
    uint8x16_t a = acc[k];
    for (int p = 0; p < 2 * BYTES; ++p)
      a = veorq_u8(a, vqtbl1q_u8(vld1q_u8(tables[16 * p + k].at), nib[p]));
    acc[k] = a;
  }
}

// out[r] += the sum of the images of rows r < 16 of the columns' elements at `in`.
template <int BYTES>
inline void add_block(const uint8_t* const* in, const WeightedLift* const* lifts, size_t units,
                      B128* out) {
  uint8x16_t acc[16];
  for (uint8x16_t& a : acc) a = vdupq_n_u8(0);
  for (size_t u = 0; u < units; ++u) add_column<BYTES>(in[u], lifts[u]->nibbles.data(), acc);
  transpose(acc);  // acc[r]: the image sum of row r
  for (size_t r = 0; r < ROWS; ++r) {
    uint8_t* o = reinterpret_cast<uint8_t*>(out + r);
    vst1q_u8(o, veorq_u8(vld1q_u8(o), acc[r]));
  }
}

template <int BYTES>
void add_neon(const void* const* columns, const WeightedLift* const* lifts, size_t units, size_t n,
              B128* acc) {
  add_in_blocks<ROWS, BYTES, 16>(columns, lifts, units, n, acc,
                                 [](const uint8_t* const* in, const WeightedLift* const* l,
                                    size_t g, B128* out) { add_block<BYTES>(in, l, g, out); });
}

}  // namespace

constinit const WeightedLiftOps NEON = {add_neon<1>, add_neon<2>, add_neon<4>, add_neon<8>};

}  // namespace zintra::weighted_lift_detail
