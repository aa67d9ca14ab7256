// The scalar FFT kernels (one symbol at a time through the dispatched field products)
// and the choice of kernel table.
#include "pcs/fft_kernels.h"

#include "pcs/fft_kernel_loops.h"

namespace zintra {
namespace fft_detail {
namespace {

// Scalar policy over a product function of the clmul layer.
template <class T, T (*Mul)(T, T)>
struct ScalarPolicy {
  using Elem = T;
  using Vec = T;
  using Tw = T;
  static constexpr size_t W = 1;
  static T twiddle(T w) { return w; }
  static T load(const T* p) { return *p; }
  static void store(T* p, T v) { *p = v; }
  static T add(T a, T b) { return symbol_add(a, b); }
  static T mul(T v, T w) { return Mul(v, w); }
};

// Products through the clmul layer, on whichever of its paths is in use.
B128 dispatched_mul_b128(B128 a, B128 b) { return clmul_ops().mul(a, b); }
uint64_t dispatched_mul_b64(uint64_t a, uint64_t b) { return clmul_ops().mul_b64(a, b); }
uint32_t dispatched_mul_b32(uint32_t a, uint32_t b) { return clmul_ops().mul_b32(a, b); }

using B128Loops = FftLoops<ScalarPolicy<B128, dispatched_mul_b128>, NoTail>;
using B64Loops = FftLoops<ScalarPolicy<uint64_t, dispatched_mul_b64>, NoTail>;
using B32Loops = FftLoops<ScalarPolicy<uint32_t, dispatched_mul_b32>, NoTail>;

}  // namespace

constinit const FftKernels SCALAR_FFT_KERNELS = {
    field_kernels<B32Loops>(), field_kernels<B64Loops>(), field_kernels<B128Loops>()};

}  // namespace fft_detail

const FftKernels& fft_kernels() {
  switch (active_clmul_path()) {
#if defined(__x86_64__)
    case ClmulPath::Avx2:
      return fft_detail::AVX2_FFT_KERNELS;
#endif
#if defined(__aarch64__)
    case ClmulPath::Neon:
      return fft_detail::NEON_FFT_KERNELS;
#endif
    default:
      return fft_detail::SCALAR_FFT_KERNELS;
  }
}

}  // namespace zintra
