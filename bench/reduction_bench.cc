// The evaluation reduction on the ring-switch table of 2^20 rows (32 B32 columns, a packed B8
// column, a blind, the ring blind, two h columns): the ring switch against one row-sum pass
// over its 35 columns, the ring transparent pass alone, and the whole batched evaluation
// without a pad and its part after the ring switch, at one thread and at the machine's
// thread count.
#include <benchmark/benchmark.h>

#include <thread>

#include "bench/in_pool.h"
#include "multilinear/eq_table.h"
#include "multilinear/source_kernels.h"
#include "multilinear/split_eq_tables.h"
#include "reduction/eval_batch.h"
#include "reduction/ring_switch.h"
#include "reduction/tensor_row.h"
#include "sumcheck/pooled.h"
#include "testkit/ring_switch_fixture.h"

namespace zintra {
namespace {

void one_and_all(benchmark::internal::Benchmark* b) {
  const int64_t all = std::max(1u, std::thread::hardware_concurrency());
  b->Args({20, 1});
  if (all > 1) b->Args({20, all});
  b->ArgNames({"", "threads"})->Unit(benchmark::kMillisecond)->UseRealTime();
}

const test::RingBenchTable& table20() {
  static const test::RingBenchTable t = test::ring_bench_table(20, 1);
  return t;
}

std::vector<B128> challenges(size_t n, uint64_t seed) {
  std::vector<B128> v(n);
  for (auto& x : v) x = B128(seed * 0x9e3779b97f4a7c15ull + (&x - v.data()), seed);
  return v;
}

void BM_RingSwitch(benchmark::State& state) {
  const auto& t = table20();
  const EvalTableInput in = t.input();
  const auto rmix = challenges(7, 2);
  in_pool(state, state.range(1), [&] {
    for (auto _ : state) {
      auto r = ring_switch(in, t.plan.layouts[0], B128(3, 5), {}, rmix);
      benchmark::DoNotOptimize(r.ok());
    }
  });
}
BENCHMARK(BM_RingSwitch)->Apply(one_and_all);

// The pass ring switching is measured against: (eval, next_eval) of the table's 35 columns.
void BM_RingSwitchRowSums(benchmark::State& state) {
  const auto& t = table20();
  const auto sources = t.row_sum_sources();
  in_pool(state, state.range(1), [&] {
    const SplitEqTables tables(t.point);
    for (auto _ : state) benchmark::DoNotOptimize(source_row_sums(sources, tables).data());
  });
}
BENCHMARK(BM_RingSwitchRowSums)->Apply(one_and_all);

void BM_RingTransparent(benchmark::State& state) {
  const auto& t = table20();
  const auto rmix = challenges(7, 2);
  in_pool(state, state.range(1), [&] {
    const std::vector<B128> d = eq_table_par(t.point);
    for (auto _ : state) benchmark::DoNotOptimize(ring_transparent_table(d, rmix).ok());
  });
}
BENCHMARK(BM_RingTransparent)->Apply(one_and_all);

void BM_EvalBatch(benchmark::State& state) {
  const auto& t = table20();
  const EvalTableInput in = t.input();
  Config config;
  config.num_queries = 256;
  config.ldt_support_size = 300;
  in_pool(state, state.range(1), [&] {
    for (auto _ : state) {
      Transcript tr;
      auto r = prove_eval_batch(t.plan, std::span(&in, 1), config, tr, nullptr, nullptr);
      benchmark::DoNotOptimize(r.ok());
    }
  });
}
BENCHMARK(BM_EvalBatch)->Apply(one_and_all);

// The part of the batched evaluation after the ring switch: the pooled sumcheck over the
// switched table and the tensor row (without its canonical mapping and records), for the split
// against BM_RingSwitch.
void BM_EvalAfterRingSwitch(benchmark::State& state) {
  const auto& t = table20();
  const EvalTableInput in = t.input();
  Config config;
  config.num_queries = 256;
  config.ldt_support_size = 300;
  const B128 eta(3, 5);
  const auto rmix = challenges(7, 2);
  const uint64_t k = t.plan.num_vars;
  const uint64_t s = choose_code_shape(config.code_params(), uint64_t{1} << k).support_size;
  in_pool(state, state.range(1), [&] {
    std::vector<RingSwitchTables> tables;
    tables.push_back(std::move(ring_switch(in, t.plan.layouts[0], eta, {}, rmix).value()));
    const std::vector<bool> lead = {tables[0].transparent.has_value()};
    for (auto _ : state) {
      Transcript tr;
      const std::vector<SumcheckProblem> problems = build_eval_sumcheck(tables, t.plan.layouts);
      auto pooled = prove_pooled_sumcheck(t.plan.max_num_vars(), problems, lead, tr, nullptr,
                                          nullptr, B128());
      auto q = tensor_query_row(tables, pooled->table_claims, std::span(&in, 1), t.plan.layouts,
                                pooled->challenges, eta, B128(7, 11), k, s);
      benchmark::DoNotOptimize(q.ok());
    }
  });
}
BENCHMARK(BM_EvalAfterRingSwitch)->Apply(one_and_all);

}  // namespace
}  // namespace zintra
