// AVX2 lifts: a 256-bit byte shuffle looks up the low nibbles of eight elements in one half
// and their high nibbles in the other, each half with its own 16-entry register table.
#include <immintrin.h>

#include "field/lift8.h"

namespace zintra::lift8_detail {
namespace {

// Byte planes: plane b holds byte b of elements 0..7; register i holds planes 2i (bytes 0..7)
// and 2i + 1 (bytes 8..15).
template <int BYTES>
inline void byte_planes(const uint8_t* in, __m128i* planes) {
  if constexpr (BYTES == 1) {
    planes[0] = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(in));
  } else if constexpr (BYTES == 2) {
    const __m128i split = _mm_setr_epi8(0, 2, 4, 6, 8, 10, 12, 14, 1, 3, 5, 7, 9, 11, 13, 15);
    planes[0] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in)), split);
  } else if constexpr (BYTES == 4) {
    const __m128i split = _mm_setr_epi8(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15);
    const __m128i a =
        _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in)), split);
    const __m128i b =
        _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 16)), split);
    planes[0] = _mm_unpacklo_epi32(a, b);
    planes[1] = _mm_unpackhi_epi32(a, b);
  } else {
    const __m128i pairs = _mm_setr_epi8(0, 8, 1, 9, 2, 10, 3, 11, 4, 12, 5, 13, 6, 14, 7, 15);
    __m128i x[4];
    for (int i = 0; i < 4; ++i)
      x[i] =
          _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 16 * i)), pairs);
    const __m128i lo01 = _mm_unpacklo_epi16(x[0], x[1]), hi01 = _mm_unpackhi_epi16(x[0], x[1]);
    const __m128i lo23 = _mm_unpacklo_epi16(x[2], x[3]), hi23 = _mm_unpackhi_epi16(x[2], x[3]);
    planes[0] = _mm_unpacklo_epi32(lo01, lo23);
    planes[1] = _mm_unpackhi_epi32(lo01, lo23);
    planes[2] = _mm_unpacklo_epi32(hi01, hi23);
    planes[3] = _mm_unpackhi_epi32(hi01, hi23);
  }
}

// Sixteen rows with byte e of row k in acc[k] (lanes 0..7): element e is bytes acc[0][e] ..
// acc[15][e], stored in the pair layout.
inline void transpose_out(const __m128i (&acc)[16], B128* out) {
  __m128i t[8];
  for (int j = 0; j < 8; ++j) t[j] = _mm_unpacklo_epi8(acc[2 * j], acc[2 * j + 1]);
  __m128i lo[4], hi[4];  // lo: elements 0..3, hi: 4..7, bytes 4g .. 4g + 3 each
  for (int g = 0; g < 4; ++g) {
    lo[g] = _mm_unpacklo_epi16(t[2 * g], t[2 * g + 1]);
    hi[g] = _mm_unpackhi_epi16(t[2 * g], t[2 * g + 1]);
  }
  const __m128i q[4] = {_mm_unpacklo_epi32(lo[0], lo[1]), _mm_unpackhi_epi32(lo[0], lo[1]),
                        _mm_unpacklo_epi32(hi[0], hi[1]), _mm_unpackhi_epi32(hi[0], hi[1])};
  const __m128i r[4] = {_mm_unpacklo_epi32(lo[2], lo[3]), _mm_unpackhi_epi32(lo[2], lo[3]),
                        _mm_unpacklo_epi32(hi[2], hi[3]), _mm_unpackhi_epi32(hi[2], hi[3])};
  // q[i], r[i] hold elements 2i and 2i + 1.
  for (int i = 0; i < 4; ++i) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_unpacklo_epi64(q[i], r[i]));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4 + i), _mm_unpackhi_epi64(q[i], r[i]));
  }
}

template <int BYTES>
void lift8(const void* elements, B128* out) {
  const uint8_t(*tables)[16][32] = nibble_tables_of<BYTES>();
  constexpr int REGS = BYTES == 1 ? 1 : BYTES / 2;
  __m128i planes[REGS];
  byte_planes<BYTES>(static_cast<const uint8_t*>(elements), planes);
  const __m128i low4 = _mm_set1_epi8(0x0F);
  // idx[b]: low nibbles of plane b in the low half, high nibbles in the high half (lanes 0..7;
  // lanes 8..15 carry the next plane and are not used).
  __m256i idx[BYTES];
  for (int b = 0; b < BYTES; ++b) {
    __m128i p = planes[b / 2];
    if (b & 1) p = _mm_srli_si128(p, 8);
    idx[b] = _mm256_set_m128i(_mm_and_si128(_mm_srli_epi16(p, 4), low4), _mm_and_si128(p, low4));
  }
  __m128i acc[16];
  for (int k = 0; k < 16; ++k) {
    __m256i a = _mm256_setzero_si256();
    for (int b = 0; b < BYTES; ++b) {
      const __m256i t = _mm256_load_si256(reinterpret_cast<const __m256i*>(tables[b][k]));
      a = _mm256_xor_si256(a, _mm256_shuffle_epi8(t, idx[b]));
    }
    acc[k] = _mm_xor_si128(_mm256_castsi256_si128(a), _mm256_extracti128_si256(a, 1));
  }
  transpose_out(acc, out);
}

}  // namespace

constinit const Lift8Ops AVX2 = {lift8<1>, lift8<2>, lift8<4>, lift8<8>};

}  // namespace zintra::lift8_detail
