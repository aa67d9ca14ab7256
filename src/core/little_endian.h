// Little-endian byte forms of unsigned integers: the order of every integer the library hashes,
// writes into a proof or reads from a bundle, whatever the processor's own order.
#pragma once

#include <concepts>
#include <cstdint>

namespace zintra {

// Writes the sizeof(U) bytes of v at out, least significant first.
template <std::unsigned_integral U>
constexpr void store_le(uint8_t* out, U v) {
  for (unsigned i = 0; i < sizeof(U); ++i) out[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Reads sizeof(U) bytes at in, least significant first.
template <std::unsigned_integral U>
constexpr U load_le(const uint8_t* in) {
  U v = 0;
  for (unsigned i = 0; i < sizeof(U); ++i) v |= static_cast<U>(U{in[i]} << (8 * i));
  return v;
}

}  // namespace zintra
