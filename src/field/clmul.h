// The carry-less multiplication layer: one table of kernels per instruction set, chosen
// once at first use from the detected processor features. Every path gives bit-identical
// results; tests force each available path and compare them with a bitwise reference.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "field/b128.h"

namespace zintra {

struct B128x4;

enum class ClmulPath : uint8_t { Portable = 0, Pclmul = 1, Avx2 = 2, Neon = 3 };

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

namespace clmul_detail {
// Until the first product this points at a table whose kernels choose the path, store it
// here and forward; afterwards at the chosen table. No branch on the hot path.
extern std::atomic<const ClmulOps*> active;
}  // namespace clmul_detail

// The kernels in use.
inline const ClmulOps& clmul_ops() { return *clmul_detail::active.load(std::memory_order_relaxed); }

// The path in use (choosing it if no product ran yet).
ClmulPath active_clmul_path();

// The paths this processor can run, portable first, the detected choice last.
std::vector<ClmulPath> available_clmul_paths();
const char* clmul_path_name(ClmulPath path);

// For tests and benchmarks: run every later product on `path` (aborts when the processor
// lacks it). Threads multiplying meanwhile finish on either path: both give the same bits.
void force_clmul_path(ClmulPath path);

}  // namespace zintra
