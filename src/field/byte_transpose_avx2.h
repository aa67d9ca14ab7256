// The 16 x 16 byte transpose of each 128-bit half of sixteen AVX2 registers, for files compiled
// for AVX2 (names ending in _avx2) only.
#pragma once

#include <immintrin.h>

namespace zintra {

// Afterwards byte i of half h of x[j] is the former byte j of half h of x[i]. Four rounds of
// interleaving rows i and i + 8.
__attribute__((always_inline)) inline void transpose_bytes_16x16(__m256i x[16]) {
  for (int round = 0; round < 4; ++round) {
    __m256i y[16];
    for (int i = 0; i < 8; ++i) {
      y[2 * i] = _mm256_unpacklo_epi8(x[i], x[i + 8]);
      y[2 * i + 1] = _mm256_unpackhi_epi8(x[i], x[i + 8]);
    }
    for (int i = 0; i < 16; ++i) x[i] = y[i];
  }
}

}  // namespace zintra
