// The two bases of GF(2^128) and the maps between them. Arithmetic runs in the internal
// (polynomial) basis; values read from or written to the outside are canonical (tower)
// values. The sub-field types B8..B64 are held in their own polynomial bases and lift into
// B128 through fixed embedding tables. All maps run in constant time.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "field/b128.h"
#include "field/b128x4.h"

namespace zintra {

// Row i: internal value of canonical basis element i.
extern const B128 CANONICAL_TO_INTERNAL[128];
// Row i: canonical value of x^i.
extern const B128 INTERNAL_TO_CANONICAL[128];

// Sub-tower maps: row i is the canonical value of beta_w^i, beta_w the embedded root of
// the w-bit type's polynomial.
extern const uint8_t INTERNAL_TO_CANONICAL_8[8];
extern const uint16_t INTERNAL_TO_CANONICAL_16[16];
extern const uint32_t INTERNAL_TO_CANONICAL_32[32];
extern const uint64_t INTERNAL_TO_CANONICAL_64[64];
// Inverses: row i is the own-basis form of canonical basis element i.
extern const uint32_t CANONICAL_TO_INTERNAL_32[32];
extern const uint64_t CANONICAL_TO_INTERNAL_64[64];

// Row i: beta_w^i as an internal B128.
extern const B128 SUBFIELD_EMBED_B8[8];
extern const B128 SUBFIELD_EMBED_B16[16];
extern const B128 SUBFIELD_EMBED_B32[32];
extern const B128 SUBFIELD_EMBED_B64[64];

// Mask k of width w has bit j set when bit k of row j of the w-bit sub-tower map is set.
struct CanonicalBitMasks {
  uint8_t b8[8];
  uint16_t b16[16];
  uint32_t b32[32];
  uint64_t b64[64];
};
extern const CanonicalBitMasks CANONICAL_BIT_MASKS;

// XOR of the rows selected by the set bits of v (one row per bit). Constant time: every
// bit becomes a mask, every row is read.
uint8_t apply_basis_rows(const uint8_t* rows, uint8_t v);
uint16_t apply_basis_rows(const uint16_t* rows, uint16_t v);
uint32_t apply_basis_rows(const uint32_t* rows, uint32_t v);
uint64_t apply_basis_rows(const uint64_t* rows, uint64_t v);
B128 apply_basis_rows(const B128* rows, B128 v);
// XOR of rows[i] over the set bits i < n of bits (n even), in constant time for a given n.
B128 combine_rows(const B128* rows, unsigned n, uint64_t bits);

inline B128 to_internal(B128 canonical) {
  return apply_basis_rows(CANONICAL_TO_INTERNAL, canonical);
}
inline B128 to_canonical(B128 internal) {
  return apply_basis_rows(INTERNAL_TO_CANONICAL, internal);
}

// 64 x 64 bit transpose in place: afterwards bit i of w[j] is the former bit j of w[i].
void transpose64(uint64_t w[64]);

// out[i] = to_canonical(in[i]) for i < in.size() (out at least as long). Portable path: in
// blocks of 128 values, the block's bits are transposed into 128 bit planes, each canonical
// plane is the sum of the internal planes its basis rows select, and the planes are
// transposed back (about twice as fast as one conversion at a time); the AVX2 path looks up
// one contribution per nibble with byte shuffles, 32 values at a time (about twice as fast
// again). Constant time for a given length on every path (field/basis_batch.h).
void to_canonical_batch(std::span<const B128> in, std::span<B128> out);

// Element-wise to_canonical into a new vector.
std::vector<B128> to_canonical_vec(std::span<const B128> internal);

// Row j holds the internal value of canonical[j] + 1 in all four lanes.
std::vector<B128x4> to_internal_plus_one_x4(std::span<const B128> canonical);

// Canonical coordinate k (0 or 1) of a sub-field value held in its own basis; aborts when
// k is not below the type's width.
uint8_t canonical_bit(uint8_t v, unsigned k);
uint8_t canonical_bit(uint16_t v, unsigned k);
uint8_t canonical_bit(uint32_t v, unsigned k);
uint8_t canonical_bit(uint64_t v, unsigned k);

}  // namespace zintra
