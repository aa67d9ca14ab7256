/*
 * Works straight from the definitions with 64-bit intermediates and a plain remainder; the
 * polynomial routines reduce through the scalar helpers alone.
 */
#include "testkit/ntt_poly.h"

namespace zintra::test {

uint32_t mod_mul(uint32_t x, uint32_t y, uint32_t q) {
  return static_cast<uint32_t>(uint64_t{x} * y % q);
}
uint32_t mod_add(uint32_t x, uint32_t y, uint32_t q) {
  return static_cast<uint32_t>((uint64_t{x} + y) % q);
}
uint32_t mod_sub(uint32_t x, uint32_t y, uint32_t q) {
  // Both operands are reduced first, so adding q keeps the difference from going negative: 1 - 3
  // mod 5 is (1 + 5 - 3) % 5 = 3.
  return static_cast<uint32_t>((uint64_t{x} % q + q - y % q) % q);
}

uint32_t mod_pow(uint32_t base, uint64_t e, uint32_t q) {
  uint32_t r = 1 % q;
  // One multiplication per unit of e, so the cost is linear in e; e = 0 gives 1 % q.
  for (uint64_t i = 0; i < e; ++i) r = mod_mul(r, base, q);
  return r;
}

uint32_t evaluate(const uint32_t* f, uint64_t n, uint32_t x, uint32_t q) {
  uint32_t acc = 0;
  for (uint64_t i = n; i-- > 0;) acc = mod_add(mod_mul(acc, x, q), f[i], q);
  return acc;
}

Poly negacyclic_product(const Poly& f, const Poly& g, uint32_t q) {
  Poly out{};
  for (unsigned i = 0; i < 256; ++i)
    for (unsigned j = 0; j < 256; ++j) {
      const uint32_t p = mod_mul(f[i], g[j], q);
      const unsigned k = (i + j) % 256;
      // X^256 = -1, so a term past degree 255 wraps with its sign flipped: X^255 times X^2 lands
      // on k = 1 and is subtracted.
      out[k] = i + j < 256 ? mod_add(out[k], p, q) : mod_sub(out[k], p, q);
    }
  return out;
}

Poly poly_add(const Poly& f, const Poly& g, uint32_t q) {
  Poly out{};
  for (unsigned i = 0; i < 256; ++i) out[i] = mod_add(f[i], g[i], q);
  return out;
}

Poly poly_sub(const Poly& f, const Poly& g, uint32_t q) {
  Poly out{};
  for (unsigned i = 0; i < 256; ++i) out[i] = mod_sub(f[i], g[i], q);
  return out;
}

uint64_t bit_reverse(uint64_t i, unsigned bits) {
  uint64_t r = 0;
  for (unsigned t = 0; t < bits; ++t) r |= ((i >> t) & 1) << (bits - 1 - t);
  return r;
}

}  // namespace zintra::test
