// AVX2 basis change: 32 values at a time. Their bytes are transposed into 16 byte planes
// (a register per byte position, values 0..15 in the low lane and 16..31 in the high one),
// every nibble plane indexes its 16-entry contribution tables with a byte shuffle, and the 16
// image byte planes are transposed back.
#include <immintrin.h>

#include <cstring>

#include "core/wiping.h"
#include "field/basis_batch.h"
#include "field/byte_transpose_avx2.h"

namespace zintra::basis_batch_detail {
namespace {

// Values src[0..31] to their images in dst[0..31].
inline void convert32(const uint8_t* src, uint8_t* dst, const CanonicalNibbleTables& t) {
  __m256i x[16];
  for (int i = 0; i < 16; ++i)
    x[i] = _mm256_inserti128_si256(
        _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 16 * i))),
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 16 * (16 + i))), 1);
  transpose_bytes_16x16(x);  // x[b]: byte b of every value
  const __m256i low4 = _mm256_set1_epi8(0x0F);
  __m256i nibbles[32];
  for (int b = 0; b < 16; ++b) {
    nibbles[2 * b] = _mm256_and_si256(x[b], low4);
    nibbles[2 * b + 1] = _mm256_and_si256(_mm256_srli_epi16(x[b], 4), low4);
  }
  for (int k = 0; k < 16; ++k) {
    __m256i acc0 = _mm256_setzero_si256(), acc1 = _mm256_setzero_si256();
    for (int p = 0; p < 32; p += 2) {
      const __m256i t0 =
          _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(t.at[p][k])));
      const __m256i t1 = _mm256_broadcastsi128_si256(
          _mm_load_si128(reinterpret_cast<const __m128i*>(t.at[p + 1][k])));
      acc0 = _mm256_xor_si256(acc0, _mm256_shuffle_epi8(t0, nibbles[p]));
      acc1 = _mm256_xor_si256(acc1, _mm256_shuffle_epi8(t1, nibbles[p + 1]));
    }
    x[k] = _mm256_xor_si256(acc0, acc1);  // byte k of every image
  }
  transpose_bytes_16x16(x);
  for (int i = 0; i < 16; ++i) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 16 * i), _mm256_castsi256_si128(x[i]));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 16 * (16 + i)),
                     _mm256_extracti128_si256(x[i], 1));
  }
}

}  // namespace

void convert_avx2(const B128* in, B128* out, size_t n) {
  static_assert(sizeof(B128) == 16);
  const CanonicalNibbleTables& t = canonical_nibble_tables();
  size_t i = 0;
  for (; i + 32 <= n; i += 32)
    convert32(reinterpret_cast<const uint8_t*>(in + i), reinterpret_cast<uint8_t*>(out + i), t);
  if (i < n) {
    // The last values through zeroed scratch; the scratch held field values and is cleared.
    alignas(32) uint8_t buf[2][32 * 16] = {};
    std::memcpy(buf[0], in + i, (n - i) * sizeof(B128));
    convert32(buf[0], buf[1], t);
    std::memcpy(out + i, buf[1], (n - i) * sizeof(B128));
    wipe_before_release(buf, sizeof buf);
  }
}

}  // namespace zintra::basis_batch_detail
