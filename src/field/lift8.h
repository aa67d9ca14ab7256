// The field layer's batched lift: eight packed sub-field elements at once. The lift
// is GF(2)-linear, so it splits into one contribution per nibble of the element; the vector
// paths look the contributions up in registers with byte shuffles, whose timing does not
// depend on the index, so every path runs in constant time.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/isa_dispatch.h"
#include "field/b128.h"

namespace zintra {

// Lifts eight elements in a row into the layout of a block-buffer entry: the lift of element
// e goes to out[4 (e & 1) + e / 2], even elements first.
using Lift8Fn = void (*)(const void* elements, B128* out);

inline constexpr size_t pair_slot(size_t e) { return 4 * (e & 1) + e / 2; }

struct Lift8Ops {
  Lift8Fn b8, b16, b32, b64;
};

// Paths Portable, Avx2 and Neon.
extern IsaDispatch<Lift8Ops> lift8_dispatch;

// The lifts in use.
inline const Lift8Ops& lift8_ops() { return lift8_dispatch.ops(); }

// The lift of eight elements of storage type E (uint8_t for B8 .. uint64_t for B64).
template <class E>
Lift8Fn lift8_of(const Lift8Ops& ops) {
  static_assert(sizeof(E) == 1 || sizeof(E) == 2 || sizeof(E) == 4 || sizeof(E) == 8);
  if constexpr (sizeof(E) == 1) return ops.b8;
  if constexpr (sizeof(E) == 2) return ops.b16;
  if constexpr (sizeof(E) == 4) return ops.b32;
  return ops.b64;
}

namespace lift8_detail {

// Contribution tables: for byte b of an element and output byte k, 32 bytes: entry x of the
// first 16 is byte k of the lift of the low nibble x of byte b, of the second 16 the same for
// the high nibble. Built from the embedding tables on first use.
struct NibbleTables {
  alignas(32) uint8_t b8[1][16][32];
  alignas(32) uint8_t b16[2][16][32];
  alignas(32) uint8_t b32[4][16][32];
  alignas(32) uint8_t b64[8][16][32];
};
const NibbleTables& nibble_tables();

// The tables of elements of BYTES bytes (1, 2, 4 or 8).
template <int BYTES>
const uint8_t (*nibble_tables_of())[16][32] {
  const NibbleTables& t = nibble_tables();
  if constexpr (BYTES == 1) return t.b8;
  if constexpr (BYTES == 2) return t.b16;
  if constexpr (BYTES == 4) return t.b32;
  if constexpr (BYTES == 8) return t.b64;
}

extern const Lift8Ops PORTABLE;
#if defined(__x86_64__)
extern const Lift8Ops AVX2;
#endif
#if defined(__aarch64__)
extern const Lift8Ops NEON;
#endif

}  // namespace lift8_detail
}  // namespace zintra
