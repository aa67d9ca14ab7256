// NTT chiplet definition: the kernel builder rebuilds it for every matching table of every
// proof, so its cost is paid per table. Building is single-threaded.
#include <benchmark/benchmark.h>

#include <optional>

#include "chiplets/ntt/ntt_chiplet.h"

namespace zintra {
namespace {

void BM_NttChipletBuild(benchmark::State& state) {
  const NttParams params = NTT_REGISTERED_PARAMS[1];  // q = 8380417
  const uint64_t k = static_cast<uint64_t>(state.range(0));
  for (auto _ : state) {
    std::optional<NttChiplet> chip = NttChiplet::build(params, k);
    if (!chip) state.SkipWithError("build failed");
    benchmark::DoNotOptimize(chip);
  }
}

BENCHMARK(BM_NttChipletBuild)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zintra
