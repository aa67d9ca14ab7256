// Field arithmetic throughput. Every benchmark reports items_per_second, one item being one
// product, inversion or basis map.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "field/b128.h"
#include "field/b128x4.h"
#include "field/basis.h"
#include "field/canonical.h"
#include "field/clmul.h"

namespace zintra {
namespace {

// Times B128 products, inversions and basis maps over arrays of random operands drawn from fixed
// seeds, so runs work on the same inputs. The single-element cases go through elementwise, which
// owns the loop and the item count, while the four-lane cases run their own loops over B128x4
// rows. BM_B128Mul and BM_B128Mul4 first build a PathScope, which forces one entry of the
// process-wide clmul_dispatch and must stay alive until the loop ends. The other benchmarks run on
// whichever path is in force.
constexpr size_t N = 256;  // operands stay in L1

std::vector<B128> random_values(size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<B128> v(n);
  for (auto& x : v) x = {rng(), rng()};
  return v;
}

// Row i takes values 4i to 4i+3 of one flat random sequence, so row 2 holds values 8 to 11.
std::vector<B128x4> random_rows(size_t n, uint64_t seed) {
  const std::vector<B128> v = random_values(4 * n, seed);
  std::vector<B128x4> rows(n);
  for (size_t i = 0; i < n; ++i)
    for (int j = 0; j < 4; ++j) rows[i].lane[j] = v[4 * i + j];
  return rows;
}

// Runs the benchmark on one forced path (the detected one when the state has no argument).
class PathScope {
 public:
  // Reads range(0), so the benchmark must be registered with an argument. If the requested path is
  // absent, the state is marked as skipped and ok() turns false; the caller must test it before
  // doing work.
  explicit PathScope(benchmark::State& state) {
    const std::vector<IsaPath> paths = clmul_dispatch.available();
    // Set before the early return below, because the destructor runs even when the path was
    // refused.
    detected_ = paths.back();
    IsaPath p = detected_;
    if (state.range(0) >= 0) {
      p = static_cast<IsaPath>(state.range(0));
      if (std::find(paths.begin(), paths.end(), p) == paths.end()) {
        state.SkipWithError("path not available");
        ok_ = false;
        return;
      }
    }
    clmul_dispatch.force(p);
    state.SetLabel(isa_path_name(p));
  }
  // Puts the last available path back, so a forced path does not leak into the benchmarks that
  // follow.
  ~PathScope() { clmul_dispatch.force(detected_); }
  bool ok() const { return ok_; }

 private:
  IsaPath detected_;
  bool ok_ = true;
};

void path_args(benchmark::internal::Benchmark* b) {
  // -1 keeps the detected path; 0 to 3 are cast to IsaPath, and those the machine does not offer
  // are reported as skipped.
  for (int p : {-1, 0, 1, 2, 3}) b->Arg(p);
}

// out[i] = f(a[i], b[i]) over L1-resident operands; one item per element.
template <class F>
void elementwise(benchmark::State& state, F f) {
  const std::vector<B128> a = random_values(N, 1), b = random_values(N, 2);
  std::vector<B128> out(N);
  for (auto _ : state) {
    for (size_t i = 0; i < N; ++i) out[i] = f(a[i], b[i]);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * N);
}

void BM_B128Mul(benchmark::State& state) {
  PathScope scope(state);
  if (scope.ok()) elementwise(state, [](B128 a, B128 b) { return a * b; });
}
BENCHMARK(BM_B128Mul)->Apply(path_args);

void BM_B128Mul4(benchmark::State& state) {
  PathScope scope(state);
  if (!scope.ok()) return;
  const std::vector<B128x4> a = random_rows(N, 3), b = random_rows(N, 4);
  std::vector<B128x4> out(N);
  for (auto _ : state) {
    mul4_n(out.data(), a.data(), b.data(), N);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  // Each of the 256 rows holds four lanes, so one iteration counts 1,024 products.
  state.SetItemsProcessed(state.iterations() * N * 4);
}
BENCHMARK(BM_B128Mul4)->Apply(path_args);

// One row per call, as a kernel that cannot batch would use it.
void BM_B128Mul4Row(benchmark::State& state) {
  const std::vector<B128x4> a = random_rows(N, 5), b = random_rows(N, 6);
  std::vector<B128x4> out(N);
  for (auto _ : state) {
    for (size_t i = 0; i < N; ++i) out[i] = mul4(a[i], b[i]);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * N * 4);
}
BENCHMARK(BM_B128Mul4Row);

// Sum of products with one reduction per lane.
void BM_B128Dot4(benchmark::State& state) {
  const std::vector<B128x4> a = random_rows(N, 7), b = random_rows(N, 8);
  for (auto _ : state) benchmark::DoNotOptimize(dot4_n(a.data(), b.data(), N));
  state.SetItemsProcessed(state.iterations() * N * 4);
}
BENCHMARK(BM_B128Dot4);

void BM_MulCanonical(benchmark::State& state) { elementwise(state, mul_canonical); }
BENCHMARK(BM_MulCanonical);

void BM_InvCanonical(benchmark::State& state) {
  // The second operand is ignored; it is there only to fit the two-argument shape elementwise
  // calls.
  elementwise(state, [](B128 a, B128) { return inv_canonical(a); });
}
BENCHMARK(BM_InvCanonical);

void BM_ToCanonical(benchmark::State& state) {
  elementwise(state, [](B128 a, B128) { return to_canonical(a); });
}
BENCHMARK(BM_ToCanonical);

}  // namespace
}  // namespace zintra
