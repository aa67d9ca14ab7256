// Slow bitwise references for the binary tower fields. They share no code with the
// library's field kernels: products are shift-and-add loops, reductions go bit by bit from
// the top, inverses are exponentiations and the basis matrices are regenerated from the
// five generator values. Later modules' tests use them as oracles.
#pragma once

#include <array>
#include <cstdint>

#include "field/b128.h"

namespace zintra::ref {

// 64 x 64 -> 128-bit carry-less product.
B128 clmul64_ref(uint64_t a, uint64_t b);

// Internal-basis product modulo x^128 + x^7 + x^2 + x + 1, and its powers.
B128 mul_ref(B128 a, B128 b);
B128 pow_ref(B128 a, B128 exponent);
// a^(2^128 - 2): the inverse, 0 for 0.
B128 inv_ref(B128 a);

// Product of w-bit values (w <= 64) modulo x^w + poly_low.
uint64_t mul_poly_ref(uint64_t a, uint64_t b, int w, uint64_t poly_low);
// The sub-field products in each type's own basis.
uint8_t mul_b8_ref(uint8_t a, uint8_t b);
uint16_t mul_b16_ref(uint16_t a, uint16_t b);
uint32_t mul_b32_ref(uint32_t a, uint32_t b);
uint64_t mul_b64_ref(uint64_t a, uint64_t b);

// XOR of the rows selected by the set bits of v.
B128 apply_rows_ref(const std::array<B128, 128>& rows, B128 v);
uint64_t apply_rows_ref(const uint64_t* rows, int w, uint64_t v);

// Every basis table, regenerated from the generator values and the embedded roots.
struct Tables {
  std::array<B128, 128> canonical_to_internal;
  std::array<B128, 128> internal_to_canonical;
  // Sub-tower maps, widths 8, 16, 32, 64 (index 0..3), rows as 64-bit values.
  std::array<std::array<uint64_t, 64>, 4> internal_to_canonical_w;
  std::array<std::array<uint64_t, 64>, 4> canonical_to_internal_w;
  std::array<std::array<B128, 64>, 4> embed;
  std::array<std::array<uint64_t, 64>, 4> bit_masks;
};
// Built on first call from the generator values below.
const Tables& tables();

// The five generators g, y16, y32, y64, y128 as internal values.
extern const B128 GENERATORS[5];
// beta_w as canonical values, widths 8, 16, 32, 64.
extern const uint64_t SUBFIELD_ROOTS_CANONICAL[4];

// Basis maps and canonical arithmetic through the regenerated matrices.
B128 to_internal_ref(B128 canonical);
B128 to_canonical_ref(B128 internal);
B128 mul_canonical_ref(B128 a, B128 b);
B128 inv_canonical_ref(B128 a);

}  // namespace zintra::ref

#include <functional>
#include <ostream>

#include "core/abort.h"
#include "field/b128x4.h"
#include "field/clmul.h"

namespace zintra {
// gtest printers: B128 as 0x<hi><lo>, high word first.
void PrintTo(const B128& v, std::ostream* os);
void PrintTo(const B128x4& v, std::ostream* os);
}  // namespace zintra

namespace zintra::ref {

// Runs `body` once per carry-less multiplication path this processor has, with that path
// forced, then restores the detected path.
void for_each_clmul_path(const std::function<void(IsaPath)>& body);

}  // namespace zintra::ref
