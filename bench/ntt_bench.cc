// The NTT chiplet: the zerocheck of two honest 2,048-row generator tables (q = 3329 with a
// forward and an inverse step; q = 8380417 with the k = 4 MAC and a forward step), their bit
// area as packed B32 words, proven with no kernel, with the kernel on its block path only and
// with its direct rounds; rounds 0, 1 and 2 alone on each path; the generator's rows per second;
// and one build of the chiplet definition, which the kernel builder repeats per matching
// table. Items are rows.
//
// Whole proofs: the registered q = 8380417 table with its k = 4 MAC (1,024 rows) as the chiplet
// table of a statement whose main table is one B32 column of 8 rows, proven by prove_instance
// under the benchmark configuration with zero knowledge on, with the built-in kernels and with
// none. No table requests the chiplet's coefficients, so its bus does not balance and the
// statement is proven unchecked. Items are proofs.
#include <benchmark/benchmark.h>

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <vector>

#include "chiplet_zerocheck.h"
#include "chiplets/ntt/ntt_chiplet.h"
#include "in_pool.h"
#include "sumcheck/internal/state.h"
#include "sumcheck/prove.h"
#include "testkit/bench_statement.h"
#include "testkit/forwarding_kernel.h"
#include "testkit/ntt_tables.h"
#include "testkit/ntt_witness.h"

namespace zintra {
namespace {

struct NttBenchTable : ChipletZerocheck {
  NttChiplet chip;
  std::map<uint16_t, test::Poly> inputs;
  std::unique_ptr<test::NttSourceTable> table;
};

// 0: q = 3329, forward then inverse; 1: q = 8380417, the k = 4 MAC then a forward step.
const NttBenchTable& bench_table(int which) {
  static std::unique_ptr<NttBenchTable> tables[2];
  if (tables[which]) return *tables[which];
  auto t = std::make_unique<NttBenchTable>();
  const NttParams& p = NTT_REGISTERED_PARAMS[which];
  std::mt19937_64 rng(3329 + which);
  auto poly = [&] {
    test::Poly f{};
    for (uint32_t& c : f) c = static_cast<uint32_t>(rng() % p.q);
    return f;
  };
  std::vector<WiringStep> steps;
  uint32_t next = 1;
  uint16_t forward_in = 1;
  if (which == 1) {
    steps = std::move(*ntt_builtin_steps(4, next)).value();
    for (uint16_t l = 1; l <= 5; ++l) t->inputs[l] = poly();
    forward_in = static_cast<uint16_t>(next++);
    steps.push_back({NttStep{{}, forward_in, static_cast<uint16_t>(next++), false, false}});
  } else {
    steps.push_back({NttStep{{}, 1, 2, false, false}});
    steps.push_back({NttStep{{}, 2, 3, true, false}});
    next = 4;
  }
  t->inputs[forward_in] = poly();
  t->chip = *NttChiplet::from_steps(p, std::move(steps), next);
  const test::NttTrace trace = test::ntt_witness(t->chip, t->inputs);
  t->table = test::ntt_source_table(t->chip, trace, trace.rows, test::NttPacking::B32, 11);
  t->compiled = t->table->compiled;
  tables[which] = std::move(t);
  return *tables[which];
}

enum Path { GENERIC = 0, BLOCK = 1, DIRECT = 2 };

KernelList kernels_for(const NttBenchTable& t, int path) {
  if (path == GENERIC) return {};
  KernelList list = t.kernels(t.chip.def);
  if (path == DIRECT) return list;
  static std::atomic<int> calls{0};
  KernelList out;
  for (auto& k : list)
    out.push_back(std::make_unique<test::ForwardingKernel>(std::move(k), false, calls));
  return out;
}

// Args: table, path, threads (0: all).
void BM_NttZerocheck(benchmark::State& state) {
  const NttBenchTable& t = bench_table(static_cast<int>(state.range(0)));
  const int path = static_cast<int>(state.range(1));
  if (path != GENERIC && t.kernels(t.chip.def).size() != 1) state.SkipWithError("no kernel");
  in_pool(state, static_cast<size_t>(state.range(2)), [&] {
    for (auto _ : state) {
      Transcript tr;
      auto out = prove_sumcheck(t.compiled.problem, tr, kernels_for(t, path), nullptr, nullptr,
                                B128::zero());
      benchmark::DoNotOptimize(out);
    }
  });
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(t.table->rows));
}

// Args: table, round (0, 1, or 2: the first on folded rows), path, threads: one round
// polynomial.
void BM_NttZerocheckRound(benchmark::State& state) {
  const NttBenchTable& t = bench_table(static_cast<int>(state.range(0)));
  const int round = static_cast<int>(state.range(1));
  const int path = static_cast<int>(state.range(2));
  in_pool(state, static_cast<size_t>(state.range(3)), [&] {
    SumcheckState st(t.compiled.problem, kernels_for(t, path));
    for (int r = 0; r < round; ++r) st.fold(B128(0x1234567 + r, 0x89abcdef));
    for (auto _ : state) {
      auto poly = st.round_poly(B128::zero());
      benchmark::DoNotOptimize(poly);
    }
  });
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(t.table->rows));
}

