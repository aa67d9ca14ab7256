// FFT butterflies on VPCLMULQDQ: a 256-bit register holds two B128, four B64 or eight B32
// symbols, one instruction forming the same partial product in both 128-bit lanes.
#include <immintrin.h>

#include "pcs/fft_kernel_loops.h"

namespace zintra::fft_detail {
namespace {

#define ZINTRA_INLINE __attribute__((always_inline)) inline

struct R128 {
  using V = __m128i;
  static constexpr size_t kBytes = 16;
  static ZINTRA_INLINE V load(const void* p) { return _mm_loadu_si128(static_cast<const V*>(p)); }
  static ZINTRA_INLINE void store(void* p, V v) { _mm_storeu_si128(static_cast<V*>(p), v); }
  static ZINTRA_INLINE V load_word(const uint32_t* p) {
    return _mm_cvtsi32_si128(static_cast<int>(*p));
  }
  static ZINTRA_INLINE V load_word(const uint64_t* p) {
    return _mm_cvtsi64_si128(static_cast<long long>(*p));
  }
  static ZINTRA_INLINE void store_word(uint32_t* p, V v) {
    *p = static_cast<uint32_t>(_mm_cvtsi128_si32(v));
  }
  static ZINTRA_INLINE void store_word(uint64_t* p, V v) {
    *p = static_cast<uint64_t>(_mm_cvtsi128_si64(v));
  }
  static ZINTRA_INLINE V bxor(V a, V b) { return _mm_xor_si128(a, b); }
  static ZINTRA_INLINE V band(V a, V b) { return _mm_and_si128(a, b); }
  static ZINTRA_INLINE V bor(V a, V b) { return _mm_or_si128(a, b); }
  static ZINTRA_INLINE V clmul_even(V a, V b) { return _mm_clmulepi64_si128(a, b, 0x00); }
  static ZINTRA_INLINE V clmul_odd(V a, V b) { return _mm_clmulepi64_si128(a, b, 0x11); }
  static ZINTRA_INLINE V unpack_lo(V a, V b) { return _mm_unpacklo_epi64(a, b); }
  static ZINTRA_INLINE V unpack_hi(V a, V b) { return _mm_unpackhi_epi64(a, b); }
  static ZINTRA_INLINE V swap_words(V a) { return _mm_shuffle_epi32(a, 0x4E); }
  static ZINTRA_INLINE V words_up(V a) { return _mm_slli_si128(a, 8); }
  static ZINTRA_INLINE V words_down(V a) { return _mm_srli_si128(a, 8); }
  template <int n>
  static ZINTRA_INLINE V shl(V a) {
    return _mm_slli_epi64(a, n);
  }
  template <int n>
  static ZINTRA_INLINE V shr(V a) {
    return _mm_srli_epi64(a, n);
  }
  static ZINTRA_INLINE V broadcast64(uint64_t x) {
    return _mm_set1_epi64x(static_cast<long long>(x));
  }
  static ZINTRA_INLINE V broadcast128(B128 x) {
    return _mm_loadu_si128(reinterpret_cast<const V*>(&x));
  }
};

struct R256 {
  using V = __m256i;
  static constexpr size_t kBytes = 32;
  static ZINTRA_INLINE V load(const void* p) {
    return _mm256_loadu_si256(static_cast<const V*>(p));
  }
  static ZINTRA_INLINE void store(void* p, V v) { _mm256_storeu_si256(static_cast<V*>(p), v); }
  static ZINTRA_INLINE V bxor(V a, V b) { return _mm256_xor_si256(a, b); }
  static ZINTRA_INLINE V band(V a, V b) { return _mm256_and_si256(a, b); }
  static ZINTRA_INLINE V bor(V a, V b) { return _mm256_or_si256(a, b); }
  static ZINTRA_INLINE V clmul_even(V a, V b) { return _mm256_clmulepi64_epi128(a, b, 0x00); }
  static ZINTRA_INLINE V clmul_odd(V a, V b) { return _mm256_clmulepi64_epi128(a, b, 0x11); }
  static ZINTRA_INLINE V unpack_lo(V a, V b) { return _mm256_unpacklo_epi64(a, b); }
  static ZINTRA_INLINE V unpack_hi(V a, V b) { return _mm256_unpackhi_epi64(a, b); }
  static ZINTRA_INLINE V swap_words(V a) { return _mm256_shuffle_epi32(a, 0x4E); }
  static ZINTRA_INLINE V words_up(V a) { return _mm256_bslli_epi128(a, 8); }
  static ZINTRA_INLINE V words_down(V a) { return _mm256_bsrli_epi128(a, 8); }
  template <int n>
  static ZINTRA_INLINE V shl(V a) {
    return _mm256_slli_epi64(a, n);
  }
  template <int n>
  static ZINTRA_INLINE V shr(V a) {
    return _mm256_srli_epi64(a, n);
  }
  static ZINTRA_INLINE V broadcast64(uint64_t x) {
    return _mm256_set1_epi64x(static_cast<long long>(x));
  }
  static ZINTRA_INLINE V broadcast128(B128 x) {
    return _mm256_broadcastsi128_si256(R128::broadcast128(x));
  }
};

using B128One = FftLoops<B128Vec<R128>, NoTail>;

// Layers of B128 with halves of one element: two blocks per step, their lower elements
// gathered into one register and their upper elements into another.
struct B128Pairs : B128One {
  using P = B128Vec<R256>;

