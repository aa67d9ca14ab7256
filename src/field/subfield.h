// The sub-field types B8, B16, B32 and B64, each in its own polynomial basis: products
// modulo the type's polynomial and lifts into B128 (internal basis) through the embedding
// tables. A lift is a field homomorphism.
#pragma once

#include <cstdint>

#include "field/b128.h"
#include "field/clmul.h"

namespace zintra {

using Bit = uint8_t;   // 0 or 1
using B8 = uint8_t;    // modulo x^8 + x^4 + x^3 + x + 1
using B16 = uint16_t;  // modulo x^16 + x^5 + x^3 + x + 1
using B32 = uint32_t;  // modulo x^32 + x^7 + x^3 + x^2 + 1
using B64 = uint64_t;  // modulo x^64 + x^4 + x^3 + x + 1

uint8_t mul_b8(uint8_t a, uint8_t b);
uint16_t mul_b16(uint16_t a, uint16_t b);
inline uint32_t mul_b32(uint32_t a, uint32_t b) { return clmul_ops().mul_b32(a, b); }
inline uint64_t mul_b64(uint64_t a, uint64_t b) { return clmul_ops().mul_b64(a, b); }

B128 lift_b8(uint8_t v);
B128 lift_b16(uint16_t v);
B128 lift_b32(uint32_t v);
B128 lift_b64(uint64_t v);
// A Bit lifts to 0 or 1.
inline B128 lift_bit(uint8_t v) { return {static_cast<uint64_t>(v & 1), 0}; }

}  // namespace zintra
