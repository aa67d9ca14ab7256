// The carry-less multiplication layer: one table of kernels per instruction set, chosen
// once at first use from the detected processor features. Every path gives bit-identical
// results; tests force each available path and compare them with a bitwise reference.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/isa_dispatch.h"
#include "field/b128.h"

namespace zintra {

struct B128x4;

struct ClmulOps {
  // Internal-basis B128 product and square.
  B128 (*mul)(B128 a, B128 b);
  B128 (*square)(B128 a);
  // 64 x 64 -> 128-bit carry-less product (lo, hi).
  B128 (*clmul64)(uint64_t a, uint64_t b);
  // Sixteen independent 8 x 8 -> 16-bit carry-less products.
  void (*clmul8x16)(const uint8_t* a, const uint8_t* b, uint16_t* out);
  // Products in the sub-field types' own polynomial bases.
  uint32_t (*mul_b32)(uint32_t a, uint32_t b);
  uint64_t (*mul_b64)(uint64_t a, uint64_t b);
  // Four-lane forms (see b128x4.h).
  void (*mul4)(B128x4* out, const B128x4* a, const B128x4* b);
  void (*mul4_n)(B128x4* out, const B128x4* a, const B128x4* b, size_t n);
  void (*mul_add4_n)(B128x4* acc, const B128x4* a, const B128x4* b, size_t n);
  void (*dot4_n)(B128x4* out, const B128x4* a, const B128x4* b, size_t n);
};

// Paths Portable, Pclmul, Avx2 (VPCLMULQDQ) and Neon (PMULL).
extern IsaDispatch<ClmulOps> clmul_dispatch;

// The kernels in use.
inline const ClmulOps& clmul_ops() { return clmul_dispatch.ops(); }

}  // namespace zintra
