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

}  // namespace zintra
