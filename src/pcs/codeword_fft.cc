/*
 * Builds the twiddle tables of one codeword width for B32, B64 and B128 and runs the forward FFT
 * over them in place. A plan derives the same Cantor chain three times, checked in the sub-tower
 * of each field's width, and maps it into that field's basis before expanding it into a table.
 * Plans of small widths are kept in a process-wide cache behind a mutex. The codeword_fft
 * overloads only choose the table, kernels and lane count; transform does the checks, picks the
 * schedule and starts the driver.
 */
#include "pcs/codeword_fft.h"

#include <array>
#include <mutex>

#include "field/basis.h"
#include "pcs/cantor_basis.h"
#include "pcs/fft_schedule.h"

namespace zintra {
namespace {

constexpr const char* NO_BASIS = "codeword width has no Cantor basis in the field";
constexpr const char* NO_TABLE = "codeword FFT twiddle table allocation failed";

// The chain of K elements checked with the trace of the `width`-bit sub-tower, each
// mapped by `to_field`, then the table built from it.
template <class T, class Map>
Status build_table(SubspaceTableOf<T>& table, uint32_t log_width, unsigned width, Map to_field) {
  // Both arrays hold 32 elements, which is enough because create refuses a larger log_width.
  std::array<B128, 32> canonical;
  if (cantor_chain_canonical(canonical.data(), log_width, width) < log_width)
    return ProverError::invariant_violation(NO_BASIS);
  std::array<T, 32> beta;
  for (uint32_t i = 0; i < log_width; ++i) beta[i] = to_field(canonical[i]);
  if (!build_subspace_entries(table.elements, beta.data(), log_width))
    return ProverError::invariant_violation(NO_TABLE);
  table.log_len = log_width;
  return {};
}

// Buffer sizes count symbols, not cells: log_width 10 with four lanes needs 4096 symbols. The
// twiddles depend on the cell alone, so the lanes share a table of 2^log_width / 2 elements.
template <class T>
void transform(const FftFieldKernels<T>& kernels, const SubspaceTableOf<T>& table,
               uint32_t log_width, std::span<T> buffer, size_t lanes, FftSchedule schedule) {
  check(log_width < 64 && buffer.size() == (size_t{1} << log_width) * lanes &&
            table.elements.size() >= (size_t{1} << log_width) / 2,
        "codeword FFT: buffer and plan disagree");
  // The null pointer takes the place of the layer constants, as this transform has no coset shift.
  const fft_detail::FftJob<T> job{kernels, buffer.data(),         log_width,
                                  lanes,   table.elements.data(), nullptr};
  // The threshold is in bytes, so the switch depends on field and layout: single B32 turns
  // parallel at 2^18 cells, interleaved B128 at 2^14. Both are above the 2^10 cells the parallel
  // driver needs.
  if (schedule == FftSchedule::BySize)
    schedule = buffer.size_bytes() >= CODEWORD_FFT_PARALLEL_BYTES ? FftSchedule::Parallel
                                                                  : FftSchedule::Serial;
  if (schedule == FftSchedule::Parallel)
    fft_detail::fft_parallel_forward(job);
  else
    fft_detail::fft_serial_forward(job);
}

}  // namespace

Result<CodewordFftPlan> CodewordFftPlan::create(uint32_t log_width) {
  // The subtraction is unsigned, so 0 wraps to 2^32 - 1 and one comparison refuses both 0 and
  // widths above 32.
  if (log_width - 1 > 31) return ProverError::invariant_violation(NO_BASIS);
  CodewordFftPlan plan;
  ZINTRA_TRY(build_table(plan.twiddles32, log_width, 32, [](B128 c) {
    return apply_basis_rows(CANONICAL_TO_INTERNAL_32, static_cast<uint32_t>(c.lo));
  }));
  ZINTRA_TRY(build_table(plan.twiddles64, log_width, 64,
                         [](B128 c) { return apply_basis_rows(CANONICAL_TO_INTERNAL_64, c.lo); }));
  ZINTRA_TRY(build_table(plan.twiddles128, log_width, 128, to_internal));
  plan.log_width = log_width;
  return plan;
}

Result<std::shared_ptr<const CodewordFftPlan>> CodewordFftPlan::shared(uint32_t log_width) {
  auto build = [&]() -> Result<std::shared_ptr<const CodewordFftPlan>> {
    ZINTRA_TRY_ASSIGN(CodewordFftPlan plan, create(log_width));
    return std::make_shared<const CodewordFftPlan>(std::move(plan));
  };
  // Widths 1 to 16 go on to the cache. 0 wraps and leaves here as well, to receive the error from
  // create, so plans is never indexed out of range.
  if (log_width - 1 >= SHARED_PLAN_MAX_LOG) return build();
  static std::mutex mu;
  static std::array<std::shared_ptr<const CodewordFftPlan>, SHARED_PLAN_MAX_LOG + 1> plans;
  // Held while building, so concurrent callers of one width wait for the first plan instead of
  // building their own.
  std::lock_guard<std::mutex> lock(mu);
  std::shared_ptr<const CodewordFftPlan>& p = plans[log_width];
  if (p == nullptr) {
    ZINTRA_TRY_ASSIGN(p, build());
  }
  return p;
}

void codeword_fft(const CodewordFftPlan& plan, std::span<B32> buffer, CodewordLayout layout,
                  FftSchedule schedule) {
  const size_t lanes = layout == CodewordLayout::Single ? 1 : CODEWORD_LANES_B32;
  transform(fft_kernels().b32, plan.twiddles32, plan.log_width, buffer, lanes, schedule);
}

void codeword_fft(const CodewordFftPlan& plan, std::span<B64> buffer, CodewordLayout layout,
                  FftSchedule schedule) {
  const size_t lanes = layout == CodewordLayout::Single ? 1 : CODEWORD_LANES_B64;
  transform(fft_kernels().b64, plan.twiddles64, plan.log_width, buffer, lanes, schedule);
}

void codeword_fft(const CodewordFftPlan& plan, std::span<B128> buffer, CodewordLayout layout,
                  FftSchedule schedule) {
  const size_t lanes = layout == CodewordLayout::Single ? 1 : CODEWORD_LANES_B128;
  transform(fft_kernels().b128, plan.twiddles128, plan.log_width, buffer, lanes, schedule);
}

void codeword_fft(const CodewordFftPlan& plan, std::span<B128x4> buffer, FftSchedule schedule) {
  // The cast below views each row as four consecutive B128 symbols, which holds only if B128x4 has
  // no padding.
  static_assert(sizeof(B128x4) == CODEWORD_LANES_B128 * sizeof(B128));
  codeword_fft(
      plan,
      std::span<B128>(reinterpret_cast<B128*>(buffer.data()), buffer.size() * CODEWORD_LANES_B128),
      CodewordLayout::Interleaved, schedule);
}

}  // namespace zintra
