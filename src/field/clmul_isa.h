// The kernel tables of the instruction-set files, for the dispatch point.
#pragma once

#include "field/clmul.h"

namespace zintra::clmul_detail {

extern const ClmulOps PORTABLE_OPS;
#if defined(__x86_64__)
extern const ClmulOps PCLMUL_OPS;
extern const ClmulOps AVX2_OPS;
#endif
#if defined(__aarch64__)
extern const ClmulOps NEON_OPS;
#endif

// Sixteen byte-lane products without a byte-lane instruction (shared by the x86 tables).
void clmul8x16_portable(const uint8_t* a, const uint8_t* b, uint16_t* out);

}  // namespace zintra::clmul_detail
