// The SHA-256 chiplet's zerocheck at four rounds per row: one 2^14-row table of 1,024 honest
// compressions, proven with the built-in kernel and with none (the generic evaluator), whole
// and for round 0 alone; round 1 alone with the kernel; the constraints' compilation and the
// sumcheck state's set-up alone (BM_Sha256CompileRounds, BM_Sha256SetUpRounds: the same
// compressions at R rounds per row, argument R). Items are compressions.
//
// Whole proofs: b compressions at R rounds per row requested on "sha256_rounds" by a main
// table, proven by prove_instance under the benchmark configuration with zero knowledge on,
// with the built-in kernels and with none (arguments b, then R); the ZkOff variants the same
// with zero knowledge off; BM_Sha256ProveZk with the built-in kernels, zero knowledge off and
// on (arguments b, R, zk); BM_Sha256ProveUnchecked as BM_Sha256Prove without the refusal of
// false witnesses.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <bit>
#include <map>
#include <memory>
#include <random>
#include <utility>
#include <vector>

#include "chiplet_zerocheck.h"
#include "chiplets/sha256/sha256_chiplet.h"
#include "statement/bit_sums.h"
#include "statement/virtual_expander.h"
#include "sumcheck/internal/state.h"
#include "testkit/sha256_statement.h"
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

