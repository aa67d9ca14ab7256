// The one dispatch point of the AES layer.
#include "crypto/aes.h"

namespace zintra {

namespace aes_detail {
namespace {

// The guards match those around the declarations in aes.h, so each row names a table that exists
// on its architecture.
constexpr IsaTable<AesOps> TABLES[] = {
    {IsaPath::Portable, runs_anywhere, &PORTABLE_OPS},
#if defined(__x86_64__)
    {IsaPath::AesNi, [](const CpuFeatures& f) { return f.aesni; }, &AESNI_OPS},
#endif
#if defined(__aarch64__)
    {IsaPath::Neon, [](const CpuFeatures& f) { return f.arm_aes; }, &NEON_OPS},
#endif
};

// Positional, in AesOps field order: a new operation needs its own entry here.
constexpr AesOps BOOTSTRAP = {first_use<aes_dispatch, &AesOps::encrypt>,
                              first_use<aes_dispatch, &AesOps::counter>};

}  // namespace
}  // namespace aes_detail

// constinit rejects dynamic initialization, so the starting state cannot depend on initialization
// order across files.
constinit IsaDispatch<AesOps> aes_dispatch{"AES", aes_detail::TABLES, &aes_detail::BOOTSTRAP};

}  // namespace zintra
