// The one dispatch point of the carry-less multiplication layer.
#include <atomic>

#include "core/abort.h"
#include "core/cpu.h"
#include "field/clmul_isa.h"

namespace zintra {
namespace clmul_detail {
namespace {

constexpr ClmulPath ALL_PATHS[] = {ClmulPath::Portable, ClmulPath::Pclmul, ClmulPath::Avx2,
                                   ClmulPath::Neon};

const ClmulOps* ops_for(ClmulPath path) {
  const CpuFeatures& f = detected_cpu_features();
  switch (path) {
    case ClmulPath::Portable:
      return &PORTABLE_OPS;
#if defined(__x86_64__)
    case ClmulPath::Pclmul:
      return f.pclmul ? &PCLMUL_OPS : nullptr;
    case ClmulPath::Avx2:
      return f.pclmul && f.vpclmul ? &AVX2_OPS : nullptr;
#endif
#if defined(__aarch64__)
    case ClmulPath::Neon:
      return f.neon && f.pmull ? &NEON_OPS : nullptr;
#endif
    default:
      (void)f;
      return nullptr;
  }
}

// The last available path is the fastest.
ClmulPath detected_path() {
  ClmulPath best = ClmulPath::Portable;
  for (ClmulPath p : ALL_PATHS)
    if (ops_for(p)) best = p;
  return best;
}

extern const ClmulOps BOOTSTRAP_OPS;

// First use: install the detected table unless a path was forced meanwhile.
const ClmulOps& chosen() {
  const ClmulOps* expected = &BOOTSTRAP_OPS;
  active.compare_exchange_strong(expected, ops_for(detected_path()), std::memory_order_relaxed);
  return *active.load(std::memory_order_relaxed);
}

B128 boot_mul(B128 a, B128 b) { return chosen().mul(a, b); }
B128 boot_square(B128 a) { return chosen().square(a); }
B128 boot_clmul64(uint64_t a, uint64_t b) { return chosen().clmul64(a, b); }
void boot_clmul8x16(const uint8_t* a, const uint8_t* b, uint16_t* out) {
  chosen().clmul8x16(a, b, out);
}
uint32_t boot_mul_b32(uint32_t a, uint32_t b) { return chosen().mul_b32(a, b); }
uint64_t boot_mul_b64(uint64_t a, uint64_t b) { return chosen().mul_b64(a, b); }
void boot_mul4(B128x4* o, const B128x4* a, const B128x4* b) { chosen().mul4(o, a, b); }
void boot_mul4_n(B128x4* o, const B128x4* a, const B128x4* b, size_t n) {
  chosen().mul4_n(o, a, b, n);
}
void boot_mul_add4_n(B128x4* o, const B128x4* a, const B128x4* b, size_t n) {
  chosen().mul_add4_n(o, a, b, n);
}
void boot_dot4_n(B128x4* o, const B128x4* a, const B128x4* b, size_t n) {
  chosen().dot4_n(o, a, b, n);
}

constinit const ClmulOps BOOTSTRAP_OPS = {
    boot_mul,     boot_square, boot_clmul64, boot_clmul8x16,  boot_mul_b32,
    boot_mul_b64, boot_mul4,   boot_mul4_n,  boot_mul_add4_n, boot_dot4_n,
};

}  // namespace

constinit std::atomic<const ClmulOps*> active{&BOOTSTRAP_OPS};

}  // namespace clmul_detail

std::vector<ClmulPath> available_clmul_paths() {
  std::vector<ClmulPath> paths;
  for (ClmulPath p : clmul_detail::ALL_PATHS)
    if (clmul_detail::ops_for(p)) paths.push_back(p);
  return paths;
}

ClmulPath active_clmul_path() {
  const ClmulOps* ops = &clmul_detail::chosen();
  for (ClmulPath p : clmul_detail::ALL_PATHS)
    if (clmul_detail::ops_for(p) == ops) return p;
  unreachable("active_clmul_path");
}

const char* clmul_path_name(ClmulPath path) {
  switch (path) {
    case ClmulPath::Portable:
      return "portable";
    case ClmulPath::Pclmul:
      return "pclmul";
    case ClmulPath::Avx2:
      return "avx2";
    case ClmulPath::Neon:
      return "neon";
  }
  return "unknown";
}

void force_clmul_path(ClmulPath path) {
  const ClmulOps* ops = clmul_detail::ops_for(path);
  check(ops != nullptr, "clmul path unavailable on this processor");
  clmul_detail::active.store(ops, std::memory_order_relaxed);
}

}  // namespace zintra
