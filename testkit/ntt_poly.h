// Plain arithmetic on 256-coefficient polynomials mod q, written without the chiplet's
// reduction or tables: the oracle of the NTT chiplet's tests.
#pragma once

#include <array>
#include <cstdint>

namespace zintra::test {

using Poly = std::array<uint32_t, 256>;

uint32_t mod_mul(uint32_t x, uint32_t y, uint32_t q);
uint32_t mod_add(uint32_t x, uint32_t y, uint32_t q);
uint32_t mod_sub(uint32_t x, uint32_t y, uint32_t q);
uint32_t mod_pow(uint32_t base, uint64_t e, uint32_t q);
// f(x) mod q for a polynomial of n coefficients.
uint32_t evaluate(const uint32_t* f, uint64_t n, uint32_t x, uint32_t q);
// f g mod (X^256 + 1, q).
Poly negacyclic_product(const Poly& f, const Poly& g, uint32_t q);
// f + g and f - g mod q, coefficient by coefficient.
Poly poly_add(const Poly& f, const Poly& g, uint32_t q);
Poly poly_sub(const Poly& f, const Poly& g, uint32_t q);
// Reverses the low `bits` bits of i.
uint64_t bit_reverse(uint64_t i, unsigned bits);

}  // namespace zintra::test