// The table of BLOCKS compressions at r rounds per row (2^14 rows at four), made once.
const Sha256Input& sha256_input(uint64_t r = ROUNDS_PER_ROW) {
  static std::map<uint64_t, std::unique_ptr<Sha256Input>> made;
  std::unique_ptr<Sha256Input>& in = made[r];
  if (!in) {
    in = std::make_unique<Sha256Input>();
    in->def = *sha256_chiplet_factory(r);
    std::mt19937_64 rng(22);
    std::vector<test::Sha256Compression> blocks(BLOCKS);
    for (auto& b : blocks) {
      for (auto& x : b.state_in) x = static_cast<uint32_t>(rng());
      for (auto& x : b.message) x = static_cast<uint32_t>(rng());
    }
    const uint64_t rows = BLOCKS * (64 / r);
    in->witness = test::sha256_witness(blocks, r, rows);
    const auto vars = static_cast<uint64_t>(std::countr_zero(rows));
    in->compiled = compile_chiplet(in->def, in->witness.columns(), vars, rng);
  }
  return *in;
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

// Round 1 alone (the block path), after round 0 and its fold.
void round1(benchmark::State& state, bool kernel, size_t threads) {
  const Sha256Input& in = sha256_input();
  in_pool(state, threads, [&] {
    SumcheckState st(in.compiled.problem, kernel ? in.kernels(in.def) : KernelList{});
    st.round_poly(B128::zero());
    st.fold(B128(0x1234567, 0x89abcdef));
    for (auto _ : state) {
      auto values = st.round_poly(B128::zero());
      benchmark::DoNotOptimize(values);
    }
  });
  state.SetItemsProcessed(state.iterations() * BLOCKS);
}

// The table's set-up before the rounds: the constraints' compilation alone, or the sumcheck
// state built from the compiled problem with its kernels (selected outside the timing) and
// released again.
void compile(benchmark::State& state, size_t threads, uint64_t r = ROUNDS_PER_ROW) {
  const Sha256Input& in = sha256_input(r);
  auto sources = in.def.virtual_expander->expand(in.witness.columns());
  const std::vector<B128> point(std::countr_zero(BLOCKS * (64 / r)), B128(0x1234567, 0x89abcdef));
  in_pool(state, threads, [&] {
    for (auto _ : state) {
      auto c = compile_constraints(in.def.constraint_ast, *sources, {B128::one(), point},
                                   B128(0x55, 0x77));
      benchmark::DoNotOptimize(c);
    }
  });
}

void set_up(benchmark::State& state, size_t threads, uint64_t r = ROUNDS_PER_ROW) {
  const Sha256Input& in = sha256_input(r);
  in_pool(state, threads, [&] {
    for (auto _ : state) {
      state.PauseTiming();
      KernelList kernels = in.kernels(in.def);
      state.ResumeTiming();
      SumcheckState st(in.compiled.problem, std::move(kernels));
      benchmark::DoNotOptimize(st);
    }
  });
}

const test::Sha256Statement& sha256_statement_of(uint64_t blocks, uint64_t r) {
  static std::map<std::pair<uint64_t, uint64_t>, std::unique_ptr<test::Sha256Statement>> made;
  std::unique_ptr<test::Sha256Statement>& s = made[{blocks, r}];
  if (!s) {
    std::mt19937_64 rng(blocks);
    std::vector<test::Sha256Compression> inputs(blocks);
    for (auto& b : inputs) {
      for (auto& x : b.state_in) x = static_cast<uint32_t>(rng());
      for (auto& x : b.message) x = static_cast<uint32_t>(rng());
    }
    const uint64_t rows = std::bit_ceil(std::max<uint64_t>(blocks * (64 / r), 16));
    s = std::make_unique<test::Sha256Statement>(test::sha256_statement(inputs, r, rows));
  }
  return *s;
}

// Compressions per second (items), ms and proof bytes per compression.
void prove(benchmark::State& state, bool kernels, size_t threads, bool zk,
           WitnessChecks checks = WitnessChecks::On) {
  const uint64_t blocks = static_cast<uint64_t>(state.range(0));
  const test::Sha256Statement& s =
      sha256_statement_of(blocks, static_cast<uint64_t>(state.range(1)));
  prove_statement(state, s.program, s.instance, s.witness, kernels, threads, blocks, "block", zk,
                  checks);
}

void BM_Sha256Prove(benchmark::State& s) { prove(s, true, 0, true); }
void BM_Sha256Prove1T(benchmark::State& s) { prove(s, true, 1, true); }
// Without the witness checks: their cost is BM_Sha256Prove's time less this one's.
void BM_Sha256ProveUnchecked(benchmark::State& s) { prove(s, true, 0, true, WitnessChecks::Off); }
void BM_Sha256ProveGeneric(benchmark::State& s) { prove(s, false, 0, true); }
void BM_Sha256ProveGeneric1T(benchmark::State& s) { prove(s, false, 1, true); }
void BM_Sha256ProveZkOff(benchmark::State& s) { prove(s, true, 0, false); }
void BM_Sha256ProveZkOff1T(benchmark::State& s) { prove(s, true, 1, false); }
void BM_Sha256ProveGenericZkOff(benchmark::State& s) { prove(s, false, 0, false); }
void BM_Sha256ProveGenericZkOff1T(benchmark::State& s) { prove(s, false, 1, false); }
void BM_Sha256ProveZk(benchmark::State& s) { prove(s, true, 0, s.range(2) != 0); }

// Kernel selection for the table: its fingerprint, the registry lookup and the kernel build.
void BM_Sha256SelectKernels(benchmark::State& state) {
  const Sha256Input& in = sha256_input();
  for (auto _ : state) {
    KernelList k = in.kernels(in.def);
    benchmark::DoNotOptimize(k);
  }
}

void BM_Sha256Zerocheck(benchmark::State& s) { zerocheck(s, true, 0); }
void BM_Sha256Zerocheck1T(benchmark::State& s) { zerocheck(s, true, 1); }
void BM_Sha256ZerocheckGeneric(benchmark::State& s) { zerocheck(s, false, 0); }
void BM_Sha256ZerocheckGeneric1T(benchmark::State& s) { zerocheck(s, false, 1); }
void BM_Sha256Compile(benchmark::State& s) { compile(s, 0); }
void BM_Sha256Compile1T(benchmark::State& s) { compile(s, 1); }
void BM_Sha256CompileRounds(benchmark::State& s) {
  compile(s, 0, static_cast<uint64_t>(s.range(0)));
}
void BM_Sha256CompileRounds1T(benchmark::State& s) {
  compile(s, 1, static_cast<uint64_t>(s.range(0)));
}
void BM_Sha256SetUp(benchmark::State& s) { set_up(s, 0); }
void BM_Sha256SetUp1T(benchmark::State& s) { set_up(s, 1); }
void BM_Sha256SetUpRounds(benchmark::State& s) { set_up(s, 0, static_cast<uint64_t>(s.range(0))); }
void BM_Sha256SetUpRounds1T(benchmark::State& s) {
  set_up(s, 1, static_cast<uint64_t>(s.range(0)));
}
void BM_Sha256Round0(benchmark::State& s) { round0(s, true, 0); }
void BM_Sha256Round0_1T(benchmark::State& s) { round0(s, true, 1); }
void BM_Sha256Round0Generic(benchmark::State& s) { round0(s, false, 0); }
void BM_Sha256Round0Generic1T(benchmark::State& s) { round0(s, false, 1); }
void BM_Sha256Round1(benchmark::State& s) { round1(s, true, 0); }
void BM_Sha256Round1_1T(benchmark::State& s) { round1(s, true, 1); }

BENCHMARK(BM_Sha256SelectKernels)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sha256Zerocheck1T)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Sha256Zerocheck)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Sha256ZerocheckGeneric1T)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Sha256ZerocheckGeneric)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Sha256Round0_1T)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Sha256Round0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Sha256Round0Generic1T)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Sha256Round0Generic)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Sha256Compile1T)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Sha256Compile)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Sha256SetUp1T)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Sha256SetUp)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Sha256CompileRounds1T)
    ->Arg(1)
    ->Arg(4)
    ->Arg(16)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_Sha256CompileRounds)
    ->Arg(1)
    ->Arg(4)
    ->Arg(16)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_Sha256SetUpRounds1T)->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Sha256SetUpRounds)->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Sha256Round1_1T)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Sha256Round1)->Unit(benchmark::kMillisecond)->UseRealTime();

