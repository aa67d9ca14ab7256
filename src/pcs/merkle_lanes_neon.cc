// Final blocks of four messages at once, one message per 32-bit lane: the one-byte blocks of
// inner nodes, and last blocks of any length.
#include <arm_neon.h>

#include "pcs/merkle_lanes_generic.h"

namespace zintra::merkle_lanes {
namespace {

// Register policy for FinalBlockRounds with four 32-bit lanes, one message in each. The rot
// functions rotate right.
struct Neon {
  using Reg = uint32x4_t;
  static uint32x4_t add(uint32x4_t a, uint32x4_t b) { return vaddq_u32(a, b); }
  static uint32x4_t xor_(uint32x4_t a, uint32x4_t b) { return veorq_u32(a, b); }
  static uint32x4_t zero() { return vdupq_n_u32(0); }
  static uint32x4_t splat(uint32_t v) { return vdupq_n_u32(v); }
  static uint32x4_t rot16(uint32x4_t x) {
    // Reversing the 16-bit halves inside each 32-bit word is a rotation by 16.
    return vreinterpretq_u32_u16(vrev32q_u16(vreinterpretq_u16_u32(x)));
  }
  // The shift-right-and-insert keeps the top 12 bits of its first operand, which are the low 12
  // bits of x moved up by 20, and fills the other 20 bits with x >> 12. The rotations by 8 and 7
  // work the same way.
  static uint32x4_t rot12(uint32x4_t x) { return vsriq_n_u32(vshlq_n_u32(x, 20), x, 12); }
  static uint32x4_t rot8(uint32x4_t x) { return vsriq_n_u32(vshlq_n_u32(x, 24), x, 8); }
  static uint32x4_t rot7(uint32x4_t x) { return vsriq_n_u32(vshlq_n_u32(x, 25), x, 7); }
};

// 4 x 4 transpose of 32-bit words (its own inverse).
inline void transpose(uint32x4_t& r0, uint32x4_t& r1, uint32x4_t& r2, uint32x4_t& r3) {
  // Here a.val[0] holds words 0 and 2 of rows 0 and 1 in alternation, a.val[1] words 1 and 3.
  // Joining low halves then yields columns 0 and 1, joining high halves columns 2 and 3.
  const uint32x4x2_t a = vtrnq_u32(r0, r1);
  const uint32x4x2_t b = vtrnq_u32(r2, r3);
  r0 = vcombine_u32(vget_low_u32(a.val[0]), vget_low_u32(b.val[0]));
  r1 = vcombine_u32(vget_low_u32(a.val[1]), vget_low_u32(b.val[1]));
  r2 = vcombine_u32(vget_high_u32(a.val[0]), vget_high_u32(b.val[0]));
  r3 = vcombine_u32(vget_high_u32(a.val[1]), vget_high_u32(b.val[1]));
}

void final_blocks4(const Digest* cvs, const uint8_t* last, Digest* out) {
  // Lane i's chaining value is words 0-3 and 4-7 of cvs[i]; v[w] collects word w of each.
  uint32x4_t v[16];
  for (int i = 0; i < 4; ++i) {
    // A Digest is a byte array with no word alignment, so it is loaded as bytes and reinterpreted.
    v[i] = vreinterpretq_u32_u8(vld1q_u8(cvs[i].data()));
    v[4 + i] = vreinterpretq_u32_u8(vld1q_u8(cvs[i].data() + 16));
  }
  // A digest spans two registers here, so words 0 to 3 and words 4 to 7 are transposed separately.
  transpose(v[0], v[1], v[2], v[3]);
  transpose(v[4], v[5], v[6], v[7]);
  // Widening through an array reads exactly four bytes of last and leaves the upper 24 bits of
  // each message word zero.
  const uint32_t bytes[4] = {last[0], last[1], last[2], last[3]};
  FinalBlockRounds<Neon>::finish(v, vld1q_u32(bytes));
  transpose(v[0], v[1], v[2], v[3]);
  transpose(v[4], v[5], v[6], v[7]);
  for (int i = 0; i < 4; ++i) {
    vst1q_u8(out[i].data(), vreinterpretq_u8_u32(v[i]));
    vst1q_u8(out[i].data() + 16, vreinterpretq_u8_u32(v[4 + i]));
  }
}

// Whole 64-byte blocks are loaded and block_len only enters the state, so the bytes past block_len
// must already be zero.
void last_blocks4(const Digest* cvs, const uint8_t* blocks, uint32_t block_len, uint8_t flags,
                  Digest* out) {
  uint32x4_t v[16], m[16];
  for (int i = 0; i < 4; ++i) {
    v[i] = vreinterpretq_u32_u8(vld1q_u8(cvs[i].data()));
    v[4 + i] = vreinterpretq_u32_u8(vld1q_u8(cvs[i].data() + 16));
    // m[4 q + i] holds words 4q .. 4q + 3 of lane i until the transposes.
    for (int q = 0; q < 4; ++q)
      m[4 * q + i] = vreinterpretq_u32_u8(vld1q_u8(blocks + 64 * i + 16 * q));
  }
  transpose(v[0], v[1], v[2], v[3]);
  transpose(v[4], v[5], v[6], v[7]);
  // Each group of four registers becomes four message words: m[14] starts as words 12 to 15 of
  // lane 2, read from byte 64 * 2 + 48 = 176, and ends as word 14 of all four lanes.
  for (int q = 0; q < 4; ++q) transpose(m[4 * q], m[4 * q + 1], m[4 * q + 2], m[4 * q + 3]);
  FinalBlockRounds<Neon>::finish_block(v, m, block_len, flags);
  transpose(v[0], v[1], v[2], v[3]);
  transpose(v[4], v[5], v[6], v[7]);
  for (int i = 0; i < 4; ++i) {
    vst1q_u8(out[i].data(), vreinterpretq_u8_u32(v[i]));
    vst1q_u8(out[i].data() + 16, vreinterpretq_u8_u32(v[4 + i]));
  }
}

}  // namespace

void last_blocks_neon(const Digest* cvs, const uint8_t* blocks, uint32_t block_len,
                      uint8_t flags, size_t count, Digest* out) {
  size_t i = 0;
  // Ten messages make groups at 0 and 4 and leave messages 8 and 9 to the portable kernel, which
  // takes the same block_len and flags.
  for (; i + 4 <= count; i += 4) last_blocks4(cvs + i, blocks + 64 * i, block_len, flags, out + i);
  if (i < count)
    last_blocks_portable(cvs + i, blocks + 64 * i, block_len, flags, count - i, out + i);
}

void final_blocks_neon(const Digest* cvs, const uint8_t* last, size_t count, Digest* out) {
  size_t i = 0;
  // The cursor i counts nodes, and each node has one chaining value, one byte and one digest, so
  // all three pointers advance by i.
  for (; i + 4 <= count; i += 4) final_blocks4(cvs + i, last + i, out + i);
  if (i < count) final_blocks_portable(cvs + i, last + i, count - i, out + i);
}

}  // namespace zintra::merkle_lanes
