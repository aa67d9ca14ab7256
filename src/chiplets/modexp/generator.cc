/*
 * Finds a generator by raising candidates in turn to (2^128 - 1)/p for the prime factors p of the
 * group order, then tabulates its repeated squares. Arithmetic stays in the canonical basis; only
 * stored table entries are converted.
 */
#include "chiplets/modexp/generator.h"

#include "field/basis.h"
#include "field/canonical.h"

namespace zintra {
namespace {

using u128 = unsigned __int128;

constexpr u128 ALL_ONES = ~u128{0};

// The prime factors of 2^128 - 1, each of multiplicity one.
constexpr std::array<u128, 9> ORDER_PRIMES = {
    3, 5, 17, 257, 641, 65537, 274177, 6700417, u128{67280421310721ULL}};

B128 pow_canonical(B128 base, u128 e) {
  B128 acc = B128::one();
  while (e != 0) {
    if (e & 1) mul_assign_canonical(acc, base);
    mul_assign_canonical(base, base);
    e >>= 1;
  }
  return acc;
}

}  // namespace

Result<B128> find_modexp_generator() {
  for (uint64_t k = 0; k < 4096; ++k) {
    const B128 candidate(k, 1);
    bool primitive = true;
    for (u128 p : ORDER_PRIMES) {
      // A power of one means the candidate's order divides (2^128 - 1)/p, so it generates only a
      // proper subgroup; passing all nine primes leaves the full order.
      if (pow_canonical(candidate, ALL_ONES / p) == B128::one()) {
        primitive = false;
        break;
      }
    }
    if (primitive) return candidate;
  }
  return ProverError::protocol("exp_form", "no primitive element of GF(2^128)* in the search window");
}

std::array<B128, 128> modexp_square_table(B128 generator) {
  std::array<B128, 128> table;
  B128 x = generator;
  for (unsigned i = 0; i < 128; ++i) {
    table[i] = to_internal(x);
    mul_assign_canonical(x, x);
  }
  return table;
}

}  // namespace zintra
