// Serial and parallel layer drivers shared by the B128 transforms and the code-field
// transforms. A buffer holds 2^log_cells cells of `lanes` symbols each; every lane is
// transformed on its own with the same twiddles, so a layer of half 2^t cells is a layer of
// half 2^t * lanes symbols. The parallel drivers apply exactly the butterflies of the serial
// loops with the same twiddles, so their output is identical for any number of workers.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>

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

// Layers t and t - 1 of the whole buffer as one pass.
template <class T>
void fft_layer_pair(const FftJob<T>& job, uint32_t t, bool inverse) {
  const auto pass = inverse ? job.kernels.layer2_inv : job.kernels.layer2_fwd;
  pass(job.data, job.len(), job.half(t - 1), job.twiddles, job.layer_const(t), job.twiddles,
       job.layer_const(t - 1));
}

// The plain layer loops, two layers per pass; the forward one from layer top - 1 down.
template <class T>
void fft_serial_forward(const FftJob<T>& job, uint32_t top) {
  uint32_t t = top;
  for (; t >= 2; t -= 2) fft_layer_pair(job, t - 1, false);
  if (t == 1)
    job.kernels.layer_fwd(job.data, job.len(), job.half(0), job.twiddles, job.layer_const(0));
}

template <class T>
void fft_serial_forward(const FftJob<T>& job) {
  fft_serial_forward(job, job.log_cells);
}

template <class T>
void fft_serial_inverse(const FftJob<T>& job) {
  uint32_t t = 0;
  for (; t + 2 <= job.log_cells; t += 2) fft_layer_pair(job, t + 1, true);
  if (t < job.log_cells)
    job.kernels.layer_inv(job.data, job.len(), job.half(t), job.twiddles, job.layer_const(t));
}

// Upper layers are run a few at a time: layers t_lo..t_hi (t_lo >= 10) mix, inside each
// block of layer t_hi, only the 2^r chunks (r = t_hi - t_lo + 1) at the same position of
// the block's 2^r sub-blocks of 2^t_lo cells. One task runs all r layers on such a group
// while it stays in the core's cache, so the buffer crosses memory once per group of
// layers instead of once per layer. The butterflies and twiddles are those of the serial
// loops, layer t before layer t - 1 on every element, so the output is the same.
// A pass over groups of r layers has 2^(log_cells - 10 - r) tasks; groups shrink until a
// pass has enough tasks to spread over the pool.
inline constexpr size_t FFT_GROUP_BYTES = size_t{256} << 10;
inline constexpr uint32_t FFT_GROUP_MIN_TASKS_LOG = 6;

// Layers per group for 2^log_cells cells in chunks of `chunk_bytes`: as many as fit
// FFT_GROUP_BYTES while a pass keeps 64 tasks, at least 1.
inline uint32_t fft_group_layers(uint32_t log_cells, size_t chunk_bytes) {
  uint32_t r = 1;
  while ((chunk_bytes << (r + 1)) <= FFT_GROUP_BYTES &&
         log_cells >= FFT_CHUNK_LOG + r + 1 + FFT_GROUP_MIN_TASKS_LOG)
    ++r;
  return r;
}

