// The zerocheck, the largest cost of a proof: 2^20 rows, 32 B32 columns, 8 eq terms of
// degree 3. As the constraint lowering writes linear parts, each term multiplies two
// combinations of two columns each by the eq source: c_t (a + x b)(c + y d) eq. A second
// shape reads single bits of packed B64 columns, grouped and ungrouped.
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

// The packed-bit zerocheck: 64 bit sources, 8 canonical bits of each of 8 B64 columns, in 32
// eq terms c_t a b eq. Grouped, the 8 bits of a column are read and folded as one group; the
// ungrouped run gives every bit source its own copy of its column, so no group forms.
constexpr size_t PACKED_COLUMNS = 8;
constexpr size_t BITS_PER_COLUMN = 8;

struct PackedInput {
  std::vector<std::vector<uint64_t>> columns;  // the columns, then the ungrouped copies
  SumcheckProblem problem;
};

PackedInput make_packed_zerocheck(bool grouped) {
  std::mt19937_64 rng(2);
  auto b128 = [&] { return B128(rng(), rng()); };
  PackedInput in;
  in.columns.reserve(PACKED_COLUMNS * (1 + BITS_PER_COLUMN));
  in.columns.resize(PACKED_COLUMNS);
  for (auto& c : in.columns) {
    c.resize(size_t{1} << VARS);
    for (auto& x : c) x = rng();
  }
  SumcheckProblem& p = in.problem;
  p.num_vars = VARS;
  for (size_t c = 0; c < PACKED_COLUMNS; ++c)
    for (size_t i = 0; i < BITS_PER_COLUMN; ++i) {
      const uint64_t* data = in.columns[c].data();
      if (!grouped) data = in.columns.emplace_back(in.columns[c]).data();
      p.sources.push_back(
          PolyVariant::ExpandBit(ColumnType::B64, 8 * i + c, data, size_t{1} << VARS));
    }
  std::vector<B128> point(VARS);
  for (B128& x : point) x = b128();
  const uint64_t eq = p.sources.size();
  p.sources.push_back(PolyVariant::ScaledEq(B128::one(), point));
  p.eq_source = eq;
  for (uint64_t t = 0; t < PACKED_COLUMNS * BITS_PER_COLUMN / 2; ++t)
    p.terms.push_back({b128(), {2 * t, (2 * t + 9) % eq, eq}});
  return in;
}

template <class Input>
void run_zerocheck(benchmark::State& state, const Input& input, size_t threads) {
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

void zerocheck(benchmark::State& state, size_t threads) {
  static const ZerocheckInput input = make_zerocheck();
  run_zerocheck(state, input, threads);
}

void packed_zerocheck(benchmark::State& state, bool grouped, size_t threads) {
  const PackedInput input = make_packed_zerocheck(grouped);
  run_zerocheck(state, input, threads);
}

void BM_Zerocheck(benchmark::State& state) { zerocheck(state, 0); }
void BM_Zerocheck1T(benchmark::State& state) { zerocheck(state, 1); }
void BM_ZerocheckPackedBits(benchmark::State& state) { packed_zerocheck(state, true, 0); }
void BM_ZerocheckPackedBits1T(benchmark::State& state) { packed_zerocheck(state, true, 1); }
void BM_ZerocheckPackedBitsUngrouped(benchmark::State& state) { packed_zerocheck(state, false, 0); }
void BM_ZerocheckPackedBitsUngrouped1T(benchmark::State& state) {
  packed_zerocheck(state, false, 1);
}
BENCHMARK(BM_Zerocheck1T)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Zerocheck)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ZerocheckPackedBits1T)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ZerocheckPackedBits)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ZerocheckPackedBitsUngrouped1T)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ZerocheckPackedBitsUngrouped)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace zintra
