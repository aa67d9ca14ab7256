/*
 * Computes trace-dual basis elements and uses them to turn a GF(2)-linear map into the
 * coefficients of its linearized polynomial; a separate routine sums the weighted columns of a bit
 * matrix. The first converts canonical inputs and returns internal values, while the second works
 * on canonical values throughout.
 */
#include "field/dual_basis.h"

#include "core/abort.h"
#include "field/basis.h"
#include "field/canonical.h"

namespace zintra {

B128 dual_basis_canonical(unsigned i) {
  const uint64_t s = DUAL_BASIS_SEED[i % 8];
  const unsigned level = (i / 8) % 16;
  uint64_t w[2] = {0, 0};
  // For i = 9 the seed is 0xb0 and level is 1, so the even bytes are set and both words are
  // 0x00b000b000b000b0.
  for (unsigned j = 0; j < 16; ++j)
    if ((j & level) == 0) w[j / 8] |= s << (8 * (j % 8));
  return {w[0], w[1]};
}

std::vector<B128> dual_frobenius_sums(std::span<const B128> a) {
  // Entries past the 128th take no part; only the first m are mapped and powered.
  const size_t m = a.size() < 128 ? a.size() : 128;
  std::vector<B128> mapped(m), powers(m);
  for (size_t j = 0; j < m; ++j) {
    mapped[j] = to_internal(a[j]);
    powers[j] = to_internal(dual_basis_canonical(static_cast<unsigned>(j)));
  }
  std::vector<B128> out;
  out.reserve(128);
  for (int k = 0; k < 128; ++k) {
    B128 o;
    for (size_t j = 0; j < m; ++j) {
      o += mapped[j] * powers[j];
      // In round k powers[j] holds the dual element raised to 2^k, so it must be squared after its
      // use in the sum.
      powers[j] = square(powers[j]);
    }
    out.push_back(o);
  }
  return out;
}

B128 transpose_bits_dot_canonical(std::span<const B128> items, std::span<const B128> weights) {
  check(items.size() <= 128 && weights.size() <= 128,
        "transpose_bits_dot_canonical: more than 128 items or weights");
  B128 acc;
  for (size_t k = 0; k < weights.size(); ++k) {
    uint64_t t[2] = {0, 0};
    for (size_t i = 0; i < items.size(); ++i) {
      const uint64_t word = k < 64 ? items[i].lo : items[i].hi;
      // With fewer than 128 items, the upper bits of the column stay zero.
      t[i / 64] |= ((word >> (k % 64)) & 1) << (i % 64);
    }
    acc += mul_canonical(weights[k], B128(t[0], t[1]));
  }
  return acc;
}

}  // namespace zintra
