// The one dispatch point of the carry-less multiplication layer.
#include <atomic>

#include "core/abort.h"
#include "core/cpu.h"
#include "field/clmul_isa.h"

namespace zintra {
namespace clmul_detail {

constinit std::atomic<const ClmulOps*> active{nullptr};

namespace {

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

}  // namespace

const ClmulOps& select_on_first_use() {
  const ClmulOps* ops = ops_for(available_clmul_paths().back());
  // Racing first users store the same table.
  active.store(ops, std::memory_order_relaxed);
  return *ops;
}

}  // namespace clmul_detail

std::vector<ClmulPath> available_clmul_paths() {
  std::vector<ClmulPath> paths;
  for (ClmulPath p : {ClmulPath::Portable, ClmulPath::Pclmul, ClmulPath::Avx2, ClmulPath::Neon})
    if (clmul_detail::ops_for(p)) paths.push_back(p);
  return paths;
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
