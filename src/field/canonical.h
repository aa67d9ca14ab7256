// Multiplication and inversion in the canonical (tower) basis, without the 128 x 128 basis
// matrices. A canonical B128 is lo + hi * y128 with lo, hi in the 64-bit sub-tower; each
// level below halves again down to the AES field. Every operation runs in constant time and
// maps 0 to 0 where it inverts.
#pragma once

#include <cstdint>

#include "field/b128.h"

namespace zintra {

B128 mul_canonical(B128 a, B128 b);
inline void mul_assign_canonical(B128& x, B128 y) { x = mul_canonical(x, y); }
uint32_t mul_canonical_b32(uint32_t a, uint32_t b);

B128 inv_canonical(B128 a);
uint64_t inv_canonical_b64(uint64_t a);
uint32_t inv_canonical_b32(uint32_t a);
uint16_t inv_canonical_b16(uint16_t a);

// Inverse of an internal value through the canonical tower; 0 for 0.
B128 inv(B128 a);

}  // namespace zintra
