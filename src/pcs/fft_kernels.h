// Butterfly kernels of the additive FFTs, one table per instruction set: the scalar kernels
// (one symbol at a time through the clmul layer's products, on whichever path it runs) and
// vector kernels on VPCLMULQDQ or PMULL.
#pragma once

#include <cstddef>

#include "core/isa_dispatch.h"
#include "field/b128.h"
#include "field/clmul.h"
#include "field/subfield.h"

namespace zintra {

// Kernels over one code field T (B32, B64 or B128). A forward butterfly with twiddle w is
// u <- u + w*v, v <- v + u; the inverse butterfly is v <- v + u, u <- u + w*v.
template <class T>
struct FftFieldKernels {
  // Butterflies of u[j], v[j] for j < n with one twiddle.
  void (*butterfly_fwd)(T* u, T* v, size_t n, T w);
  void (*butterfly_inv)(T* u, T* v, size_t n, T w);
  // One layer over data[0, len): block b is data[2*half*b, 2*half*(b + 1)), its lower
  // half paired with its upper half under twiddle tw[b] + c. len is a multiple of 2*half.
  void (*layer_fwd)(T* data, size_t len, size_t half, const T* tw, T c);
  void (*layer_inv)(T* data, size_t len, size_t half, const T* tw, T c);
  // Two layers at once on four runs of n symbols at p + i * stride: the upper layer pairs
  // runs 0, 2 and 1, 3 under w_hi, the lower layer runs 0, 1 under w_lo0 and 2, 3 under
  // w_lo1 (the inverse undoes the lower layer first).
  void (*quad_fwd)(T* p, size_t stride, size_t n, T w_hi, T w_lo0, T w_lo1);
  void (*quad_inv)(T* p, size_t stride, size_t n, T w_hi, T w_lo0, T w_lo1);
  // The layers of halves 2q and q at once: block i of 4q symbols takes tw_hi[i] + c_hi and
  // its two halves tw_lo[2i] + c_lo and tw_lo[2i + 1] + c_lo.
  void (*layer2_fwd)(T* data, size_t len, size_t q, const T* tw_hi, T c_hi, const T* tw_lo, T c_lo);
  void (*layer2_inv)(T* data, size_t len, size_t q, const T* tw_hi, T c_hi, const T* tw_lo, T c_lo);
};

struct FftKernels {
  FftFieldKernels<B32> b32;
  FftFieldKernels<B64> b64;
  FftFieldKernels<B128> b128;
};

// Paths Portable (the scalar kernels), Avx2 and Neon.
extern IsaDispatch<FftKernels> fft_dispatch;

// The kernels in use.
inline const FftKernels& fft_kernels() { return fft_dispatch.ops(); }

namespace fft_detail {
extern const FftKernels SCALAR_FFT_KERNELS;
#if defined(__x86_64__)
extern const FftKernels AVX2_FFT_KERNELS;
#endif
#if defined(__aarch64__)
extern const FftKernels NEON_FFT_KERNELS;
#endif
}  // namespace fft_detail

}  // namespace zintra
