// The pieces of a prove call's admission: argument limits, seed hedging and the conversion of
// an abort into an error record.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "zintra.h"

namespace zintra {

// Argument limits, in admission order.
inline constexpr size_t MAX_BUNDLE_BYTES = size_t{1} << 28;
inline constexpr size_t MAX_MAIN_WITNESS_COLUMNS = 65536;
inline constexpr size_t MAX_CHIPLET_WITNESSES = 1024;
inline constexpr size_t MAX_TRANSCRIPT_LABEL_BYTES = 256;

// The message of a refused pointer and length pair, or nothing when the pair is usable: over
// the maximum first, then NULL with a non-zero length. Length 0 is an empty range whatever the
// pointer.
std::optional<std::string> check_slice_arg(const void* pointer, size_t length, size_t maximum,
                                           std::string_view name);

// The pair as a range; empty for length 0.
template <class T>
std::span<const T> slice(const T* pointer, size_t length) {
  return length == 0 ? std::span<const T>() : std::span<const T>(pointer, length);
}

// out = BLAKE3 of seed || "zintra-hedge-v1" || random, written in place so no copy of the
// result is left behind.
void hedge_seed(const std::array<uint8_t, 32>& seed, const std::array<uint8_t, 32>& random,
                std::array<uint8_t, 32>& out);

// The text of the exception in flight: an abort's text, any other exception's description, or
// "panic in prover" when there is none.
std::string panic_text(std::exception_ptr e);

}  // namespace zintra
