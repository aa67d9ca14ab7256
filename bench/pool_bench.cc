// The pooled trace commitment on one main table of 2^v rows x 32 B32 columns, pooled as the
// planner decides for 256 queries, support 300 and 100 bits: encoding, its transforms alone,
// commitment and an opening at 256 indices, each in the pool and on one thread. The commit
// benchmark also reports its peak resident memory above what was resident before (VmHWM reset
// through /proc/self/clear_refs) beside the budget of 1.2 (N / n) trace bytes.
// BM_PoolForkJoin times the worker pool's own cost on the short loops a small proof is made
// of: one parallel_for of `chunks` chunks of about `work` ns each, after `gap` ns of work on
// the calling worker alone (as between two rounds of a sumcheck); BM_PoolJoinTree the cost
// of the nested two-way joins of a recursive split.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "bench/in_pool.h"
#include "bench/peak_rss.h"
#include "commit/pooled_commitment.h"
#include "core/parallel.h"
#include "crypto/mask_prg.h"
#include "pcs/code_params.h"
#include "pcs/codeword_fft.h"
#include "statement/pool_plan.h"
#include "statement/ring_switch_plan.h"

namespace zintra {
namespace {

constexpr size_t COLUMNS = 32;
constexpr size_t QUERIES = 256;

struct Bench {
  std::optional<WitnessSet> witness;
  RingSwitchPlan plan;
  PoolPlan pool_plan;
  SeedList seeds;
  Config config{256, 300, 100, 0, false};
  uint64_t codeword_len = 0;
  std::vector<uint64_t> indices;

