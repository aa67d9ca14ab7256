// AVX2 weighted lifts: 32 rows at a time. Each column's 32 elements are split into byte planes
// (a register per byte of the element, 16 rows in each 128-bit half), every nibble plane
// indexes the 16-entry tables of its position with byte shuffles (one per byte of the image),
// the sums of all the group's columns gather in 16 image-byte planes, and one transpose turns
// them back into rows. The order of the rows inside the planes is the loads' (row_of below).
#include <immintrin.h>

#include "field/byte_transpose_avx2.h"
#include "field/weighted_lift_blocks.h"

namespace zintra::weighted_lift_detail {
namespace {

constexpr size_t ROWS = 32;

inline __m256i load(const uint8_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

// Byte b of row row_of(half, i) sits at byte i of half `half` of planes[b]. Natural order for
// 1, 2 and 4 bytes; 8-byte elements come in groups of eight rows ordered 0 1 4 5 2 3 6 7.
template <int BYTES>
constexpr size_t row_of(size_t half, size_t i) {
  if constexpr (BYTES == 8) {
    constexpr size_t ORDER[8] = {0, 1, 4, 5, 2, 3, 6, 7};
    return 16 * half + 8 * (i / 8) + ORDER[i % 8];
  }
  return 16 * half + i;
}

// qwords q of a (b0 .. b3 of eight rows each) and of b into the byte planes: plane q = (a.q,
// b.q) for rows 0..15 of the half, c and d the same for rows 16..31.
inline void qword_planes(const __m256i (&q)[4], __m256i* planes) {
  const __m256i lo01 = _mm256_unpacklo_epi64(q[0], q[1]);  // b0 | b2, rows 0..15
  const __m256i hi01 = _mm256_unpackhi_epi64(q[0], q[1]);  // b1 | b3
  const __m256i lo23 = _mm256_unpacklo_epi64(q[2], q[3]);  // rows 16..31
  const __m256i hi23 = _mm256_unpackhi_epi64(q[2], q[3]);
  planes[0] = _mm256_permute2x128_si256(lo01, lo23, 0x20);
  planes[1] = _mm256_permute2x128_si256(hi01, hi23, 0x20);
  planes[2] = _mm256_permute2x128_si256(lo01, lo23, 0x31);
  planes[3] = _mm256_permute2x128_si256(hi01, hi23, 0x31);
}

template <int BYTES>
inline void byte_planes(const uint8_t* in, __m256i* planes) {
  if constexpr (BYTES == 1) {
    planes[0] = load(in);
  } else if constexpr (BYTES == 2) {
    // Per half: b0 of eight rows, then b1; the qword permute pairs the halves' b0 and b1.
    const __m256i split = _mm256_setr_epi8(0, 2, 4, 6, 8, 10, 12, 14, 1, 3, 5, 7, 9, 11, 13, 15, 0,
                                           2, 4, 6, 8, 10, 12, 14, 1, 3, 5, 7, 9, 11, 13, 15);
    const __m256i a = _mm256_permute4x64_epi64(_mm256_shuffle_epi8(load(in), split), 0xD8);
    const __m256i b = _mm256_permute4x64_epi64(_mm256_shuffle_epi8(load(in + 32), split), 0xD8);
    planes[0] = _mm256_permute2x128_si256(a, b, 0x20);
    planes[1] = _mm256_permute2x128_si256(a, b, 0x31);
  } else if constexpr (BYTES == 4) {
    // Per half: bytes 0..3 of four rows as dwords; the dword permute makes qword q byte q of
    // the register's eight rows.
    const __m256i split = _mm256_setr_epi8(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15, 0,
                                           4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15);
    const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
    __m256i q[4];
    for (int m = 0; m < 4; ++m)
      q[m] = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(load(in + 32 * m), split), order);
    qword_planes(q, planes);
  } else {
    // Per half: two rows, byte pairs interleaved; word unpacks of two registers make dword d
    // byte d of four rows, and the dword permute qword d byte d of eight (rows 0 1 4 5 2 3 6 7).
    const __m256i pairs = _mm256_setr_epi8(0, 8, 1, 9, 2, 10, 3, 11, 4, 12, 5, 13, 6, 14, 7, 15, 0,
                                           8, 1, 9, 2, 10, 3, 11, 4, 12, 5, 13, 6, 14, 7, 15);
    const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
    __m256i lo[4], hi[4];  // bytes 0..3 and 4..7 of rows 8g .. 8g + 7
    for (int g = 0; g < 4; ++g) {
      const __m256i x = _mm256_shuffle_epi8(load(in + 64 * g), pairs);
      const __m256i y = _mm256_shuffle_epi8(load(in + 64 * g + 32), pairs);
      lo[g] = _mm256_permutevar8x32_epi32(_mm256_unpacklo_epi16(x, y), order);
      hi[g] = _mm256_permutevar8x32_epi32(_mm256_unpackhi_epi16(x, y), order);
    }
    qword_planes(lo, planes);
    qword_planes(hi, planes + 4);
  }
}

// acc[k] ^= byte k of the images of the 32 elements at `in`, k < 16. Constant time: the
// elements only ever select bytes inside registers (byte shuffles), never an address.
template <int BYTES>
inline void add_column(const uint8_t* in, const NibbleRow* tables, __m256i (&acc)[16]) {
  __m256i planes[BYTES];
  byte_planes<BYTES>(in, planes);
  const __m256i low4 = _mm256_set1_epi8(0x0F);
  __m256i nib[2 * BYTES];
  for (int b = 0; b < BYTES; ++b) {
    nib[2 * b] = _mm256_and_si256(planes[b], low4);
    nib[2 * b + 1] = _mm256_and_si256(_mm256_srli_epi16(planes[b], 4), low4);
  }
  // Nibble positions eight at a time, so their indices stay in registers.
  constexpr int STEP = 2 * BYTES < 8 ? 2 * BYTES : 8;
  for (int p0 = 0; p0 < 2 * BYTES; p0 += STEP) {
    for (int k = 0; k < 16; ++k) {
      __m256i a = acc[k];
      for (int p = p0; p < p0 + STEP; ++p) {
        const __m256i t = _mm256_broadcastsi128_si256(
            _mm_load_si128(reinterpret_cast<const __m128i*>(tables[16 * p + k].at)));
        a = _mm256_xor_si256(a, _mm256_shuffle_epi8(t, nib[p]));
      }
      acc[k] = a;
    }
  }
}

// out[r] += the sum of the images of rows r < 32 of the columns' elements at `in`.
template <int BYTES>
inline void add_block(const uint8_t* const* in, const WeightedLift* const* lifts, size_t units,
                      B128* out) {
  __m256i acc[16];
  for (__m256i& a : acc) a = _mm256_setzero_si256();
  for (size_t u = 0; u < units; ++u) add_column<BYTES>(in[u], lifts[u]->nibbles.data(), acc);
  transpose_bytes_16x16(acc);  // acc[i]: the image sums of rows row_of(0, i) and row_of(1, i)
  for (size_t i = 0; i < 16; ++i) {
    for (size_t half = 0; half < 2; ++half) {
      __m128i* o = reinterpret_cast<__m128i*>(out + row_of<BYTES>(half, i));
      const __m128i sum =
          half == 0 ? _mm256_castsi256_si128(acc[i]) : _mm256_extracti128_si256(acc[i], 1);
      _mm_storeu_si128(o, _mm_xor_si128(_mm_loadu_si128(o), sum));
    }
  }
}

template <int BYTES>
void add_avx2(const void* const* columns, const WeightedLift* const* lifts, size_t units, size_t n,
              B128* acc) {
  add_in_blocks<ROWS, BYTES, 32>(columns, lifts, units, n, acc,
                                 [](const uint8_t* const* in, const WeightedLift* const* l,
                                    size_t g, B128* out) { add_block<BYTES>(in, l, g, out); });
}

}  // namespace

constinit const WeightedLiftOps AVX2 = {add_avx2<1>, add_avx2<2>, add_avx2<4>, add_avx2<8>};

}  // namespace zintra::weighted_lift_detail
