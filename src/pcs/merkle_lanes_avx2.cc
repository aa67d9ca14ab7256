// Final blocks of eight messages at once, one message per 32-bit lane: the one-byte blocks of
// inner nodes, and last blocks of any length.
#include <immintrin.h>

#include "pcs/merkle_lanes_generic.h"

namespace zintra::merkle_lanes {
namespace {

// Register policy for FinalBlockRounds: each operation works on eight separate 32-bit words, so
// lane i carries message i through every round and lanes never mix outside transpose. The rot
// functions rotate right, as BLAKE3 requires.
struct Avx2 {
  using Reg = __m256i;
  static __m256i add(__m256i a, __m256i b) { return _mm256_add_epi32(a, b); }
  static __m256i xor_(__m256i a, __m256i b) { return _mm256_xor_si256(a, b); }
  static __m256i zero() { return _mm256_setzero_si256(); }
  static __m256i splat(uint32_t v) { return _mm256_set1_epi32(static_cast<int>(v)); }
  static __m256i rot16(__m256i x) {
    // The byte shuffle acts within each 128-bit half, hence the repeated pattern. Picking bytes 2,
    // 3, 0, 1 of a little-endian word swaps its halves: 0xAABBCCDD becomes 0xCCDDAABB.
    const __m256i m = _mm256_setr_epi8(2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13, 2, 3,
                                       0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13);
    return _mm256_shuffle_epi8(x, m);
  }
  static __m256i rot8(__m256i x) {
    // Bytes 1, 2, 3, 0 move the lowest byte to the top: 0xAABBCCDD becomes 0xDDAABBCC.
    const __m256i m = _mm256_setr_epi8(1, 2, 3, 0, 5, 6, 7, 4, 9, 10, 11, 8, 13, 14, 15, 12, 1, 2,
                                       3, 0, 5, 6, 7, 4, 9, 10, 11, 8, 13, 14, 15, 12);
    return _mm256_shuffle_epi8(x, m);
  }
  static __m256i rot12(__m256i x) {
    // Twelve bits is not a whole number of bytes, so no byte shuffle can do this; the two shift
    // counts must add up to 32.
    return _mm256_or_si256(_mm256_srli_epi32(x, 12), _mm256_slli_epi32(x, 20));
  }
  static __m256i rot7(__m256i x) {
    return _mm256_or_si256(_mm256_srli_epi32(x, 7), _mm256_slli_epi32(x, 25));
  }
};

// 8 x 8 transpose of 32-bit words (its own inverse).
inline void transpose(__m256i r[8]) {
  // Unpacking stays inside 128-bit halves: t0 holds words 0, 1 and 4, 5 of rows 0 and 1, and u0
  // holds word 0, then word 4, of rows 0 to 3.
  const __m256i t0 = _mm256_unpacklo_epi32(r[0], r[1]), t1 = _mm256_unpackhi_epi32(r[0], r[1]);
  const __m256i t2 = _mm256_unpacklo_epi32(r[2], r[3]), t3 = _mm256_unpackhi_epi32(r[2], r[3]);
  const __m256i t4 = _mm256_unpacklo_epi32(r[4], r[5]), t5 = _mm256_unpackhi_epi32(r[4], r[5]);
  const __m256i t6 = _mm256_unpacklo_epi32(r[6], r[7]), t7 = _mm256_unpackhi_epi32(r[6], r[7]);
  const __m256i u0 = _mm256_unpacklo_epi64(t0, t2), u1 = _mm256_unpackhi_epi64(t0, t2);
  const __m256i u2 = _mm256_unpacklo_epi64(t1, t3), u3 = _mm256_unpackhi_epi64(t1, t3);
  const __m256i u4 = _mm256_unpacklo_epi64(t4, t6), u5 = _mm256_unpackhi_epi64(t4, t6);
  const __m256i u6 = _mm256_unpacklo_epi64(t5, t7), u7 = _mm256_unpackhi_epi64(t5, t7);
  // Selector 0x20 joins the two low halves, giving words 0 to 3 of all eight rows; 0x31 joins the
  // high halves, giving words 4 to 7.
  r[0] = _mm256_permute2x128_si256(u0, u4, 0x20);
  r[1] = _mm256_permute2x128_si256(u1, u5, 0x20);
  r[2] = _mm256_permute2x128_si256(u2, u6, 0x20);
  r[3] = _mm256_permute2x128_si256(u3, u7, 0x20);
  r[4] = _mm256_permute2x128_si256(u0, u4, 0x31);
  r[5] = _mm256_permute2x128_si256(u1, u5, 0x31);
  r[6] = _mm256_permute2x128_si256(u2, u6, 0x31);
  r[7] = _mm256_permute2x128_si256(u3, u7, 0x31);
}

// Reads exactly eight chaining values and eight bytes, and stores no digest until all of them are
// loaded.
void final_blocks8(const Digest* cvs, const uint8_t* last, Digest* out) {
  __m256i v[16];
  for (int i = 0; i < 8; ++i)
    v[i] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(cvs[i].data()));
  transpose(v);
  // Each byte is zero-extended to its own lane and becomes message word 0 there: a last byte of 5
  // gives the word 0x00000005.
  const __m256i m0 = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(last)));
  FinalBlockRounds<Avx2>::finish(v, m0);
  // The output fold leaves the digests in v[0..8), word by word, so only that half is turned back
  // into one digest per register.
  transpose(v);
  for (int i = 0; i < 8; ++i) _mm256_storeu_si256(reinterpret_cast<__m256i*>(out[i].data()), v[i]);
}

void last_blocks8(const Digest* cvs, const uint8_t* blocks, uint32_t block_len, uint8_t flags,
                  Digest* out) {
  __m256i v[16], m[16];
  for (int i = 0; i < 8; ++i) {
    v[i] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(cvs[i].data()));
    // Row i takes words 0 to 7 of message i and row 8 + i words 8 to 15. After the two transposes
    // m[11] holds word 11 of all eight messages. All 64 bytes are read whatever block_len is, so
    // the bytes past it must already be zero.
    m[i] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(blocks + 64 * i));
    m[8 + i] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(blocks + 64 * i + 32));
  }
  transpose(v);
  transpose(m);
  transpose(m + 8);
  FinalBlockRounds<Avx2>::finish_block(v, m, block_len, flags);
  transpose(v);
  for (int i = 0; i < 8; ++i) _mm256_storeu_si256(reinterpret_cast<__m256i*>(out[i].data()), v[i]);
}

}  // namespace

void last_blocks_avx2(const Digest* cvs, const uint8_t* blocks, uint32_t block_len,
                      uint8_t flags, size_t count, Digest* out) {
  size_t i = 0;
  // Full groups of eight go through the vector kernel and the rest through the portable one, so
  // any count works: 19 messages make groups at 0 and 8, and messages 16 to 18 are the tail.
  for (; i + 8 <= count; i += 8) last_blocks8(cvs + i, blocks + 64 * i, block_len, flags, out + i);
  if (i < count)
    last_blocks_portable(cvs + i, blocks + 64 * i, block_len, flags, count - i, out + i);
}

void final_blocks_avx2(const Digest* cvs, const uint8_t* last, size_t count, Digest* out) {
  size_t i = 0;
  // Here last advances one byte per node, not a 64-byte block.
  for (; i + 8 <= count; i += 8) final_blocks8(cvs + i, last + i, out + i);
  if (i < count) final_blocks_portable(cvs + i, last + i, count - i, out + i);
}

}  // namespace zintra::merkle_lanes
