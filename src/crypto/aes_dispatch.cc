// The one dispatch point of the AES layer.
#include "core/abort.h"
#include "core/cpu.h"
#include "core/secure_zero.h"
#include "crypto/aes.h"

namespace zintra {

AesRoundKeys::~AesRoundKeys() { secure_zero(this, sizeof(*this)); }

namespace aes_detail {

constinit std::atomic<const AesOps*> active{nullptr};

namespace {

const AesOps* ops_for(AesPath path) {
  [[maybe_unused]] const CpuFeatures& f = detected_cpu_features();
  switch (path) {
    case AesPath::Portable:
      return &PORTABLE_OPS;
#if defined(__x86_64__)
    case AesPath::AesNi:
      return f.aesni ? &AESNI_OPS : nullptr;
#endif
#if defined(__aarch64__)
    case AesPath::Neon:
      return f.arm_aes ? &NEON_OPS : nullptr;
#endif
    default:
      return nullptr;
  }
}

}  // namespace

const AesOps& select_on_first_use() {
  const AesOps* ops = ops_for(available_aes_paths().back());
  // Racing first users store the same table.
  active.store(ops, std::memory_order_relaxed);
  return *ops;
}

}  // namespace aes_detail

std::vector<AesPath> available_aes_paths() {
  std::vector<AesPath> paths;
  for (AesPath p : {AesPath::Portable, AesPath::AesNi, AesPath::Neon})
    if (aes_detail::ops_for(p)) paths.push_back(p);
  return paths;
}

const char* aes_path_name(AesPath path) {
  switch (path) {
    case AesPath::Portable:
      return "portable";
    case AesPath::AesNi:
      return "aesni";
    case AesPath::Neon:
      return "neon";
  }
  return "unknown";
}

void force_aes_path(AesPath path) {
  const AesOps* ops = aes_detail::ops_for(path);
  check(ops != nullptr, "AES path unavailable on this processor");
  aes_detail::active.store(ops, std::memory_order_relaxed);
}

}  // namespace zintra
