/*
 * Transforms B128 buffers in place with the additive FFT, in serial, parallel and sparse forms.
 * The named schedules all go through run, which derives one coset constant per layer from the
 * shift and hands a single job to a driver from fft_schedule.h. The unsuffixed transforms first
 * turn a wrong length into an error, then choose a schedule by size; called directly, the named
 * schedules abort on that same mismatch.
 */
#include "pcs/additive_fft.h"

#include <algorithm>
#include <array>

#include "core/abort.h"
#include "pcs/fft_schedule.h"

namespace zintra {
namespace {

using fft_detail::FftJob;

// log_len is tested first because shifting a 64-bit one by 64 or more is undefined.
bool length_matches(const SubspaceTable& table, size_t len) {
  return table.log_len < 64 && len == (uint64_t{1} << table.log_len);
}

std::optional<FftError> length_error(const SubspaceTable& table, size_t len) {
  if (length_matches(table, len)) return std::nullopt;
  const uint64_t expected = table.log_len < 64 ? uint64_t{1} << table.log_len : 0;
  return FftError::length_mismatch(expected, len);
}

// Runs `schedule` over the buffer with the layer constants c_0 = shift,
// c_(t+1) = c_t^2 + c_t.
template <class Schedule>
void run(const SubspaceTable& table, std::span<B128> data, B128 shift, Schedule schedule) {
  // The layer with half 1 has len / 2 blocks and reads one twiddle for each, so the table needs at
  // least that many elements.
  check(length_matches(table, data.size()) && table.elements.size() >= data.size() / 2,
        "additive FFT: buffer and twiddle table disagree");
  std::array<B128, 64> consts;
  consts[0] = shift;
  // The length check has bounded log_len by 63, so t stays inside the 64 slots. A shift of one
  // gives c_1 = 1 + 1 = 0, and every later constant is 0 too.
  for (uint32_t t = 1; t < table.log_len; ++t) consts[t] = square(consts[t - 1]) + consts[t - 1];
  // The job points into consts on this stack frame, so schedule must be done with it before it
  // returns.
  schedule(FftJob<B128>{fft_kernels().b128, data.data(), table.log_len, 1, table.elements.data(),
                        consts.data()});
}

}  // namespace

void additive_fft_forward_serial(const SubspaceTable& table, std::span<B128> data, B128 shift) {
  run(table, data, shift, [](const FftJob<B128>& job) { fft_detail::fft_serial_forward(job); });
}

void additive_fft_inverse_serial(const SubspaceTable& table, std::span<B128> data, B128 shift) {
  run(table, data, shift, fft_detail::fft_serial_inverse<B128>);
}

void additive_fft_forward_parallel(const SubspaceTable& table, std::span<B128> data, B128 shift) {
  run(table, data, shift, fft_detail::fft_parallel_forward<B128>);
}

void additive_fft_inverse_parallel(const SubspaceTable& table, std::span<B128> data, B128 shift) {
  run(table, data, shift, fft_detail::fft_parallel_inverse<B128>);
}

void additive_fft_forward_sparse(const SubspaceTable& table, std::span<B128> data, B128 shift,
                                 uint32_t log_coeffs) {
  check(log_coeffs <= table.log_len, "additive FFT: more coefficients than the buffer holds");
  run(table, data, shift, [&](const FftJob<B128>& job) {
    const size_t block = size_t{1} << log_coeffs;
    // With log_len 4 and log_coeffs 2, entries 0..3 are copied to offsets 4, 8 and 12, which
    // stands in for the top two layers.
    for (size_t i = block; i < job.len(); i += block)
      std::copy(job.data, job.data + block, job.data + i);
    fft_detail::fft_serial_forward(job, log_coeffs);
  });
}

namespace {

using Transform = void (*)(const SubspaceTable&, std::span<B128>, B128);

// The length check, then the serial loops below the threshold and the parallel schedule
// from it on.
std::optional<FftError> checked(const SubspaceTable& table, std::span<B128> data, B128 shift,
                                Transform serial, Transform parallel) {
  if (auto e = length_error(table, data.size())) return e;
  (data.size() >= ADDITIVE_FFT_PARALLEL_MIN ? parallel : serial)(table, data, shift);
  return std::nullopt;
}

}  // namespace

std::optional<FftError> additive_fft_forward(const SubspaceTable& table, std::span<B128> data,
                                             B128 shift) {
  return checked(table, data, shift, additive_fft_forward_serial, additive_fft_forward_parallel);
}

std::optional<FftError> additive_fft_inverse(const SubspaceTable& table, std::span<B128> data,
                                             B128 shift) {
  return checked(table, data, shift, additive_fft_inverse_serial, additive_fft_inverse_parallel);
}

}  // namespace zintra