// Args: table: the generator filling every row.
void BM_NttWitness(benchmark::State& state) {
  const NttBenchTable& t = bench_table(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    test::NttTrace trace = test::ntt_witness(t.chip, t.inputs);
    benchmark::DoNotOptimize(trace);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(t.table->rows));
}

struct NttProofStatement {
  test::BenchStatement statement;
  WitnessSet witness = test::bench_witness(3, 7, 1);  // the main table's column
};

const NttProofStatement& ntt_proof_statement() {
  static const std::unique_ptr<NttProofStatement> s = [] {
    auto out = std::make_unique<NttProofStatement>();
    out->statement = test::bench_statement(3, 1);
    out->statement.program.chiplet_defs.push_back(test::honest_ntt_chiplet(1).def);
    out->witness.chiplets.push_back(
        test::ntt_column_trace(test::honest_ntt_chiplet(1), test::honest_ntt_trace(1)));
    return out;
  }();
  return *s;
}

void prove(benchmark::State& state, bool kernels, size_t threads) {
  const NttProofStatement& s = ntt_proof_statement();
  prove_statement(state, s.statement.program, s.statement.instance, s.witness, kernels, threads, 1,
                  "proof", true, WitnessChecks::Off);
}

void BM_NttProve(benchmark::State& s) { prove(s, true, 0); }
void BM_NttProve1T(benchmark::State& s) { prove(s, true, 1); }
void BM_NttProveGeneric(benchmark::State& s) { prove(s, false, 0); }
void BM_NttProveGeneric1T(benchmark::State& s) { prove(s, false, 1); }

void BM_NttChipletBuild(benchmark::State& state) {
  const NttParams params = NTT_REGISTERED_PARAMS[1];  // q = 8380417
  const uint64_t k = static_cast<uint64_t>(state.range(0));
  for (auto _ : state) {
    std::optional<NttChiplet> chip = NttChiplet::build(params, k);
    if (!chip) state.SkipWithError("build failed");
    benchmark::DoNotOptimize(chip);
  }
}

void zerocheck_args(benchmark::internal::Benchmark* b) {
  b->ArgNames({"table", "path", "threads"});
  for (int64_t table : {0, 1})
    for (int64_t path : {GENERIC, BLOCK, DIRECT})
      for (int64_t threads : {1, 0}) b->Args({table, path, threads});
}

void round_args(benchmark::internal::Benchmark* b) {
  b->ArgNames({"table", "round", "path", "threads"});
  for (int64_t table : {0, 1})
    for (int64_t round : {0, 1, 2})
      for (int64_t path : {GENERIC, BLOCK, DIRECT})
        for (int64_t threads : {1, 0}) b->Args({table, round, path, threads});
}

BENCHMARK(BM_NttZerocheck)->Apply(zerocheck_args)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_NttZerocheckRound)->Apply(round_args)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_NttWitness)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NttChipletBuild)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NttProve1T)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_NttProve)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_NttProveGeneric1T)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_NttProveGeneric)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace zintra
