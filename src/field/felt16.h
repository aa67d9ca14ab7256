// Felt16: the 16-byte form of a canonical B128 in the transcript, the bundle and the proof:
// the low word in bytes 0..7, the high word in bytes 8..15, each little-endian, so canonical
// coordinate i is bit (i mod 8) of byte (i div 8).
#pragma once

#include <cstdint>

#include "core/little_endian.h"
#include "field/b128.h"

namespace zintra {

struct Felt16 {
  uint8_t bytes[16] = {};
  constexpr bool operator==(const Felt16&) const = default;
};

constexpr Felt16 to_felt16(B128 canonical) {
  Felt16 f;
  store_le(f.bytes, canonical.lo);
  store_le(f.bytes + 8, canonical.hi);
  return f;
}

// Reads 16 bytes in Felt16 order.
constexpr B128 b128_from_bytes(const uint8_t* p) {
  return B128(load_le<uint64_t>(p), load_le<uint64_t>(p + 8));
}

constexpr B128 from_felt16(const Felt16& f) { return b128_from_bytes(f.bytes); }

}  // namespace zintra
