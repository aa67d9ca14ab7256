// The yardstick for four-lane products: a hand-written VPCLMULQDQ loop doing, per pair of
// lanes, the four partial products and the three reduction products of the textbook B128
// product, with nothing else around it.
#include <benchmark/benchmark.h>
#include <immintrin.h>

#include <random>
#include <vector>

#include "core/cpu.h"
#include "field/b128x4.h"

namespace zintra {
namespace {

// Multiplies 256 pairs of four-lane rows with AVX2-width carry-less products, two lanes per
// vector, and counts 1,024 products per iteration. Operands are filled once from a fixed seed
// before the timed loop. Each step forms a 256-bit product per lane, then folds its upper half
// back into the lower one.
constexpr size_t N = 256;

void BM_RawVpclmulMul4(benchmark::State& state) {
  // Must come before the loop: the 256-bit carry-less multiply is an illegal instruction on a CPU
  // without it.
  if (!detected_cpu_features().vpclmul) {
    state.SkipWithError("no VPCLMULQDQ");
    return;
  }
  std::mt19937_64 rng(1);
  std::vector<B128x4> a(N), b(N), out(N);
  for (size_t i = 0; i < N; ++i)
    for (int j = 0; j < 4; ++j) a[i].lane[j] = {rng(), rng()}, b[i].lane[j] = {rng(), rng()};
  const __m256i poly = _mm256_set1_epi64x(0x87);
  for (auto _ : state) {
    const __m256i* pa = reinterpret_cast<const __m256i*>(a.data());
    const __m256i* pb = reinterpret_cast<const __m256i*>(b.data());
    __m256i* po = reinterpret_cast<__m256i*>(out.data());
    // A four-lane row spans two 256-bit vectors, hence 512 steps for 256 rows.
    for (size_t i = 0; i < 2 * N; ++i) {
      const __m256i x = _mm256_load_si256(pa + i), y = _mm256_load_si256(pb + i);
      const __m256i ll = _mm256_clmulepi64_epi128(x, y, 0x00);
      const __m256i hh = _mm256_clmulepi64_epi128(x, y, 0x11);
      const __m256i m = _mm256_xor_si256(_mm256_clmulepi64_epi128(x, y, 0x01),
                                         _mm256_clmulepi64_epi128(x, y, 0x10));
      // The middle product straddles the 128-bit boundary: its low half moves up into l and its
      // high half down into h.
      const __m256i l = _mm256_xor_si256(ll, _mm256_bslli_epi128(m, 8));
      const __m256i h = _mm256_xor_si256(hh, _mm256_bsrli_epi128(m, 8));
      const __m256i t0 = _mm256_clmulepi64_epi128(h, poly, 0x00);
      const __m256i t1 = _mm256_clmulepi64_epi128(h, poly, 0x01);
      // t1 sits 64 bits up and has degree at most 63 + 7 = 70, so up to 7 of its bits pass bit
      // 127. Folding them once more gives degree at most 13, so no further round is needed.
      const __m256i t2 = _mm256_clmulepi64_epi128(_mm256_bsrli_epi128(t1, 8), poly, 0x00);
      const __m256i r = _mm256_xor_si256(_mm256_xor_si256(l, t0),
                                         _mm256_xor_si256(_mm256_bslli_epi128(t1, 8), t2));
      _mm256_store_si256(po + i, r);
    }
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * N * 4);
}
BENCHMARK(BM_RawVpclmulMul4);

}  // namespace
}  // namespace zintra
