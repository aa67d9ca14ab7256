// The SHA-256 chiplet's zerocheck at four rounds per row: one 2^14-row table of 1,024 honest
// compressions, proven with the built-in kernel and with none (the generic evaluator), whole
// and for round 0 alone. Items are compressions.
#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <vector>

#include "chiplet_zerocheck.h"
#include "chiplets/sha256/sha256_chiplet.h"
#include "sumcheck/internal/state.h"
#include "testkit/sha256_witness.h"

namespace zintra {
namespace {

constexpr uint64_t ROUNDS_PER_ROW = 4;
constexpr uint64_t ROWS = uint64_t{1} << 14;
constexpr uint64_t BLOCKS = ROWS / (64 / ROUNDS_PER_ROW);

struct Sha256Input : ChipletZerocheck {
  ChipletDef def;
  test::Sha256Witness witness;
};

const Sha256Input& sha256_input() {
  static const std::unique_ptr<Sha256Input> input = [] {
    auto in = std::make_unique<Sha256Input>();
    in->def = *sha256_chiplet_factory(ROUNDS_PER_ROW);
    std::mt19937_64 rng(22);
    std::vector<test::Sha256Compression> blocks(BLOCKS);
    for (auto& b : blocks) {
      for (auto& x : b.state_in) x = static_cast<uint32_t>(rng());
      for (auto& x : b.message) x = static_cast<uint32_t>(rng());
    }
    in->witness = test::sha256_witness(blocks, ROUNDS_PER_ROW, ROWS);
    auto sources = in->def.virtual_expander->expand(in->witness.columns());
    std::vector<B128> point(14);
    for (B128& x : point) x = B128(rng(), rng());
    auto compiled = compile_constraints(in->def.constraint_ast, *sources, {B128::one(), point},
                                        B128(rng(), rng()));
    in->compiled = std::move(compiled).value();
    return in;
  }();
  return *input;
}

void zerocheck(benchmark::State& state, bool kernel, size_t threads) {
  const Sha256Input& in = sha256_input();
  prove_chiplet_zerocheck(state, in, in.def, kernel, threads, BLOCKS);
}

void round0(benchmark::State& state, bool kernel, size_t threads) {
  const Sha256Input& in = sha256_input();
  in_pool(state, threads, [&] {
    SumcheckState st(in.compiled.problem, kernel ? in.kernels(in.def) : KernelList{});
    for (auto _ : state) {
      auto values = st.round_poly(B128::zero());
      benchmark::DoNotOptimize(values);
    }
  });
  state.SetItemsProcessed(state.iterations() * BLOCKS);
}

void BM_Sha256Zerocheck(benchmark::State& s) { zerocheck(s, true, 0); }
void BM_Sha256Zerocheck1T(benchmark::State& s) { zerocheck(s, true, 1); }
void BM_Sha256ZerocheckGeneric(benchmark::State& s) { zerocheck(s, false, 0); }
void BM_Sha256ZerocheckGeneric1T(benchmark::State& s) { zerocheck(s, false, 1); }
void BM_Sha256Round0(benchmark::State& s) { round0(s, true, 0); }
void BM_Sha256Round0_1T(benchmark::State& s) { round0(s, true, 1); }
void BM_Sha256Round0Generic(benchmark::State& s) { round0(s, false, 0); }
void BM_Sha256Round0Generic1T(benchmark::State& s) { round0(s, false, 1); }

BENCHMARK(BM_Sha256Zerocheck1T)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Sha256Zerocheck)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Sha256ZerocheckGeneric1T)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Sha256ZerocheckGeneric)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Sha256Round0_1T)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Sha256Round0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Sha256Round0Generic1T)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Sha256Round0Generic)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace zintra
