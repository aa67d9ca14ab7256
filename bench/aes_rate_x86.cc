// The pipelined rate of the AES round instruction itself: ten AESENC per block on eight
// independent blocks, the ceiling for BM_MaskPrgFill.
#include <benchmark/benchmark.h>
#include <immintrin.h>

namespace {

void BM_AesNiPipelinedRate(benchmark::State& state) {
  __m128i b[8], k = _mm_set1_epi32(0x01020304);
  for (int i = 0; i < 8; ++i) b[i] = _mm_set1_epi32(i);
  for (auto _ : state) {
    for (int blocks = 0; blocks < 512; blocks += 8)
      for (int r = 0; r < 10; ++r)
        for (int i = 0; i < 8; ++i) b[i] = _mm_aesenc_si128(b[i], k);
    benchmark::DoNotOptimize(b);
  }
  state.SetItemsProcessed(state.iterations() * 512);
}
BENCHMARK(BM_AesNiPipelinedRate);

}  // namespace