// One fork-join pass over the groups of layers t_lo..t_hi; a task is one group (the chunk
// pairs of a single layer when r = 1).
template <class T>
void fft_block_layers(const FftJob<T>& job, uint32_t t_hi, uint32_t t_lo, bool inverse) {
  const uint32_t r = t_hi - t_lo + 1;
  const uint32_t positions_log = t_lo - FFT_CHUNK_LOG;
  const size_t blocks = size_t{1} << (job.log_cells - t_hi - 1);
  const size_t chunk = FFT_CHUNK_CELLS * job.lanes;
  const size_t sub = job.half(t_lo);  // symbols between the group's chunks
  const auto butterfly = inverse ? job.kernels.butterfly_inv : job.kernels.butterfly_fwd;
  const auto quad = inverse ? job.kernels.quad_inv : job.kernels.quad_fwd;
  parallel_for(0, blocks << positions_log, 1, [&](size_t lo, size_t hi) {
    for (size_t i = lo; i < hi; ++i) {
      const size_t block = i >> positions_log;
      const size_t position = i & ((size_t{1} << positions_log) - 1);
      T* base = job.data + block * 2 * job.half(t_hi) + position * chunk;
      // Chunk m of the group starts at base + m * sub; relative layer s pairs chunk m with
      // chunk m + 2^s under the twiddle of its block at that layer.
      const auto twiddle = [&](uint32_t s, size_t m) {
        const size_t b = (block << (r - 1 - s)) + (m >> (s + 1));
        return symbol_add(job.twiddles[b], job.layer_const(t_lo + s));
      };
      const auto single = [&](uint32_t s) {
        for (size_t m = 0; m < (size_t{1} << r); ++m) {
          if ((m >> s) & 1) continue;
          T* u = base + m * sub;
          butterfly(u, u + (sub << s), chunk, twiddle(s, m));
        }
      };
      // Relative layers s and s - 1 on the chunk quads m, m + 2^(s-1), m + 2^s, ...
      const auto pair = [&](uint32_t s) {
        for (size_t m = 0; m < (size_t{1} << r); ++m) {
          if ((m >> (s - 1)) & 3) continue;
          quad(base + m * sub, sub << (s - 1), chunk, twiddle(s, m), twiddle(s - 1, m),
               twiddle(s - 1, m + (size_t{1} << s)));
        }
      };
      if (inverse) {
        uint32_t s = 0;
        for (; s + 1 < r; s += 2) pair(s + 1);
        if (s < r) single(s);
      } else {
        uint32_t s = r;
        for (; s >= 2; s -= 2) pair(s - 1);
        if (s == 1) single(0);
      }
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
      const auto tw = [&](uint32_t t) { return job.twiddles + ch * ((FFT_CHUNK_CELLS / 2) >> t); };
      const auto pair = [&](uint32_t t) {
        (inverse ? job.kernels.layer2_inv : job.kernels.layer2_fwd)(
            d, chunk, job.half(t - 1), tw(t), job.layer_const(t), tw(t - 1),
            job.layer_const(t - 1));
      };
      for (uint32_t i = 0; i < FFT_CHUNK_LOG / 2; ++i)
        pair(inverse ? 2 * i + 1 : FFT_CHUNK_LOG - 1 - 2 * i);
    }
  });
}

// The groups of upper layers from the top: (t_hi, t_lo) pairs, at most 54 of them.
struct FftLayerGroups {
  std::array<std::pair<uint32_t, uint32_t>, 64> group;
  size_t count = 0;
};

template <class T>
FftLayerGroups fft_layer_groups(const FftJob<T>& job) {
  const uint32_t r = fft_group_layers(job.log_cells, FFT_CHUNK_CELLS * job.lanes * sizeof(T));
  FftLayerGroups g;
  for (uint32_t top = job.log_cells; top > FFT_CHUNK_LOG;) {
    const uint32_t t_hi = top - 1;
    const uint32_t t_lo = t_hi + 1 - std::min(r, top - FFT_CHUNK_LOG);
    g.group[g.count++] = {t_hi, t_lo};
    top = t_lo;
  }
  return g;
}

template <class T>
void fft_parallel_forward(const FftJob<T>& job) {
  check(job.log_cells >= FFT_CHUNK_LOG, "parallel FFT needs at least 1024 cells");
  const FftLayerGroups g = fft_layer_groups(job);
  run_in_pool([&] {
    for (size_t i = 0; i < g.count; ++i)
      fft_block_layers(job, g.group[i].first, g.group[i].second, false);
    fft_bottom_layers(job, false);
  });
}

template <class T>
void fft_parallel_inverse(const FftJob<T>& job) {
  check(job.log_cells >= FFT_CHUNK_LOG, "parallel FFT needs at least 1024 cells");
  const FftLayerGroups g = fft_layer_groups(job);
  run_in_pool([&] {
    fft_bottom_layers(job, true);
    for (size_t i = g.count; i-- > 0;)
      fft_block_layers(job, g.group[i].first, g.group[i].second, true);
  });
}

}  // namespace zintra::fft_detail
