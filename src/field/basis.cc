#include "field/basis.h"

#include <cstring>

#include "core/abort.h"

namespace zintra {
namespace {

typedef uint64_t U64x2 __attribute__((vector_size(16)));

// Parity of v by folding, without a table or a data-dependent branch.
uint8_t parity(uint64_t v) {
  v ^= v >> 32;
  v ^= v >> 16;
  v ^= v >> 8;
  v ^= v >> 4;
  v ^= v >> 2;
  v ^= v >> 1;
  return static_cast<uint8_t>(v & 1);
}

template <class T, size_t W>
uint8_t masked_parity(const T (&masks)[W], T v, unsigned k) {
  check(k < W, "canonical_bit: index outside the type's width");
  return parity(static_cast<uint64_t>(v & masks[k]));
}

// 16-byte vectors of L lanes of T: lane j handles rows i + j, so each step reads L rows
// and the selecting bits advance by L. The compiler maps the vector type onto the target's
// SIMD registers (SSE2, NEON).
template <class T>
T apply_lanes(const T* rows, T v) {
  constexpr unsigned W = sizeof(T) * 8, L = 16 / sizeof(T);
  typedef T Vec __attribute__((vector_size(16)));
  Vec sel, acc = {};
  for (unsigned j = 0; j < L; ++j) sel[j] = static_cast<T>(v >> j);
  for (unsigned i = 0; i < W; i += L) {
    Vec r;
    std::memcpy(&r, rows + i, sizeof r);
    acc ^= r & -(sel & 1);
    sel >>= L;
  }
  T out = 0;
  for (unsigned j = 0; j < L; ++j) out ^= acc[j];
  return out;
}

}  // namespace

uint8_t apply_basis_rows(const uint8_t* rows, uint8_t v) {
  uint8_t r = 0;
  for (int i = 0; i < 8; ++i) r ^= rows[i] & static_cast<uint8_t>(0 - ((v >> i) & 1));
  return r;
}
uint16_t apply_basis_rows(const uint16_t* rows, uint16_t v) { return apply_lanes(rows, v); }
uint32_t apply_basis_rows(const uint32_t* rows, uint32_t v) { return apply_lanes(rows, v); }
uint64_t apply_basis_rows(const uint64_t* rows, uint64_t v) { return apply_lanes(rows, v); }

// One row (lo, hi) per vector step, both lanes masked by the same bit.
B128 combine_rows(const B128* rows, unsigned n, uint64_t bits) {
  U64x2 sel = {bits, bits}, acc = {};
  for (unsigned i = 0; i < n; ++i) {
    U64x2 r;
    std::memcpy(&r, rows + i, sizeof r);
    acc ^= r & -(sel & 1);
    sel >>= 1;
  }
  return {acc[0], acc[1]};
}

B128 apply_basis_rows(const B128* rows, B128 v) {
  return combine_rows(rows, 64, v.lo) + combine_rows(rows + 64, 64, v.hi);
}

std::vector<B128> to_canonical_vec(std::span<const B128> internal) {
  std::vector<B128> out(internal.size());
  for (size_t i = 0; i < internal.size(); ++i) out[i] = to_canonical(internal[i]);
  return out;
}

std::vector<B128x4> to_internal_plus_one_x4(std::span<const B128> canonical) {
  std::vector<B128x4> out(canonical.size());
  for (size_t i = 0; i < canonical.size(); ++i)
    out[i] = B128x4::broadcast(to_internal(canonical[i] + B128::one()));
  return out;
}

uint8_t canonical_bit(uint8_t v, unsigned k) { return masked_parity(CANONICAL_BIT_MASKS.b8, v, k); }
uint8_t canonical_bit(uint16_t v, unsigned k) {
  return masked_parity(CANONICAL_BIT_MASKS.b16, v, k);
}
uint8_t canonical_bit(uint32_t v, unsigned k) {
  return masked_parity(CANONICAL_BIT_MASKS.b32, v, k);
}
uint8_t canonical_bit(uint64_t v, unsigned k) {
  return masked_parity(CANONICAL_BIT_MASKS.b64, v, k);
}

}  // namespace zintra
