// Additive FFTs: the B128 transform of the Ligero code and the codeword transforms of the
// pooled trace code, on one thread and on the whole pool.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "bench/in_pool.h"
#include "core/parallel.h"
#include "pcs/additive_fft.h"
#include "pcs/codeword_fft.h"
#include "pcs/ligero_code.h"

namespace zintra {
namespace {

template <class T>
std::vector<T> random_symbols(size_t n) {
  std::mt19937_64 rng(2);
  std::vector<T> v(n);
  for (auto& x : v) {
    if constexpr (sizeof(T) == 16)
      x = T(rng(), rng());
    else
      x = static_cast<T>(rng());
  }
  return v;
}

// items = elements transformed.
void additive_fft(benchmark::State& state, size_t threads) {
  const auto k = static_cast<uint32_t>(state.range(0));
  const SubspaceTable table = std::get<SubspaceTable>(subspace_elements(k));
  std::vector<B128> data = random_symbols<B128>(size_t{1} << k);
  in_pool(state, threads, [&] {
    for (auto _ : state) {
      benchmark::DoNotOptimize(additive_fft_forward(table, data, B128(3, 5)));
      benchmark::ClobberMemory();
    }
  });
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(data.size()));
}
void BM_AdditiveFft(benchmark::State& state) { additive_fft(state, 0); }
void BM_AdditiveFft1T(benchmark::State& state) { additive_fft(state, 1); }
BENCHMARK(BM_AdditiveFft)->Arg(16)->Arg(20)->Arg(22)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_AdditiveFft1T)
    ->Arg(16)
    ->Arg(20)
    ->Arg(22)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// A codeword of 2^21 symbols holding a message of 2^20 (rate 1/2), items = message symbols;
// range(0) = symbol bits, range(1) = 1 for the interleaved layout (then 2^21 symbols over
// all lanes).
template <class T>
void codeword_transform(benchmark::State& state, const CodewordLayout layout, size_t lanes) {
  const uint32_t total_log = 21;
  uint32_t log_width = total_log;
  while ((size_t{1} << (total_log - log_width)) < lanes) --log_width;
  const CodewordFftPlan plan = CodewordFftPlan::create(log_width).value();
  std::vector<T> data = random_symbols<T>(size_t{1} << total_log);
  for (auto _ : state) {
    codeword_fft(plan, std::span<T>(data), layout);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(data.size() / 2));
}

void codeword_fft_bench(benchmark::State& state, size_t threads) {
  const bool interleaved = state.range(1) != 0;
  const auto layout = interleaved ? CodewordLayout::Interleaved : CodewordLayout::Single;
  in_pool(state, threads, [&] {
    switch (state.range(0)) {
      case 32:
        codeword_transform<B32>(state, layout, interleaved ? CODEWORD_LANES_B32 : 1);
        break;
      case 64:
        codeword_transform<B64>(state, layout, interleaved ? CODEWORD_LANES_B64 : 1);
        break;
      default:
        codeword_transform<B128>(state, layout, interleaved ? CODEWORD_LANES_B128 : 1);
    }
  });
}
void BM_CodewordFft(benchmark::State& state) { codeword_fft_bench(state, 0); }
void BM_CodewordFft1T(benchmark::State& state) { codeword_fft_bench(state, 1); }
BENCHMARK(BM_CodewordFft)
    ->ArgsProduct({{32, 64, 128}, {0, 1}})
    ->ArgNames({"bits", "interleaved"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_CodewordFft1T)
    ->ArgsProduct({{32, 64, 128}, {0, 1}})
    ->ArgNames({"bits", "interleaved"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Message rows of 2^log_k values encoded into codewords of 2^log_n: 32 rows of 2^14 into 2^16,
// the outer proof's stack of 291 rows of 256 into 4096, and the auxiliary oracle of a
// 1,024-block SHA-256 proof, 29 rows of 1,024 into 16,384; items = rows.
void ligero_encode(benchmark::State& state, size_t threads) {
  const LigeroCode code =
      LigeroCode::create(size_t{1} << state.range(0), size_t{1} << state.range(1)).value();
  const std::vector<B128> message = random_symbols<B128>(code.message_len);
  std::vector<std::vector<B128>> rows(static_cast<size_t>(state.range(2)),
                                      std::vector<B128>(code.domain_len));
  in_pool(state, threads, [&] {
    for (auto _ : state) {
      for (auto& r : rows) std::copy(message.begin(), message.end(), r.begin());
      benchmark::DoNotOptimize(encode_rows(code, rows));
    }
  });
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(rows.size()));
}
void BM_LigeroEncode(benchmark::State& state) { ligero_encode(state, 0); }
void BM_LigeroEncode1T(benchmark::State& state) { ligero_encode(state, 1); }
void ligero_shapes(benchmark::internal::Benchmark* b) {
  b->Args({14, 16, 32})
      ->Args({8, 12, 291})
      ->Args({10, 14, 29})
      ->ArgNames({"log_k", "log_n", "rows"});
  b->Unit(benchmark::kMillisecond)->UseRealTime();
}
BENCHMARK(BM_LigeroEncode)->Apply(ligero_shapes);
BENCHMARK(BM_LigeroEncode1T)->Apply(ligero_shapes);

}  // namespace
}  // namespace zintra
