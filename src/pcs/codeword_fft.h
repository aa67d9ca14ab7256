// The forward additive FFT of the pooled trace code in its three code fields: B32 and B64
// in their own polynomial bases, B128 in the internal basis. A plan holds the twiddle
// tables of one codeword width 2^K, the same subspace points in each field's form. The
// transform evaluates the message polynomial (novel basis, coefficients in the buffer) at
// sum_t x_t beta_t, without coset shift.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "core/result.h"
#include "field/b128.h"
#include "field/b128x4.h"
#include "field/subfield.h"
#include "pcs/subspace_table.h"

namespace zintra {

struct CodewordFftPlan {
  SubspaceTableOf<B32> twiddles32;
  SubspaceTableOf<B64> twiddles64;
  SubspaceTable twiddles128;  // equals subspace_elements(log_width)
  uint32_t log_width = 0;     // the codeword width is 2^log_width

  // Plan for width 2^log_width, 1 <= log_width <= 32; kind 13 errors otherwise or when a
  // table cannot be reserved.
  static Result<CodewordFftPlan> create(uint32_t log_width);
  // The same plan, built once per process for widths up to 2^SHARED_PLAN_MAX_LOG (every
  // commitment of a proof encodes at one width; the tables are at most about 1 MiB) and shared
  // by every caller; wider plans are built for the call. The errors of create.
  static Result<std::shared_ptr<const CodewordFftPlan>> shared(uint32_t log_width);
};
inline constexpr uint32_t SHARED_PLAN_MAX_LOG = 16;

// Buffer layouts: one symbol per cell, or the cells of `lanes` messages interleaved, lane
// i of cell c at symbol c * lanes + i (four B32, two B64 or four B128 per cell).
enum class CodewordLayout : uint8_t { Single, Interleaved };
inline constexpr size_t CODEWORD_LANES_B32 = 4;
inline constexpr size_t CODEWORD_LANES_B64 = 2;
inline constexpr size_t CODEWORD_LANES_B128 = 4;

// Serial below 1 MiB of buffer, the parallel layer drivers from there on.
enum class FftSchedule : uint8_t { BySize, Serial, Parallel };
inline constexpr size_t CODEWORD_FFT_PARALLEL_BYTES = size_t{1} << 20;

// Forward transforms in place. The buffer holds exactly 2^K cells (aborts otherwise); the
// parallel schedule needs K >= 10.
void codeword_fft(const CodewordFftPlan& plan, std::span<B32> buffer, CodewordLayout layout,
                  FftSchedule schedule = FftSchedule::BySize);
void codeword_fft(const CodewordFftPlan& plan, std::span<B64> buffer, CodewordLayout layout,
                  FftSchedule schedule = FftSchedule::BySize);
void codeword_fft(const CodewordFftPlan& plan, std::span<B128> buffer, CodewordLayout layout,
                  FftSchedule schedule = FftSchedule::BySize);
// Four-lane B128 cells as rows.
void codeword_fft(const CodewordFftPlan& plan, std::span<B128x4> buffer,
                  FftSchedule schedule = FftSchedule::BySize);

}  // namespace zintra