  TracePool pool() const { return TracePool(*witness, seeds, pool_plan, config); }
  uint64_t trace_bytes() const { return (uint64_t{1} << witness->main.num_vars()) * COLUMNS * 4; }
};

// One fixture per height, built on first use and kept for the run.
const Bench& bench_for(uint64_t v) {
  static std::unique_ptr<Bench> cache[64];
  if (cache[v]) return *cache[v];
  auto b = std::make_unique<Bench>();
  std::mt19937_64 rng(v);
  ColumnTrace trace = ColumnTrace::create(v).value();
  for (size_t c = 0; c < COLUMNS; ++c) {
    std::vector<uint8_t> bytes((uint64_t{4}) << v);
    for (size_t i = 0; i < bytes.size(); i += 8) {
      const uint64_t r = rng();
      std::copy_n(reinterpret_cast<const uint8_t*>(&r), std::min<size_t>(8, bytes.size() - i),
                  bytes.data() + i);
    }
    (void)trace.push_column(ColumnData::copy_of(ColumnType::B32, bytes));
  }
  b->witness.emplace(attach_chiplet_traces(std::move(trace), {}));
  const std::vector<ColumnType> types(COLUMNS, ColumnType::B32);
  b->plan = RingSwitchPlan::build(types, nullptr, 0, 0).value();
  const PoolTable table{&b->plan, v};
  b->pool_plan = plan_pool(std::span(&table, 1), 128, b->config);
  b->codeword_len =
      codeword_length(b->config.code_params(), uint64_t{1} << b->pool_plan.num_vars).codeword_len;
  Seed seed{};
  seed[0] = static_cast<uint8_t>(v);
  b->seeds = derive_chiplet_seeds(seed, 0);
  std::vector<uint64_t> all(b->codeword_len);
  for (uint64_t i = 0; i < all.size(); ++i) all[i] = i;
  std::shuffle(all.begin(), all.end(), rng);
  b->indices.assign(all.begin(), all.begin() + std::min<size_t>(QUERIES, all.size()));
  std::sort(b->indices.begin(), b->indices.end());
  cache[v] = std::move(b);
  return *cache[v];
}

#define POOL_BENCH(fn) \
  BENCHMARK(fn)->Arg(16)->Arg(18)->Arg(20)->Unit(benchmark::kMillisecond)->UseRealTime()

void counters(benchmark::State& state, const Bench& b) {
  const uint64_t n = uint64_t{1} << b.pool_plan.num_vars;
  state.counters["b"] = static_cast<double>(b.pool_plan.num_vars);
  state.counters["N"] = static_cast<double>(b.codeword_len);
  state.counters["rate"] = static_cast<double>(n) / static_cast<double>(b.codeword_len);
}

void pool_encode(benchmark::State& state, size_t threads) {
  const Bench& b = bench_for(state.range(0));
  const TracePool pool = b.pool();
  in_pool(state, threads, [&] {
    // Steady state: the buffers come from the pool's lists, faulted in by an untimed encode.
    CodewordBufferPool buffers;
    buffers.bucket_by_width(std::move(encode_pool_member(pool, 0, buffers)->slots));
    for (auto _ : state) {
      auto enc = encode_pool_member(pool, 0, buffers);
      benchmark::DoNotOptimize(enc->slots.data());
      buffers.bucket_by_width(std::move(enc->slots));
    }
  });
  counters(state, b);
}

// The same codewords' transforms alone, slots in parallel as the encoder runs them: a lone
// segment in place, groups of four segments interleaved.
void pool_transforms(benchmark::State& state, size_t threads) {
  const Bench& b = bench_for(state.range(0));
  const TracePool pool = b.pool();
  const uint64_t n_width = b.codeword_len;
  const CodewordFftPlan plan =
      CodewordFftPlan::create(static_cast<uint32_t>(__builtin_ctzll(n_width))).value();
  in_pool(state, threads, [&] {
    CodewordBufferPool buffers;
    auto enc = encode_pool_member(pool, 0, buffers);
    const uint64_t segments = enc->segments;
    for (auto _ : state) {
      parallel_for(0, enc->slots.size(), 1, [&](size_t lo, size_t hi) {
        std::vector<B32> cells;
        for (size_t j = lo; j < hi; ++j) {
          std::span<B32> buf = enc->slots[j].symbols<B32>();
          for (uint64_t s = 0; s < segments;) {
            if (segments - s == 1) {
              codeword_fft(plan, buf.subspan(s * n_width, n_width), CodewordLayout::Single);
              ++s;
              continue;
            }
            cells.resize(n_width * CODEWORD_LANES_B32);
            codeword_fft(plan, std::span<B32>(cells), CodewordLayout::Interleaved);
            s += std::min<uint64_t>(CODEWORD_LANES_B32, segments - s);
          }
        }
      });
      benchmark::ClobberMemory();
    }
  });
  counters(state, b);
}

void pool_commit(benchmark::State& state, size_t threads) {
  const Bench& b = bench_for(state.range(0));
  const TracePool pool = b.pool();
  in_pool(state, threads, [&] {
    // One untimed commit measures the peak.
    const uint64_t peak = peak_rss_above([&] {
      auto once = commit_pooled_tables(b.codeword_len, 1, pool, CancelFlag());
      benchmark::DoNotOptimize(once->root());
    });
    const uint64_t n = uint64_t{1} << b.pool_plan.num_vars;
    state.counters["peak_mib"] = static_cast<double>(peak) / (1024.0 * 1024.0);
    state.counters["budget_mib"] = 1.2 * static_cast<double>(b.codeword_len) / static_cast<double>(n) *
                                   static_cast<double>(b.trace_bytes()) / (1024.0 * 1024.0);
    for (auto _ : state) {
      auto c = commit_pooled_tables(b.codeword_len, 1, pool, CancelFlag());
      benchmark::DoNotOptimize(c->root());
    }
  });
  counters(state, b);
}

void pool_open(benchmark::State& state, size_t threads) {
  const Bench& b = bench_for(state.range(0));
  const TracePool pool = b.pool();
  in_pool(state, threads, [&] {
    auto c = commit_pooled_tables(b.codeword_len, 1, pool, CancelFlag());
    for (auto _ : state) {
      auto o = open_pooled_tables(c.value(), b.indices, b.codeword_len, 1, pool, CancelFlag());
      benchmark::DoNotOptimize(o->rows.data());
    }
  });
  counters(state, b);
}

// Busy work of about `ns` nanoseconds, not optimised away.
void spin_for(uint64_t ns) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::nanoseconds(ns);
  while (std::chrono::steady_clock::now() < until) benchmark::ClobberMemory();
}

void pool_fork_join(benchmark::State& state, size_t threads) {
  const auto chunks = static_cast<size_t>(state.range(0));
  const auto work = static_cast<uint64_t>(state.range(1));
  const auto gap = static_cast<uint64_t>(state.range(2));
  in_pool(state, threads, [&] {
    for (auto _ : state) {
      spin_for(gap);
      parallel_for(0, chunks, 1, [&](size_t lo, size_t hi) { spin_for(work * (hi - lo)); });
    }
  });
  state.counters["chunks"] = static_cast<double>(chunks);
}

// Binary splits down to `leaves` leaves of `work` ns each, as a recursive split of a range
// into halves does inside a loop's chunk.
void join_tree(size_t leaves, uint64_t work) {
  if (leaves <= 1) {
    spin_for(work);
    return;
  }
  join([&] { join_tree(leaves / 2, work); }, [&] { join_tree(leaves - leaves / 2, work); });
}

void pool_join_tree(benchmark::State& state, size_t threads) {
  const auto leaves = static_cast<size_t>(state.range(0));
  const auto work = static_cast<uint64_t>(state.range(1));
  in_pool(state, threads, [&] {
    for (auto _ : state) join_tree(leaves, work);
  });
  state.counters["leaves"] = static_cast<double>(leaves);
}

void BM_PoolForkJoin(benchmark::State& s) { pool_fork_join(s, 0); }
void BM_PoolForkJoin1T(benchmark::State& s) { pool_fork_join(s, 1); }

// chunks, ns of work per chunk, ns alone before the loop.
#define FORK_JOIN_BENCH(fn)           \
  BENCHMARK(fn)                       \
      ->Args({16, 1000, 0})           \
      ->Args({64, 1000, 0})           \
      ->Args({64, 1000, 20000})       \
      ->Args({256, 2000, 20000})      \
      ->Args({16, 20000, 200000})     \
      ->Unit(benchmark::kMicrosecond) \
      ->UseRealTime()

FORK_JOIN_BENCH(BM_PoolForkJoin);
FORK_JOIN_BENCH(BM_PoolForkJoin1T);

void BM_PoolJoinTree(benchmark::State& s) { pool_join_tree(s, 0); }
void BM_PoolJoinTree1T(benchmark::State& s) { pool_join_tree(s, 1); }

// leaves, ns of work per leaf.
#define JOIN_TREE_BENCH(fn) \
  BENCHMARK(fn)->Args({64, 1000})->Args({1024, 1000})->Unit(benchmark::kMicrosecond)->UseRealTime()

JOIN_TREE_BENCH(BM_PoolJoinTree);
JOIN_TREE_BENCH(BM_PoolJoinTree1T);

void BM_PoolEncode(benchmark::State& s) { pool_encode(s, 0); }
void BM_PoolEncode1T(benchmark::State& s) { pool_encode(s, 1); }
void BM_PoolTransforms(benchmark::State& s) { pool_transforms(s, 0); }
void BM_PoolTransforms1T(benchmark::State& s) { pool_transforms(s, 1); }
void BM_PoolCommit(benchmark::State& s) { pool_commit(s, 0); }
void BM_PoolCommit1T(benchmark::State& s) { pool_commit(s, 1); }
void BM_PoolOpen(benchmark::State& s) { pool_open(s, 0); }
void BM_PoolOpen1T(benchmark::State& s) { pool_open(s, 1); }

POOL_BENCH(BM_PoolEncode);
POOL_BENCH(BM_PoolEncode1T);
POOL_BENCH(BM_PoolTransforms);
POOL_BENCH(BM_PoolTransforms1T);
POOL_BENCH(BM_PoolCommit);
POOL_BENCH(BM_PoolCommit1T);
POOL_BENCH(BM_PoolOpen);
POOL_BENCH(BM_PoolOpen1T);

}  // namespace
}  // namespace zintra
