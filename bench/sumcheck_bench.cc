// The zerocheck, the largest cost of a proof: 2^20 rows, 32 B32 columns, 8 eq terms of
// degree 3. As the constraint lowering writes linear parts, each term multiplies two
// combinations of two columns each by the eq source: c_t (a + x b)(c + y d) eq.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "core/parallel.h"
#include "multilinear/poly_variant.h"
#include "sumcheck/prove.h"

namespace zintra {
namespace {

constexpr uint64_t VARS = 20;
constexpr size_t COLUMNS = 32;
constexpr size_t TERMS = 8;

struct ZerocheckInput {
  std::vector<std::vector<uint32_t>> columns;
  SumcheckProblem problem;
};

ZerocheckInput make_zerocheck() {
  std::mt19937_64 rng(1);
  auto b128 = [&] { return B128(rng(), rng()); };
  ZerocheckInput in;
  in.columns.resize(COLUMNS);
  for (auto& c : in.columns) {
    c.resize(size_t{1} << VARS);
    for (auto& x : c) x = static_cast<uint32_t>(rng());
  }
  SumcheckProblem& p = in.problem;
  p.num_vars = VARS;
  for (const auto& c : in.columns)
    p.sources.push_back(PolyVariant::Column(ColumnType::B32, c.data(), c.size()));
  std::vector<B128> point(VARS);
  for (B128& x : point) x = b128();
  p.sources.push_back(PolyVariant::ScaledEq(B128::one(), point));
  p.eq_source = COLUMNS;
  for (size_t t = 0; t < TERMS; ++t) {
    SumcheckTerm term{b128(), {}};
    for (size_t half = 0; half < 2; ++half) {
      const uint64_t a = 4 * t + 2 * half;
      p.sources.push_back(PolyVariant::LinearCombination({a, a + 1}, {B128::one(), b128()}));
      term.source_indices.push_back(p.sources.size() - 1);
    }
    term.source_indices.push_back(COLUMNS);
    p.terms.push_back(std::move(term));
  }
  return in;
}

void zerocheck(benchmark::State& state, size_t threads) {
  static const ZerocheckInput input = make_zerocheck();
  auto body = [&] {
    for (auto _ : state) {
      Transcript t;
      auto out = prove_sumcheck(input.problem, t, nullptr, nullptr, B128::zero());
      benchmark::DoNotOptimize(out);
    }
  };
  if (threads == 0)
    run_in_pool(body);
  else
    with_pool_threads(threads, body);
  state.counters["threads"] = static_cast<double>(threads == 0 ? pool_threads() : threads);
  state.SetItemsProcessed(state.iterations() * (int64_t{1} << VARS));
}

void BM_Zerocheck(benchmark::State& state) { zerocheck(state, 0); }
void BM_Zerocheck1T(benchmark::State& state) { zerocheck(state, 1); }
BENCHMARK(BM_Zerocheck1T)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Zerocheck)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace zintra
