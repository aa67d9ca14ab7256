// Twiddle tables of the additive FFT. Entry b of the table for transform size 2^k is the
// XOR of beta_(t+1) over the set bits t of b: the subspace point that block b of every
// layer adds to the layer constant. beta_0 takes no part.
#pragma once

#include <cstdint>
#include <new>
#include <stdexcept>
#include <variant>
#include <vector>

#include "field/b128.h"

namespace zintra {

template <class T>
struct SubspaceTableOf {
  std::vector<T> elements;  // 2^(log_len - 1) entries
  uint32_t log_len = 0;     // log2 of the transform length served, 1..64
};
using SubspaceTable = SubspaceTableOf<B128>;

// The error of the twiddle tables and of the B128 transforms.
struct FftError {
  enum class Kind : uint32_t { LengthMismatch = 0, NoCantorBasis = 1, TwiddleAllocation = 2 };
  Kind kind = Kind::LengthMismatch;
  uint64_t expected = 0;  // LengthMismatch: 2^k
  uint64_t actual = 0;    // LengthMismatch: the buffer's length
  uint32_t log_len = 0;   // NoCantorBasis, TwiddleAllocation: k
  uint32_t index = 0;     // NoCantorBasis: the missing chain element

  static FftError length_mismatch(uint64_t expected, uint64_t actual) {
    return {Kind::LengthMismatch, expected, actual, 0, 0};
  }
  static FftError no_cantor_basis(uint32_t log_len, uint32_t index) {
    return {Kind::NoCantorBasis, 0, 0, log_len, index};
  }
  static FftError twiddle_allocation(uint32_t log_len) {
    return {Kind::TwiddleAllocation, 0, 0, log_len, 0};
  }
  bool operator==(const FftError&) const = default;
};

// The table for transform length 2^log_len (callers pass 1..64).
std::variant<SubspaceTable, FftError> subspace_elements(uint32_t log_len);

// Field addition of code symbols: XOR for the sub-field words, B128 addition otherwise.
inline constexpr uint32_t symbol_add(uint32_t a, uint32_t b) { return a ^ b; }
inline constexpr uint64_t symbol_add(uint64_t a, uint64_t b) { return a ^ b; }
inline constexpr B128 symbol_add(B128 a, B128 b) { return a + b; }

// Fills `out` with the 2^(log_len - 1) entries over beta[1..log_len-1] by doubling: start
// with 0, then for each beta_i append every existing entry plus beta_i. False when the
// entries cannot be reserved.
template <class T>
bool build_subspace_entries(std::vector<T>& out, const T* beta, uint32_t log_len) {
  out.clear();
  if (log_len == 0 || log_len - 1 >= 63) return false;
  const uint64_t size = uint64_t{1} << (log_len - 1);
  if (size > out.max_size()) return false;
  try {
    out.reserve(size);
  } catch (const std::bad_alloc&) {
    return false;
  } catch (const std::length_error&) {
    return false;
  }
  out.push_back(T{});
  for (uint32_t i = 1; i < log_len; ++i) {
    const size_t n = out.size();
    for (size_t j = 0; j < n; ++j) out.push_back(symbol_add(out[j], beta[i]));
  }
  return true;
}

}  // namespace zintra
