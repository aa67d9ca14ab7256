// Serial and parallel layer drivers shared by the B128 transforms and the code-field
// transforms. A buffer holds 2^log_cells cells of `lanes` symbols each; every lane is
// transformed on its own with the same twiddles, so a layer of half 2^t cells is a layer of
// half 2^t * lanes symbols. The parallel drivers apply exactly the butterflies of the serial
// loops with the same twiddles, so their output is identical for any number of workers.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/abort.h"
#include "core/parallel.h"
#include "pcs/fft_kernels.h"
#include "pcs/subspace_table.h"

namespace zintra::fft_detail {

// The ten lowest layers run inside chunks of 1,024 cells (16 KiB of B128), one task per
// chunk; upper layers are split into chunk pairs so the top layer spreads over all workers.
inline constexpr uint32_t FFT_CHUNK_LOG = 10;
inline constexpr size_t FFT_CHUNK_CELLS = size_t{1} << FFT_CHUNK_LOG;

// One transform call: buffer shape, twiddle table and per-layer constants (null: all 0).
template <class T>
struct FftJob {
  const FftFieldKernels<T>& kernels;
  T* data;
  uint32_t log_cells;
  size_t lanes;
  const T* twiddles;
  const T* consts;

  size_t len() const { return (size_t{1} << log_cells) * lanes; }
  size_t half(uint32_t t) const { return (size_t{1} << t) * lanes; }
  T layer_const(uint32_t t) const { return consts ? consts[t] : T{}; }
};

template <class T>
void fft_serial_forward(const FftJob<T>& job) {
  for (uint32_t t = job.log_cells; t-- > 0;)
    job.kernels.layer_fwd(job.data, job.len(), job.half(t), job.twiddles, job.layer_const(t));
}

template <class T>
void fft_serial_inverse(const FftJob<T>& job) {
  for (uint32_t t = 0; t < job.log_cells; ++t)
    job.kernels.layer_inv(job.data, job.len(), job.half(t), job.twiddles, job.layer_const(t));
}

// One upper layer t >= 10 as one fork-join pass over chunk pairs: pair p of block b
// butterflies chunk p of the block's lower half with chunk p of its upper half.
template <class T>
void fft_block_layer(const FftJob<T>& job, uint32_t t, bool inverse) {
  const uint32_t pairs_log = t - FFT_CHUNK_LOG;
  const size_t blocks = size_t{1} << (job.log_cells - t - 1);
  const size_t chunk = FFT_CHUNK_CELLS * job.lanes;
  const size_t half = job.half(t);
  const T c = job.layer_const(t);
  const auto butterfly = inverse ? job.kernels.butterfly_inv : job.kernels.butterfly_fwd;
  parallel_for(0, blocks << pairs_log, 1, [&](size_t lo, size_t hi) {
    for (size_t i = lo; i < hi; ++i) {
      const size_t b = i >> pairs_log;
      const size_t p = i & ((size_t{1} << pairs_log) - 1);
      T* u = job.data + b * 2 * half + p * chunk;
      butterfly(u, u + half, chunk, symbol_add(job.twiddles[b], c));
    }
  });
}

// Layers 9..0 (or 0..9 for the inverse) inside each 1,024-cell chunk; chunk ch holds
// 512 >> t blocks of layer t, the first of them block ch * (512 >> t) of the whole buffer.
template <class T>
void fft_bottom_layers(const FftJob<T>& job, bool inverse) {
  const size_t chunk = FFT_CHUNK_CELLS * job.lanes;
  parallel_for(0, size_t{1} << (job.log_cells - FFT_CHUNK_LOG), 1, [&](size_t lo, size_t hi) {
    for (size_t ch = lo; ch < hi; ++ch) {
      T* d = job.data + ch * chunk;
      for (uint32_t i = 0; i < FFT_CHUNK_LOG; ++i) {
        const uint32_t t = inverse ? i : FFT_CHUNK_LOG - 1 - i;
        const T* tw = job.twiddles + ch * ((FFT_CHUNK_CELLS / 2) >> t);
        const auto layer = inverse ? job.kernels.layer_inv : job.kernels.layer_fwd;
        layer(d, chunk, job.half(t), tw, job.layer_const(t));
      }
    }
  });
}

template <class T>
void fft_parallel_forward(const FftJob<T>& job) {
  check(job.log_cells >= FFT_CHUNK_LOG, "parallel FFT needs at least 1024 cells");
  run_in_pool([&] {
    for (uint32_t t = job.log_cells; t-- > FFT_CHUNK_LOG;) fft_block_layer(job, t, false);
    fft_bottom_layers(job, false);
  });
}

template <class T>
void fft_parallel_inverse(const FftJob<T>& job) {
  check(job.log_cells >= FFT_CHUNK_LOG, "parallel FFT needs at least 1024 cells");
  run_in_pool([&] {
    fft_bottom_layers(job, true);
    for (uint32_t t = FFT_CHUNK_LOG; t < job.log_cells; ++t) fft_block_layer(job, t, true);
  });
}

}  // namespace zintra::fft_detail
