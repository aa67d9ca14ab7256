#include "field/basis.h"

#include "core/abort.h"

namespace zintra {
namespace {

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

}  // namespace

// Constant time: n masked row XORs whatever the bits.
B128 combine_rows(const B128* rows, unsigned n, uint64_t bits) {
  uint64_t lo = 0, hi = 0;
  for (unsigned i = 0; i < n; ++i) {
    const uint64_t m = 0 - ((bits >> i) & 1);
    lo ^= rows[i].lo & m;
    hi ^= rows[i].hi & m;
  }
  return {lo, hi};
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
