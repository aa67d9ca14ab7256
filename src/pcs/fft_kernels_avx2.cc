// FFT butterflies on VPCLMULQDQ: a 256-bit register holds two B128, four B64 or eight B32
// symbols, one instruction forming the same partial product in both 128-bit lanes.
#include <immintrin.h>

#include "pcs/fft_kernel_loops.h"

namespace zintra::fft_detail {
namespace {

// Plain inline is only a hint. The attribute makes each one-instruction wrapper vanish into the
// kernel loop that uses it, instead of costing a call per register operation.
#define ZINTRA_INLINE __attribute__((always_inline)) inline

// Operations on one 128-bit register, written as static members so that the field arithmetic
// templates can take the register type as a parameter. Here it drives the One loops, which work on
// a single symbol at a time, while R256 drives the main loops. The members shared with R256 must
// keep the same meaning in both, because B128Vec, B64Vec and B32Vec are instantiated over either.
struct R128 {
  using V = __m128i;
  static constexpr size_t kBytes = 16;
  // Loads and stores are the unaligned forms, so symbol arrays need no 16-byte alignment.
  static ZINTRA_INLINE V load(const void* p) { return _mm_loadu_si128(static_cast<const V*>(p)); }
  static ZINTRA_INLINE void store(void* p, V v) { _mm_storeu_si128(static_cast<V*>(p), v); }
  // Bits 32 to 127 of the result are zero, so the symbol sits alone in the low word.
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
  // The immediate picks one 64-bit word from each operand: 0x00 takes both low words, 0x11 both
  // high words. The result is the full 128-bit carry-less product, not yet reduced.
  static ZINTRA_INLINE V clmul_even(V a, V b) { return _mm_clmulepi64_si128(a, b, 0x00); }
  static ZINTRA_INLINE V clmul_odd(V a, V b) { return _mm_clmulepi64_si128(a, b, 0x11); }
  static ZINTRA_INLINE V unpack_lo(V a, V b) { return _mm_unpacklo_epi64(a, b); }
  static ZINTRA_INLINE V unpack_hi(V a, V b) { return _mm_unpackhi_epi64(a, b); }
  // 0x4E selects 32-bit elements 2, 3, 0, 1, which exchanges the two 64-bit words.
  static ZINTRA_INLINE V swap_words(V a) { return _mm_shuffle_epi32(a, 0x4E); }
  static ZINTRA_INLINE V words_up(V a) { return _mm_slli_si128(a, 8); }
  static ZINTRA_INLINE V words_down(V a) { return _mm_srli_si128(a, 8); }
  // The count is a template parameter because it is encoded as an immediate. Each 64-bit word
  // shifts on its own, and bits pushed out of one word do not enter its neighbour.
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

// The 256-bit counterpart of R128. Unpacks, word swaps, byte shifts and products all stay within
// each 128-bit lane, so arithmetic written for one lane runs unchanged on two. Moving symbols
// across lanes takes the permutes used by the Narrow types below.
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
  // Shifts each lane by 8 bytes separately: [a0 a1 a2 a3] becomes [0 a0 0 a2], with nothing
  // carried from the lower lane to the upper.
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

// Halves of one 128-bit lane: the lower lanes of x and y against their upper lanes.
ZINTRA_INLINE void split_lanes(__m256i x, __m256i y, __m256i& u, __m256i& v) {
  // With x = [x0 x1] and y = [y0 y1] in lanes, 0x20 gives u = [x0 y0] and 0x31 gives v = [x1 y1].
  // Applying the same step to u and v restores x and y, which is why merges can reuse it.
  u = _mm256_permute2x128_si256(x, y, 0x20);
  v = _mm256_permute2x128_si256(x, y, 0x31);
}

// Halves of one 64-bit word: even words against odd words.
ZINTRA_INLINE void split_words(__m256i x, __m256i y, __m256i& u, __m256i& v) {
  // On 64-bit words u = [x0 y0 x2 y2] and v = [x1 y1 x3 y3]. The unpacks work per lane, so blocks
  // end up out of order and the twiddles must be permuted to match. This step is its own inverse
  // too.
  u = _mm256_unpacklo_epi64(x, y);
  v = _mm256_unpackhi_epi64(x, y);
}

// Element k of the result is t[ik], chosen from the whole register. A per-lane shuffle could not
// bring a twiddle from the lower lane to the upper one.
ZINTRA_INLINE __m256i spread32(__m256i t, int i0, int i1, int i2, int i3, int i4, int i5, int i6,
                               int i7) {
  return _mm256_permutevar8x32_epi32(t, _mm256_setr_epi32(i0, i1, i2, i3, i4, i5, i6, i7));
}

// Regroups two consecutive registers x and y so that u holds the lower halves of their blocks and
// v the upper halves; merge undoes this after the butterfly. twiddles must return one factor per
// symbol in the order split gives u. H, the half in symbols, goes unused here because with two
// B128 per register only H = 1 is narrower than a register.
struct B128Narrow {
  template <size_t H>
  static void split(__m256i x, __m256i y, __m256i& u, __m256i& v) {
    split_lanes(x, y, u, v);
  }
  template <size_t H>
  static void merge(__m256i u, __m256i v, __m256i& x, __m256i& y) {
    split_lanes(u, v, x, y);
  }
  // Blocks b and b + 1 in x and y.
  template <size_t H>
  static __m256i twiddles(const B128* tw, B128 c) {
    return _mm256_xor_si256(R256::load(tw), R256::broadcast128(c));
  }
};

// Handles halves of 2 and 1 symbols. The eight symbols in x and y form 4 / H blocks, and twiddles
// reads exactly that many entries from tw.
struct B64Narrow {
  template <size_t H>
  static void split(__m256i x, __m256i y, __m256i& u, __m256i& v) {
    if constexpr (H == 2)
      split_lanes(x, y, u, v);
    else
      split_words(x, y, u, v);
  }
  template <size_t H>
  static void merge(__m256i u, __m256i v, __m256i& x, __m256i& y) {
    split<H>(u, v, x, y);
  }
  template <size_t H>
  static __m256i twiddles(const uint64_t* tw, uint64_t c) {
    __m256i t;
    // 0x50 selects words 0, 0, 1, 1, so only the two loaded twiddles are used and the undefined
    // upper lane left by the cast is never read. 0xD8 selects words 0, 2, 1, 3, following the
    // order split_words produces.
    if constexpr (H == 2)  // u = [x0 x1 y0 y1]: blocks b b b+1 b+1
      t = _mm256_permute4x64_epi64(_mm256_castsi128_si256(R128::load(tw)), 0x50);
    else  // u = [x0 y0 x2 y2]: blocks b b+2 b+1 b+3
      t = _mm256_permute4x64_epi64(R256::load(tw), 0xD8);
    // Addition in these fields is XOR, so the layer constant is added to all the twiddles at once.
    return _mm256_xor_si256(t, R256::broadcast64(c));
  }
};

// Handles halves of 4, 2 and 1 symbols. The sixteen symbols in x and y form 8 / H blocks, so
// twiddles reads 2, 4 or 8 entries.
struct B32Narrow {
  template <size_t H>
  static void split(__m256i x, __m256i y, __m256i& u, __m256i& v) {
    if constexpr (H == 4) {
      split_lanes(x, y, u, v);
    } else if constexpr (H == 2) {
      split_words(x, y, u, v);
    } else {
      // The float casts only reinterpret bits; they give access to a shuffle that draws from two
      // registers. In each lane 0x88 takes elements 0 and 2 of x, then of y, and 0xDD takes
      // elements 1 and 3.
      const __m256 fx = _mm256_castsi256_ps(x), fy = _mm256_castsi256_ps(y);
      u = _mm256_castps_si256(_mm256_shuffle_ps(fx, fy, 0x88));
      v = _mm256_castps_si256(_mm256_shuffle_ps(fx, fy, 0xDD));
    }
  }
  template <size_t H>
  static void merge(__m256i u, __m256i v, __m256i& x, __m256i& y) {
    // Unlike the wider splits, the even/odd shuffle is not its own inverse: repeating it would
    // give x0 y0 x1 y1. Interleaving u = [x0 x2 y0 y2 ..] with v = [x1 x3 y1 y3 ..] restores x0 x1
    // x2 x3 in the low lane of x.
    if constexpr (H == 1) {
      x = _mm256_unpacklo_epi32(u, v);
      y = _mm256_unpackhi_epi32(u, v);
    } else {
      split<H>(u, v, x, y);
    }
  }
  template <size_t H>
  static __m256i twiddles(const uint32_t* tw, uint32_t c) {
    // Each load covers just the twiddles of the blocks present, so tw is not read past them. The
    // indices stay inside the loaded part, since the cast leaves the upper lane undefined.
    __m256i t;
    if constexpr (H == 4)  // u = [x0..x3 y0..y3]: blocks b, b+1
      t = spread32(_mm256_castsi128_si256(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(tw))), 0,
                   0, 0, 0, 1, 1, 1, 1);
    else if constexpr (H == 2)  // u = [x0 x1 y0 y1 x4 x5 y4 y5]: blocks b b+2 b+1 b+3
      t = spread32(_mm256_castsi128_si256(R128::load(tw)), 0, 0, 2, 2, 1, 1, 3, 3);
    else  // u = [x0 x2 y0 y2 x4 x6 y4 y6]: blocks b b+1 b+4 b+5 b+2 b+3 b+6 b+7
      t = spread32(R256::load(tw), 0, 1, 4, 5, 2, 3, 6, 7);
    return _mm256_xor_si256(t, _mm256_set1_epi32(static_cast<int>(c)));
  }
};

using B128One = FftLoops<B128Vec<R128>, NoTail>;
using B128Loops = FftLoops<B128Vec<R256>, NarrowLayers<B128Vec<R256>, R256, B128Narrow, B128One>>;
using B64One = FftLoops<OneSymbol<B64Vec<R128>, R128>, NoTail>;
using B64Loops = FftLoops<B64Vec<R256>, NarrowLayers<B64Vec<R256>, R256, B64Narrow, B64One>>;
using B32One = FftLoops<OneSymbol<B32Vec<R128>, R128>, NoTail>;
using B32Loops = FftLoops<B32Vec<R256>, NarrowLayers<B32Vec<R256>, R256, B32Narrow, B32One>>;

}  // namespace

// The initialisers follow the member order of FftKernels: b32, b64, b128. These kernels may run
// only on a CPU with VPCLMULQDQ, which the dispatch table checks before choosing them.
constinit const FftKernels AVX2_FFT_KERNELS = {field_kernels<B32Loops>(), field_kernels<B64Loops>(),
                                               field_kernels<B128Loops>()};

}  // namespace zintra::fft_detail
