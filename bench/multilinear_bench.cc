// Multilinear tables and kernels: the parallel eq table and the one-pass (eval, next_eval)
// evaluation of a source, each at one thread and at the machine's thread count.
#include <benchmark/benchmark.h>

#include <random>
#include <thread>
#include <vector>

#include "core/parallel.h"
#include "multilinear/eq_table.h"
#include "multilinear/poly_variant.h"
#include "multilinear/source_kernels.h"
#include "multilinear/split_eq_tables.h"

namespace zintra {
namespace {

std::vector<B128> random_b128s(size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<B128> v(n);
  for (auto& x : v) x = B128(rng(), rng());
  return v;
}

// Adds (x, 1) and (x, hardware threads) for every x.
void at_one_and_all_threads(benchmark::internal::Benchmark* b, std::vector<int64_t> xs) {
  const int64_t all = std::max(1u, std::thread::hardware_concurrency());
  for (int64_t x : xs) {
    b->Args({x, 1});
    if (all > 1) b->Args({x, all});
  }
  b->ArgNames({"", "threads"});
}

// Entries per second of eq_table_par over a point of k coordinates.
void BM_EqTablePar(benchmark::State& state) {
  const auto point = random_b128s(state.range(0), 1);
  with_pool_threads(state.range(1), [&] {
    for (auto _ : state) benchmark::DoNotOptimize(eq_table_par(point).data());
  });
  state.SetItemsProcessed(state.iterations() * (int64_t{1} << state.range(0)));
}
BENCHMARK(BM_EqTablePar)->Apply([](auto* b) {
                          at_one_and_all_threads(b, {18, 20, 22});
                        }) -> Unit(benchmark::kMillisecond) -> UseRealTime();

enum SourceFamily { B32_COLUMN, B128_COLUMN, PACKED_BIT };

// Rows per second of source_row_sums_job over 2^20 rows.
void BM_AccumulateSourceRows(benchmark::State& state) {
  constexpr size_t N_VARS = 20;
  constexpr size_t ROWS = size_t{1} << N_VARS;
  const SplitEqTables tables(random_b128s(N_VARS, 2));
  const auto words = random_b128s(ROWS, 3);  // 16 random bytes per row
  PolyVariant source;
  switch (state.range(0)) {
    case B32_COLUMN:
      source = PolyVariant::Column(ColumnType::B32, words.data(), ROWS);
      state.SetLabel("B32 column");
      break;
    case B128_COLUMN:
      source = PolyVariant::Column(ColumnType::B128, words.data(), ROWS);
      state.SetLabel("B128 column");
      break;
    default:
      source = PolyVariant::ExpandBit(ColumnType::B64, 5, words.data(), ROWS);
      state.SetLabel("packed bit (B64, bit 5)");
      break;
  }
  with_pool_threads(state.range(1), [&] {
    for (auto _ : state) benchmark::DoNotOptimize(source_row_sums_job(source, tables));
  });
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(ROWS));
}
BENCHMARK(BM_AccumulateSourceRows)
    ->Apply([](auto* b) {
      at_one_and_all_threads(b, {B32_COLUMN, B128_COLUMN, PACKED_BIT});
    }) -> Unit(benchmark::kMillisecond) -> UseRealTime();

}  // namespace
}  // namespace zintra
