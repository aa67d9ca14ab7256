// FFT butterflies on PMULL: a 128-bit register holds one B128, two B64 or four B32
// symbols; PMULL forms the product of the low words, PMULL2 that of the high words.
#include <arm_neon.h>

#include "pcs/fft_kernel_loops.h"

namespace zintra::fft_detail {
namespace {

#define ZINTRA_INLINE __attribute__((always_inline)) inline

// The register operations of the NEON build, under the member names the shared field arithmetic
// expects. One type serves both the full-register loops and the One loops, which use load_word and
// store_word to handle a single symbol.
struct RNeon {
  using V = uint64x2_t;
  static constexpr size_t kBytes = 16;
  static ZINTRA_INLINE V load(const void* p) { return vld1q_u64(static_cast<const uint64_t*>(p)); }
  static ZINTRA_INLINE void store(void* p, V v) { vst1q_u64(static_cast<uint64_t*>(p), v); }
  // The symbol is zero-extended into the low word and the high word is cleared, so nothing stale
  // enters a product.
  static ZINTRA_INLINE V load_word(const uint32_t* p) {
    return vcombine_u64(vcreate_u64(*p), vcreate_u64(0));
  }
  static ZINTRA_INLINE V load_word(const uint64_t* p) {
    return vcombine_u64(vcreate_u64(*p), vcreate_u64(0));
  }
  static ZINTRA_INLINE void store_word(uint32_t* p, V v) {
    *p = static_cast<uint32_t>(vgetq_lane_u64(v, 0));
  }
  static ZINTRA_INLINE void store_word(uint64_t* p, V v) { *p = vgetq_lane_u64(v, 0); }
  static ZINTRA_INLINE V bxor(V a, V b) { return veorq_u64(a, b); }
  static ZINTRA_INLINE V band(V a, V b) { return vandq_u64(a, b); }
  static ZINTRA_INLINE V bor(V a, V b) { return vorrq_u64(a, b); }
  // Both products are full 128-bit carry-less results, still unreduced. The even form multiplies
  // the low words and the odd form the high words.
  static ZINTRA_INLINE V clmul_even(V a, V b) {
    return vreinterpretq_u64_p128(vmull_p64(vgetq_lane_u64(a, 0), vgetq_lane_u64(b, 0)));
  }
  static ZINTRA_INLINE V clmul_odd(V a, V b) {
    return vreinterpretq_u64_p128(
        vmull_high_p64(vreinterpretq_p64_u64(a), vreinterpretq_p64_u64(b)));
  }
  static ZINTRA_INLINE V unpack_lo(V a, V b) { return vzip1q_u64(a, b); }
  static ZINTRA_INLINE V unpack_hi(V a, V b) { return vzip2q_u64(a, b); }
  static ZINTRA_INLINE V swap_words(V a) { return vextq_u64(a, a, 1); }
  // vextq_u64 with index 1 takes the high word of its first operand, then the low word of its
  // second. A zero operand therefore turns it into a whole-word shift: words_up gives [0 a0] and
  // words_down gives [a1 0].
  static ZINTRA_INLINE V words_up(V a) { return vextq_u64(vdupq_n_u64(0), a, 1); }
  static ZINTRA_INLINE V words_down(V a) { return vextq_u64(a, vdupq_n_u64(0), 1); }
  template <int n>
  static ZINTRA_INLINE V shl(V a) {
    return vshlq_n_u64(a, n);
  }
  // The count must be a compile-time constant from 1 to 64, as the immediate form has no right
  // shift by zero.
  template <int n>
  static ZINTRA_INLINE V shr(V a) {
    return vshrq_n_u64(a, n);
  }
  static ZINTRA_INLINE V broadcast64(uint64_t x) { return vdupq_n_u64(x); }
  static ZINTRA_INLINE V broadcast128(B128 x) {
    // The low half goes to lane 0, where clmul_even and unpack_lo look for it.
    return vcombine_u64(vcreate_u64(x.lo), vcreate_u64(x.hi));
  }
};

// Layers whose half is below one register (see NarrowLayers).
struct B64Narrow {
  template <size_t H>  // H = 1: u = [x0 y0], v = [x1 y1]; blocks b, b + 1
  static void split(uint64x2_t x, uint64x2_t y, uint64x2_t& u, uint64x2_t& v) {
    u = vzip1q_u64(x, y);
    v = vzip2q_u64(x, y);
  }
  template <size_t H>
  static void merge(uint64x2_t u, uint64x2_t v, uint64x2_t& x, uint64x2_t& y) {
    // The two zips are their own inverse: u = [x0 y0] and v = [x1 y1] zip back to [x0 x1] and [y0
    // y1].
    split<H>(u, v, x, y);
  }
  template <size_t H>
  static uint64x2_t twiddles(const uint64_t* tw, uint64_t c) {
    // x and y hold one block each, so the two twiddles already stand in the order of u and need no
    // permutation.
    return veorq_u64(vld1q_u64(tw), vdupq_n_u64(c));
  }
};

// Handles halves of 2 and 1 symbols. The eight symbols in x and y form 4 / H blocks: two for H = 2
// and four for H = 1. Any change to the order split produces must be repeated in merge and
// twiddles.
struct B32Narrow {
  template <size_t H>
  static void split(uint64x2_t x, uint64x2_t y, uint64x2_t& u, uint64x2_t& v) {
    if constexpr (H == 2) {  // u = [x0 x1 y0 y1]
      u = vzip1q_u64(x, y);
      v = vzip2q_u64(x, y);
    } else {  // u = [x0 x2 y0 y2]
      // The unzips gather even-indexed symbols into u and odd-indexed ones into v = [x1 x3 y1 y3],
      // pairing neighbours lane by lane.
      const uint32x4_t a = vreinterpretq_u32_u64(x), b = vreinterpretq_u32_u64(y);
      u = vreinterpretq_u64_u32(vuzp1q_u32(a, b));
      v = vreinterpretq_u64_u32(vuzp2q_u32(a, b));
    }
  }
  template <size_t H>
  static void merge(uint64x2_t u, uint64x2_t v, uint64x2_t& x, uint64x2_t& y) {
    if constexpr (H == 2) {
      split<H>(u, v, x, y);
    } else {
      // Unzipping again would yield [x0 y0 x1 y1], so this case needs the opposite operation:
      // zipping u with v returns [x0 x1 x2 x3] and [y0 y1 y2 y3].
      const uint32x4_t a = vreinterpretq_u32_u64(u), b = vreinterpretq_u32_u64(v);
      x = vreinterpretq_u64_u32(vzip1q_u32(a, b));
      y = vreinterpretq_u64_u32(vzip2q_u32(a, b));
    }
  }
  template <size_t H>
  static uint64x2_t twiddles(const uint32_t* tw, uint32_t c) {
    uint32x4_t t;
    if constexpr (H == 2) {  // blocks b b b+1 b+1
      // A 64-bit load reads just the two twiddles this case needs. Each is then doubled, because a
      // block contributes two symbols to u.
      const uint32x2_t pair = vld1_u32(tw);
      t = vcombine_u32(vdup_lane_u32(pair, 0), vdup_lane_u32(pair, 1));
    } else {  // blocks b b+1 b+2 b+3
      t = vld1q_u32(tw);
    }
    // XOR is field addition, so this adds the layer constant to the twiddle in each lane.
    return vreinterpretq_u64_u32(veorq_u32(t, vdupq_n_u32(c)));
  }
};

using B128Loops = FftLoops<B128Vec<RNeon>, NoTail>;
using B64One = FftLoops<OneSymbol<B64Vec<RNeon>, RNeon>, NoTail>;
using B64Loops = FftLoops<B64Vec<RNeon>, NarrowLayers<B64Vec<RNeon>, RNeon, B64Narrow, B64One>>;
using B32One = FftLoops<OneSymbol<B32Vec<RNeon>, RNeon>, NoTail>;
using B32Loops = FftLoops<B32Vec<RNeon>, NarrowLayers<B32Vec<RNeon>, RNeon, B32Narrow, B32One>>;

}  // namespace

// Entries follow the member order of FftKernels. B128 needs no narrow layers, because one symbol
// already fills a register and even the lowest layer pairs whole registers.
constinit const FftKernels NEON_FFT_KERNELS = {field_kernels<B32Loops>(), field_kernels<B64Loops>(),
                                               field_kernels<B128Loops>()};

}  // namespace zintra::fft_detail
