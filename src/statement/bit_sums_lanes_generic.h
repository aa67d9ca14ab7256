// The bit-sliced lane sums written once over a 256-bit register type V, included by the
// instruction-set files only. V supplies zero(), load(const LaneWord*), store(LaneWord*, V),
// splat(m) (m in every 64-bit word), x ^ y, x & y and, on each 64-bit word, shl<J>(x) and
// shr<J>(x).
//
// Sliced, the sums are a product over GF(2): output bit t of lane l is the parity of the rows
// k with bit l whose weight pair has bit t. Per nibble of rows (four), the 16 XOR combinations
// of its row words are formed; sum word t XORs, over the nibbles, the combination that its
// weights' bits name (an offset made of public bits only), eight sum words at a time in
// registers. Sum word t then holds output bit t of every lane, and a bit-matrix transpose of
// every 64 x 64 block turns the sum words into the lanes' pairs.
#pragma once

#include <cstddef>
#include <cstdint>

#include "statement/bit_sums_lanes.h"

namespace zintra::bit_lanes_detail {

// c[16 q + v] = XOR of the rows 4 q + i whose bit i is set in v, for v < 16 and q < nibbles.
template <class V>
inline void nibble_combinations(const LaneWord* rows, size_t nibbles, LaneWord* c) {
  for (size_t q = 0; q < nibbles; ++q, rows += 4, c += 16) {
    const V a = V::load(rows), b = V::load(rows + 1), x = V::load(rows + 2), y = V::load(rows + 3);
    const V ab = a ^ b;
    const V low[4] = {V::zero(), a, b, ab};
    for (unsigned v = 0; v < 4; ++v) {
      V::store(c + v, low[v]);
      V::store(c + 4 + v, low[v] ^ x);
      V::store(c + 8 + v, low[v] ^ y);
      V::store(c + 12 + v, low[v] ^ x ^ y);
    }
  }
}

// Registers a and b of rows that differ in bit j of their index: swaps the bits of a at
// positions with bit j set with the bits of b at those positions less J (J = 2^j; m has the
// positions with bit j clear), which swaps bit j of the row index with bit j of the column.
template <class V, unsigned J>
inline void swap_bits(V& a, V& b, const V& m) {
  const V t = (V::template shr<J>(a) ^ b) & m;
  a = a ^ V::template shl<J>(t);
  b = b ^ t;
}

inline constexpr uint64_t GAPS[6] = {0x5555555555555555ull, 0x3333333333333333ull,
                                     0x0F0F0F0F0F0F0F0Full, 0x00FF00FF00FF00FFull,
                                     0x0000FFFF0000FFFFull, 0x00000000FFFFFFFFull};

// Three swap stages over eight rows x[r], r < 8, that lie S rows apart: row index bits S, 2 S
// and 4 S.
template <class V, unsigned S, unsigned LOG_S>
inline void swap_eight(V (&x)[8]) {
  const V m1 = V::splat(GAPS[LOG_S]), m2 = V::splat(GAPS[LOG_S + 1]),
          m4 = V::splat(GAPS[LOG_S + 2]);
  for (unsigned r = 0; r < 8; r += 2) swap_bits<V, S>(x[r], x[r + 1], m1);
  for (unsigned r : {0u, 1u, 4u, 5u}) swap_bits<V, 2 * S>(x[r], x[r + 2], m2);
  for (unsigned r = 0; r < 4; ++r) swap_bits<V, 4 * S>(x[r], x[r + 4], m4);
}

static_assert(LANE_SUMS_SCRATCH >= 256 + 16 * LANE_SUMS_NIBBLES);

// swap_eight over the rows rows[S r], r < 8.
template <class V, unsigned S, unsigned LOG_S>
inline void swap_rows(LaneWord* rows) {
  V x[8];
  for (unsigned r = 0; r < 8; ++r) x[r] = V::load(rows + S * r);
  swap_eight<V, S, LOG_S>(x);
  for (unsigned r = 0; r < 8; ++r) V::store(rows + S * r, x[r]);
}

template <class V>
void lane_sums(const LaneWord* rows, size_t nibbles, const uint16_t* offsets, LaneWord* scratch) {
  LaneWord* s = scratch;        // sum word t: output bit t of every lane
  LaneWord* c = scratch + 256;  // the nibbles' combinations
  nibble_combinations<V>(rows, nibbles, c);
  const uint8_t* base = reinterpret_cast<const uint8_t*>(c);
  for (unsigned t = 0; t < 256; t += 8, offsets += 8 * nibbles) {
    V x[8];
    for (V& v : x) v = V::zero();
    for (size_t q = 0; q < nibbles; ++q)
      for (unsigned r = 0; r < 8; ++r)
        x[r] = x[r] ^ V::load(reinterpret_cast<const LaneWord*>(base + offsets[8 * q + r]));
    for (unsigned r = 0; r < 8; ++r) V::store(s + t + r, x[r]);
  }
  // The transposes: row index bits 1, 2 and 4 over each eight rows, then 8, 16 and 32.
  for (unsigned first = 0; first < 256; first += 8) swap_rows<V, 1, 0>(s + first);
  for (unsigned block = 0; block < 256; block += 64)
    for (unsigned i = 0; i < 8; ++i) swap_rows<V, 8, 3>(s + block + i);
}

}  // namespace zintra::bit_lanes_detail
