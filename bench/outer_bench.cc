// The zero-knowledge outer proof on a synthetic statement of 2^15 pad entries and 2^10 product
// wires with 128 queries (k = 256, D = 4096, c = 127, e = 259, d = 9: a stack of 291 rows) and
// 2^15 affine rows of four terms, which reach every pad and wire row. Compare with the
// BM_LigeroEncode case of 291 rows of 256 into 4096.
#include <benchmark/benchmark.h>

#include "bench/in_pool.h"
#include "reduction/outer_proof.h"
#include "testkit/outer_fixture.h"

namespace zintra {
namespace {

const test::OuterFixture& fixture() {
  static const test::OuterFixture f =
      test::make_outer_fixture({1 << 15, 1 << 10, 128, 1 << 15, 4, 1});
  return f;
}

void outer_proof(benchmark::State& state, size_t threads) {
  const test::OuterFixture& f = fixture();
  in_pool(state, threads, [&] {
    for (auto _ : state) {
      Transcript t = f.transcript;
      auto record = prove_outer(f.pad, t, f.statement, f.pad_oracle, f.aux_oracle, {});
      if (!record.ok()) state.SkipWithError("outer proof failed");
      benchmark::DoNotOptimize(record);
    }
  });
}
void BM_OuterProof(benchmark::State& state) { outer_proof(state, 0); }
void BM_OuterProof1T(benchmark::State& state) { outer_proof(state, 1); }
BENCHMARK(BM_OuterProof)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OuterProof1T)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace zintra
