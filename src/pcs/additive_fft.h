// Additive FFT over GF(2^128) in the novel polynomial basis. With s_0(y) = y and
// s_(t+1) = s_t^2 + s_t, the basis polynomials are X_j = product of s_t over the set bits
// t of j. The forward transform turns the coefficients d of P = sum d_j X_j into the
// evaluations e_x = P(shift + sum_t x_t beta_t) over a coset of the Cantor subspace, in
// natural order; the inverse transform undoes it. Values are B128 in the internal basis.
#pragma once

#include <cstddef>
#include <optional>
#include <span>

#include "field/b128.h"
#include "pcs/subspace_table.h"

namespace zintra {

// Buffers of this many elements or more run on the worker pool.
inline constexpr size_t ADDITIVE_FFT_PARALLEL_MIN = 65536;

// In place; LengthMismatch (2^k, length) leaves the buffer untouched.
[[nodiscard]] std::optional<FftError> additive_fft_forward(const SubspaceTable& table,
                                                           std::span<B128> data, B128 shift);
[[nodiscard]] std::optional<FftError> additive_fft_inverse(const SubspaceTable& table,
                                                           std::span<B128> data, B128 shift);

// The two schedules behind the transforms, for a buffer of exactly 2^k elements (aborts
// otherwise); the parallel ones need k >= 10. Their results are identical.
void additive_fft_forward_serial(const SubspaceTable& table, std::span<B128> data, B128 shift);
void additive_fft_inverse_serial(const SubspaceTable& table, std::span<B128> data, B128 shift);
void additive_fft_forward_parallel(const SubspaceTable& table, std::span<B128> data, B128 shift);
void additive_fft_inverse_parallel(const SubspaceTable& table, std::span<B128> data, B128 shift);

// The serial forward transform of 2^k coefficients of which those from 2^log_coeffs on are zero
// (log_coeffs <= k; aborts otherwise or on a length mismatch). Only the first 2^log_coeffs
// entries are read; every entry is written. The top k - log_coeffs layers only copy (their
// butterflies have a zero upper input), so they are replaced by copies: the output equals
// additive_fft_forward_serial's on the zero-padded buffer.
void additive_fft_forward_sparse(const SubspaceTable& table, std::span<B128> data, B128 shift,
                                 uint32_t log_coeffs);

}  // namespace zintra
