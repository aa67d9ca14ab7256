// The one dispatch point of the carry-less multiplication layer.
#include "field/clmul_isa.h"

namespace zintra {
namespace clmul_detail {
namespace {

// The Avx2 row tests pclmul as well as vpclmul because AVX2_OPS takes its scalar kernels from the
// PCLMULQDQ file.
constexpr IsaTable<ClmulOps> TABLES[] = {
    {IsaPath::Portable, runs_anywhere, &PORTABLE_OPS},
#if defined(__x86_64__)
    {IsaPath::Pclmul, [](const CpuFeatures& f) { return f.pclmul; }, &PCLMUL_OPS},
    {IsaPath::Avx2, [](const CpuFeatures& f) { return f.pclmul && f.vpclmul; }, &AVX2_OPS},
#endif
#if defined(__aarch64__)
    {IsaPath::Neon, [](const CpuFeatures& f) { return f.neon && f.pmull; }, &NEON_OPS},
#endif
};

// ENTRY is a pointer to a ClmulOps member; auto lets one template serve fields of different
// signatures.
template <auto ENTRY>
constexpr auto boot = first_use<clmul_dispatch, ENTRY>;

// A field left out here would be a null pointer, so a new kernel needs its entry too.
constinit const ClmulOps BOOTSTRAP_OPS = {
    boot<&ClmulOps::mul>,       boot<&ClmulOps::square>,  boot<&ClmulOps::clmul64>,
    boot<&ClmulOps::clmul8x16>, boot<&ClmulOps::mul_b32>, boot<&ClmulOps::mul_b64>,
    boot<&ClmulOps::mul4>,      boot<&ClmulOps::mul4_n>,  boot<&ClmulOps::mul_add4_n>,
    boot<&ClmulOps::dot4_n>,
};

}  // namespace
}  // namespace clmul_detail

// Constant initialization makes the dispatcher usable from other files' static initializers.
constinit IsaDispatch<ClmulOps> clmul_dispatch{"clmul", clmul_detail::TABLES,
                                               &clmul_detail::BOOTSTRAP_OPS};

}  // namespace zintra
