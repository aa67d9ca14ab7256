// LogUp bus arguments: batch inversion, one endpoint's h column and claim, and the h-table
// encoding against a trace table of the same shape.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "commit/pooled_table.h"
#include "core/parallel.h"
#include "logup/bus_columns.h"
#include "logup/h_tables.h"
#include "pcs/leaf_digest.h"
#include "statement/ring_switch_plan.h"

namespace zintra {
namespace {

// Times the parts of a LogUp argument: inverting a batch of elements, proving one bus endpoint,
// and encoding and hashing the h columns, with a plain trace table of equal shape as the
// yardstick. Operands come from fixed seeds and are built before the timed loops. Both commitment
// benchmarks follow the same cycle of encoding, hashing the positions and giving the buffers back,
// so their difference lies in the encoding. Setting the low bit of one word keeps each element
// here nonzero, so that it has an inverse.
std::vector<B128> random_elements(size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<B128> v(n);
  for (auto& x : v) x = B128(rng() | 1, rng());
  return v;
}

// Unlike the shared helper of the same name, this passes the count straight through, with no
// special case for 0, and leaves the "threads" counter to the caller.
template <class F>
void in_pool(size_t threads, F&& f) {
  with_pool_threads(threads, f);
}

// One thread; items are elements.
void BM_BatchInvert(benchmark::State& state) {
  const size_t n = size_t{1} << state.range(0);
  const std::vector<B128> in = random_elements(n, 1);
  // Allocated once and touched again in each iteration, so fresh pages are not part of the steady
  // cost.
  std::vector<B128> out(n);
  in_pool(1, [&] {
    for (auto _ : state) {
      benchmark::DoNotOptimize(batch_invert_chunks(in, out, 4096));
      benchmark::ClobberMemory();
    }
  });
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_BatchInvert)->Arg(20)->Unit(benchmark::kMillisecond)->UseRealTime();

// One endpoint: B32 columns (four, or as many as the third argument says; the SHA-256 chiplet's
// endpoint has 32 at 2^14 rows) and a B128 column, a rank clock emitting on every row and a Bit
// selector. Items are rows.
void BM_BusEndpoint(benchmark::State& state) {
  // The arguments are log2 of the rows, the thread count and the number of B32 columns: {14, 16,
  // 32} means 16,384 rows, 16 threads and 32 columns.
  const uint64_t n = static_cast<uint64_t>(state.range(0));
  const size_t threads = static_cast<size_t>(state.range(1));
  const uint64_t columns = static_cast<uint64_t>(state.range(2));
  const uint64_t rows = uint64_t{1} << n;
  std::mt19937_64 rng(2);
  std::vector<std::vector<uint32_t>> b32(columns, std::vector<uint32_t>(rows));
  for (auto& c : b32)
    for (auto& x : c) x = static_cast<uint32_t>(rng());
  const std::vector<B128> wide = random_elements(rows, 3);
  std::vector<uint8_t> bits(rows);
  for (auto& b : bits) b = rng() & 1;
  // The order fixes the indices used below: the B32 columns come first, then the B128 column at
  // index `columns`, then the selector at `columns` + 1. The sources are given raw pointers, so
  // the vectors above must stay alive and keep their size through the loop.
  std::vector<PolyVariant> sources;
  for (auto& c : b32) sources.push_back(PolyVariant::Column(ColumnType::B32, c.data(), rows));
  sources.push_back(PolyVariant::Column(ColumnType::B128, wide.data(), rows));
  sources.push_back(PolyVariant::Column(ColumnType::Bit, bits.data(), rows));
  PermutationCheck e;
  e.bus_id = "bench";
  // The bound is inclusive to take in the B128 column: with four B32 columns, i runs from 0 to 4
  // and the selector is source 5.
  for (uint64_t i = 0; i <= columns; ++i) e.spec.sources.push_back({{SourceKind::Column{i}}, {}});
  e.spec.sources.push_back({{SourceKind::EmitRank{}}, {}});
  e.spec.selector = columns + 1;
  const std::vector<std::optional<EmitRankPlan>> plans = {
      EmitRankPlan{RankRows{SelectorPlan::Segments{{RankSegment{{0}, 1, rows, 0}}}}, 0, n}};
  const BusTable table{sources, n, plans};
  const BusChallenges ch{random_elements(1, 4)[0], random_elements(1, 5)[0], {}};
  // The output columns are allocated outside the loop and overwritten by each iteration.
  std::vector<B128> d(rows), h(rows);
  in_pool(threads, [&] {
    for (auto _ : state) {
      auto claim = prove_bus_endpoint(table, std::span(&e, 1), 0, ch, d, h);
      benchmark::DoNotOptimize(claim);
    }
  });
  state.SetItemsProcessed(state.iterations() * rows);
  state.counters["threads"] = static_cast<double>(threads);
}
BENCHMARK(BM_BusEndpoint)
    ->Args({20, 1, 4})
    ->Args({20, 8, 4})
    ->Args({14, 1, 32})
    ->Args({14, 16, 32})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Rate 1/2, support 2.
const Config BENCH_CONFIG{400, 2, 0, 0, false};

struct HCommitFixture {
  SlotLayout layout;
  uint64_t n = 0;
};

// The caller describes the table either by its trace columns with h = 0, or by no columns and h =
// 4. Both commitment benchmarks go through here so that their layouts come from the same plan
// builder. A failed plan or layout is not handled: value() is called directly.
SlotLayout layout_for(std::span<const ColumnType> columns, uint64_t h, uint64_t n) {
  const RingSwitchPlan plan = RingSwitchPlan::build(columns, nullptr, 0, h).value();
  return SlotLayout::create(plan, n, n);
}

// The views point at the slots' codeword bytes, so the table must still own its slots during the
// call. The digest vector is resized to one entry per codeword position and keeps its storage
// between iterations.
void hash_positions(const EncodedPoolTable& t, std::vector<Digest>& digests) {
  std::vector<SlotCodewords> views;
  for (const CodewordBuffer& b : t.slots) views.push_back({b.bytes(), b.symbol_bytes()});
  digests.resize(t.codeword_len);
  position_digests(views, t.segments, digests);
}

// Four endpoints' h columns at the pool's height, encoded and hashed; the threads of the
// process-wide pool.
void BM_LogUpHCommit(benchmark::State& state) {
  const uint64_t n = static_cast<uint64_t>(state.range(0));
  const uint64_t rows = uint64_t{1} << n;
  PoolPlan plan;
  plan.num_vars = n;
  plan.layouts.push_back(layout_for({}, 4, n));
  LogUpCommitment c;
  LogUpPrep prep;
  // One flat array holds the four h columns back to back.
  const std::vector<B128> v = random_elements(4 * rows, 6);
  prep.h_values.assign(v.begin(), v.end());
  // Column j is the half-open range from j * rows to (j + 1) * rows: at n = 20, column 1 covers
  // 1,048,576 up to but not including 2,097,152.
  for (uint64_t j = 0; j < 4; ++j) prep.column_ranges.emplace_back(j * rows, (j + 1) * rows);
  c.preps.push_back(std::move(prep));
  c.pooled = {0};
  c.h_seeds = SeedList(1);
  const HTablePool pool(c, plan, BENCH_CONFIG);
  // Lives across iterations, so the slots handed back at the end of one are there for the next
  // encoding.
  CodewordBufferPool buffers;
  std::vector<Digest> digests;
  run_in_pool([&] {
    for (auto _ : state) {
      EncodedPoolTable t = encode_pooled_h_table(pool, 0, buffers).value();
      hash_positions(t, digests);
      // Must follow hash_positions, which reads the slots this line moves out of t.
      buffers.bucket_by_width(std::move(t.slots));
    }
  });
  // Items are rows, each holding four B128 values; the baseline counts the same way, so the two
  // rates compare directly.
  state.SetItemsProcessed(state.iterations() * rows);
  state.counters["threads"] = static_cast<double>(pool_threads());
}
BENCHMARK(BM_LogUpHCommit)->Arg(20)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same shape as a trace table: four B128 columns, one slot each.
void BM_LogUpHCommitTraceBaseline(benchmark::State& state) {
  const uint64_t n = static_cast<uint64_t>(state.range(0));
  const uint64_t rows = uint64_t{1} << n;
  const std::vector<ColumnType> types(4, ColumnType::B128);
  const SlotLayout layout = layout_for(types, 0, n);
  ColumnTrace trace = ColumnTrace::create(n).value();
  // Same seed and length as in BM_LogUpHCommit, so both benchmarks encode the same random values.
  const std::vector<B128> v = random_elements(4 * rows, 6);
  // The columns borrow slices of v instead of copying them, so v has to outlive the trace.
  for (uint64_t j = 0; j < 4; ++j)
    (void)trace.push_column(ColumnData::borrowed(ColumnType::B128, v.data() + j * rows, rows));
  const Seed seed{};
  CodewordBufferPool buffers;
  std::vector<Digest> digests;
  run_in_pool([&] {
    for (auto _ : state) {
      EncodedPoolTable t =
          encode_pooled_table(trace, BENCH_CONFIG, seed, buffers, layout, false).value();
      hash_positions(t, digests);
      // Returns the buffers as BM_LogUpHCommit does, so that reuse affects both measurements
      // alike.
      buffers.bucket_by_width(std::move(t.slots));
    }
  });
  state.SetItemsProcessed(state.iterations() * rows);
  state.counters["threads"] = static_cast<double>(pool_threads());
}
BENCHMARK(BM_LogUpHCommitTraceBaseline)->Arg(20)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace zintra