  static void layer_fwd(B128* d, size_t len, size_t half, const B128* tw, B128 c) {
    size_t off = 0, b = 0;
    for (; off + 4 <= len; off += 4, b += 2) {
      const __m256i x = R256::load(d + off), y = R256::load(d + off + 2);
      __m256i u = _mm256_permute2x128_si256(x, y, 0x20);
      __m256i v = _mm256_permute2x128_si256(x, y, 0x31);
      u = P::add(u, P::mul(v, P::twiddles(tw + b, c)));
      v = P::add(v, u);
      R256::store(d + off, _mm256_permute2x128_si256(u, v, 0x20));
      R256::store(d + off + 2, _mm256_permute2x128_si256(u, v, 0x31));
    }
    if (off < len) B128One::layer_fwd(d + off, len - off, half, tw + b, c);
  }

  static void layer_inv(B128* d, size_t len, size_t half, const B128* tw, B128 c) {
    size_t off = 0, b = 0;
    for (; off + 4 <= len; off += 4, b += 2) {
      const __m256i x = R256::load(d + off), y = R256::load(d + off + 2);
      __m256i u = _mm256_permute2x128_si256(x, y, 0x20);
      __m256i v = _mm256_permute2x128_si256(x, y, 0x31);
      v = P::add(v, u);
      u = P::add(u, P::mul(v, P::twiddles(tw + b, c)));
      R256::store(d + off, _mm256_permute2x128_si256(u, v, 0x20));
      R256::store(d + off + 2, _mm256_permute2x128_si256(u, v, 0x31));
    }
    if (off < len) B128One::layer_inv(d + off, len - off, half, tw + b, c);
  }
};

using B128Loops = FftLoops<B128Vec<R256>, B128Pairs>;
using B64One = FftLoops<OneSymbol<B64Vec<R128>, R128>, NoTail>;
using B64Loops = FftLoops<B64Vec<R256>, FftLoops<B64Vec<R128>, B64One>>;
using B32One = FftLoops<OneSymbol<B32Vec<R128>, R128>, NoTail>;
using B32Loops = FftLoops<B32Vec<R256>, FftLoops<B32Vec<R128>, B32One>>;

}  // namespace

const FftKernels AVX2_FFT_KERNELS = {ClmulPath::Avx2, field_kernels<B32Loops>(),
                                     field_kernels<B64Loops>(), field_kernels<B128Loops>()};

}  // namespace zintra::fft_detail
