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

namespace fft_detail {
namespace {

constexpr IsaTable<FftKernels> TABLES[] = {
    {IsaPath::Portable, runs_anywhere, &SCALAR_FFT_KERNELS},
#if defined(__x86_64__)
    {IsaPath::Avx2, [](const CpuFeatures& f) { return f.pclmul && f.vpclmul; }, &AVX2_FFT_KERNELS},
#endif
#if defined(__aarch64__)
    {IsaPath::Neon, [](const CpuFeatures& f) { return f.neon && f.pmull; }, &NEON_FFT_KERNELS},
#endif
};

// Bootstrap entry ENTRY of the field table FIELD.
template <auto FIELD, auto ENTRY>
struct FirstUse;
template <class T, FftFieldKernels<T> FftKernels::*FIELD, class... A,
          void (*FftFieldKernels<T>::*ENTRY)(A...)>
struct FirstUse<FIELD, ENTRY> {
  static void call(A... a) { ((fft_dispatch.install().*FIELD).*ENTRY)(a...); }
};

template <class T, FftFieldKernels<T> FftKernels::*FIELD>
constexpr FftFieldKernels<T> bootstrap_field() {
  using K = FftFieldKernels<T>;
  return {FirstUse<FIELD, &K::butterfly_fwd>::call, FirstUse<FIELD, &K::butterfly_inv>::call,
          FirstUse<FIELD, &K::layer_fwd>::call,     FirstUse<FIELD, &K::layer_inv>::call,
          FirstUse<FIELD, &K::quad_fwd>::call,      FirstUse<FIELD, &K::quad_inv>::call,
          FirstUse<FIELD, &K::layer2_fwd>::call,    FirstUse<FIELD, &K::layer2_inv>::call};
}

constinit const FftKernels BOOTSTRAP = {bootstrap_field<B32, &FftKernels::b32>(),
                                        bootstrap_field<B64, &FftKernels::b64>(),
                                        bootstrap_field<B128, &FftKernels::b128>()};

}  // namespace
}  // namespace fft_detail

constinit IsaDispatch<FftKernels> fft_dispatch{"fft", fft_detail::TABLES, &fft_detail::BOOTSTRAP};

}  // namespace zintra
