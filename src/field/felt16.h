// Felt16: the 16-byte form of a canonical B128 in the transcript, the bundle and the proof:
// the low word in bytes 0..7, the high word in bytes 8..15, each little-endian, so canonical
// coordinate i is bit (i mod 8) of byte (i div 8).
#pragma once

#include <cstdint>

#include "field/b128.h"

namespace zintra {

struct Felt16 {
  uint8_t bytes[16] = {};
  constexpr bool operator==(const Felt16&) const = default;
};

constexpr Felt16 to_felt16(B128 canonical) {
  Felt16 f;
  for (int i = 0; i < 8; ++i) {
    f.bytes[i] = static_cast<uint8_t>(canonical.lo >> (8 * i));
    f.bytes[8 + i] = static_cast<uint8_t>(canonical.hi >> (8 * i));
  }
  return f;
}

// Reads 16 bytes in Felt16 order.
constexpr B128 b128_from_bytes(const uint8_t* p) {
  B128 v;
  for (int i = 0; i < 8; ++i) {
    v.lo |= uint64_t{p[i]} << (8 * i);
    v.hi |= uint64_t{p[8 + i]} << (8 * i);
  }
  return v;
}

constexpr B128 from_felt16(const Felt16& f) { return b128_from_bytes(f.bytes); }

}  // namespace zintra