#define SHA256_PROVE_BENCH(name)              \
  BENCHMARK(name)                             \
      ->ArgsProduct({{32, 1024}, {1, 4, 16}}) \
      ->Unit(benchmark::kMillisecond)         \
      ->UseRealTime()
SHA256_PROVE_BENCH(BM_Sha256Prove1T);
SHA256_PROVE_BENCH(BM_Sha256Prove);
SHA256_PROVE_BENCH(BM_Sha256ProveUnchecked);
SHA256_PROVE_BENCH(BM_Sha256ProveGeneric1T);
SHA256_PROVE_BENCH(BM_Sha256ProveGeneric);
SHA256_PROVE_BENCH(BM_Sha256ProveZkOff1T);
SHA256_PROVE_BENCH(BM_Sha256ProveZkOff);
SHA256_PROVE_BENCH(BM_Sha256ProveGenericZkOff1T);
SHA256_PROVE_BENCH(BM_Sha256ProveGenericZkOff);
BENCHMARK(BM_Sha256ProveZk)
    ->ArgsProduct({{32, 1024}, {4}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The evaluations at the final point of every column source of the 1,024-block table at
// R = 16 (2^12 rows, about 9,000 sources), on all threads and on one.
struct EvalBitsInput {
  ChipletDef def;
  test::Sha256Witness witness;
  std::vector<PolyVariant> sources;
};

const EvalBitsInput& eval_bits_input() {
  static const std::unique_ptr<EvalBitsInput> input = [] {
    auto in = std::make_unique<EvalBitsInput>();
    in->def = *sha256_chiplet_factory(16);
    std::mt19937_64 rng(23);
    std::vector<test::Sha256Compression> blocks(1024);
    for (auto& b : blocks) {
      for (auto& x : b.state_in) x = static_cast<uint32_t>(rng());
      for (auto& x : b.message) x = static_cast<uint32_t>(rng());
    }
    in->witness = test::sha256_witness(blocks, 16, 4096);
    in->sources = std::move(table_sources(in->def.virtual_expander, in->witness.columns())).value();
    return in;
  }();
  return *input;
}

void eval_bits(benchmark::State& state, size_t threads) {
  const EvalBitsInput& in = eval_bits_input();
  std::vector<B128> point;
  for (uint64_t i = 0; i < 12; ++i) point.push_back(B128(0x1234567 + 77 * i, 0x89abcdef * (i + 3)));
  const BitSumTables tables(point);
  in_pool(state, threads, [&] {
    for (auto _ : state) {
      auto v = eval_bit_columns(in.sources, tables);
      benchmark::DoNotOptimize(v);
    }
  });
}

void BM_Sha256EvalBits(benchmark::State& s) { eval_bits(s, 0); }
void BM_Sha256EvalBits1T(benchmark::State& s) { eval_bits(s, 1); }
BENCHMARK(BM_Sha256EvalBits)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Sha256EvalBits1T)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace zintra
