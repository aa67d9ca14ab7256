// A whole proof without zero knowledge of the pool benchmark's table (2^v rows, 32 B32
// columns, the same configuration) under 8 constraints a * b + c + d over disjoint groups of
// four columns (the degree-3 zerocheck of BM_Zerocheck), the witness holding d = a * b + c:
// the prove job with the proof writer, and two of its phases alone, the table's zerocheck and
// the batched evaluation, each in the pool and on one thread. With BM_PoolCommit and
// BM_PoolOpen these account for a proof's time. BM_Prove reports the proof size and its peak
// resident memory above what was resident before (VmHWM reset through /proc/self/clear_refs)
// against the trace bytes.
#include <benchmark/benchmark.h>

#include <array>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "bench/in_pool.h"
#include "bench/peak_rss.h"
#include "chiplets/registry.h"
#include "core/abort.h"
#include "core/little_endian.h"
#include "driver/proof_writer.h"
#include "driver/prove_bundle.h"
#include "field/subfield.h"
#include "logup/h_tables.h"
#include "prover/pipeline.h"
#include "prover/table_context.h"
#include "prover/table_prover.h"
#include "reduction/eval_batch.h"
#include "statement/lowering.h"
#include "sumcheck/prove.h"
#include "testkit/bench_statement.h"

namespace zintra {
namespace {

constexpr uint64_t GROUPS = test::BENCH_TABLE_COLUMNS / 4;

// Pseudo-random a, b and c (splitmix64, low 32 bits per cell), d = a * b + c.
WitnessSet group_witness(uint64_t num_vars) {
  const uint64_t rows = uint64_t{1} << num_vars;
  ColumnTrace trace = ColumnTrace::create(num_vars).value();
  uint64_t state = num_vars;
  auto next = [&] {
    uint64_t z = (state += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return static_cast<uint32_t>(z ^ (z >> 31));
  };
  for (uint64_t g = 0; g < GROUPS; ++g) {
    std::array<ColumnData, 4> cols = {
        ColumnData::zeros(ColumnType::B32, rows), ColumnData::zeros(ColumnType::B32, rows),
        ColumnData::zeros(ColumnType::B32, rows), ColumnData::zeros(ColumnType::B32, rows)};
    for (uint64_t r = 0; r < rows; ++r) {
      const uint32_t a = next(), b = next(), c = next();
      store_le(cols[0].mutable_bytes().data() + 4 * r, a);
      store_le(cols[1].mutable_bytes().data() + 4 * r, b);
      store_le(cols[2].mutable_bytes().data() + 4 * r, c);
      store_le(cols[3].mutable_bytes().data() + 4 * r, mul_b32(a, b) ^ c);
    }
    for (ColumnData& col : cols) check(trace.push_column(std::move(col)).ok(), "column length");
  }
  return WitnessSet{std::move(trace), {}};
}

// The value of a phase the benchmark statement always passes.
template <class T>
T take(Result<T> r) {
  check(r.ok(), "a benchmark phase was refused");
  return std::move(r).value();
}

// The statement and witness of one height, and the pipeline's records up to the batched
// evaluation, built on first use and kept for the run.
struct Fixture {
  test::BenchStatement s;
  std::optional<WitnessSet> witness;
  ProofPlan plan;
  std::optional<TraceCommitment> trace;
  std::optional<ExpandedTables> expanded;
  std::optional<LogUpCommitment> logup;
  std::optional<CompiledConstraints> zerocheck;  // the table's compiled problem
  Transcript before_zerocheck;
  std::vector<TableProof> tables;
  Transcript before_eval;

  uint64_t trace_bytes() const { return s.instance.num_rows * test::BENCH_TABLE_COLUMNS * 4; }
};

const std::array<uint8_t, 32> SEED = {7};

void build(Fixture* f, uint64_t v) {
  f->s = test::bench_statement(v);
  f->s.program.constraint_ast = test::group_product_constraints(GROUPS);
  f->witness.emplace(group_witness(v));
  const Program& program = f->s.program;
  const WitnessSet& witness = *f->witness;
  f->plan = take(plan_proof(program, f->s.instance, witness, f->s.config));
  Transcript t;
  bind_statement(program, f->s.instance, witness, f->plan, f->s.config, t);
  f->trace.emplace(take(commit_trace(witness, f->plan, f->s.config, SEED, t, nullptr)));
  Result<BusChallenges> drawn = draw_bus_challenges(program, f->s.instance, witness, t);
  check(drawn.ok(), "a benchmark phase was refused");
  const BusChallenges buses = std::move(drawn).value();
  f->expanded.emplace(take(expand_traces(program, witness)));
  const std::vector<LogUpTable> bus_tables =
      logup_tables(f->expanded->constraint_sources, program.chiplet_defs,
                   program.permutation_checks, f->plan.emit_rank_plans);
  f->logup.emplace(take(commit_logup_h_tables(bus_tables, f->plan.pool, f->trace->seeds, buses,
                                              t, f->s.config, nullptr)));

  // The zerocheck as the table prover compiles it (no boundaries, buses or kernels here).
  Transcript z = t;
  const B128 alpha = z.challenge("alpha");
  Transcript::Challenges draws = z.challenges(v);
  std::vector<B128> point;
  while (const std::optional<B128> x = draws.next()) point.push_back(*x);
  f->zerocheck.emplace(take(compile_constraints(program.constraint_ast,
                                                f->expanded->constraint_sources[0],
                                                EqSpec{B128::one(), point}, alpha)));
  f->zerocheck->problem.min_degree = f->plan.sites[0].degree;
  f->before_zerocheck = z;

  const TableContext ctx = main_table_context(program, f->s.instance, f->plan, f->trace->seeds);
  ProvedTable proved = take(prove_main_table(
      ctx, t, false, f->expanded->constraint_sources[0], f->expanded->sources[0], std::nullopt,
      buses, KernelRegistry::with_builtins(), nullptr, nullptr));
  f->tables.push_back(std::move(proved.proof));
  f->before_eval = t;
}

const Fixture& fixture(uint64_t v) {
  static std::unique_ptr<Fixture> cache[64];
  if (cache[v]) return *cache[v];
  auto f = std::make_unique<Fixture>();
  run_in_pool([&] { build(f.get(), v); });
  cache[v] = std::move(f);
  return *cache[v];
}

size_t prove_once(const Fixture& f) {
  static constexpr uint8_t LABEL[] = {'b', 'e', 'n', 'c', 'h'};
  Result<Proof> proof =
      prove_job(LABEL, f.s.program, f.s.instance, *f.witness, f.s.config, SEED, nullptr);
  check(proof.ok(), "the benchmark proof was refused");
  return write_proof(proof.value()).size();
}

void prove(benchmark::State& state, size_t threads) {
  const Fixture& f = fixture(state.range(0));
  size_t bytes = 0;
  in_pool(state, threads, [&] {
    // One untimed proof measures the peak.
    const uint64_t peak = peak_rss_above([&] { bytes = prove_once(f); });
    const double mib = 1024.0 * 1024.0;
    state.counters["peak_mib"] = static_cast<double>(peak) / mib;
    state.counters["trace_mib"] = static_cast<double>(f.trace_bytes()) / mib;
    state.counters["peak_per_trace"] =
        static_cast<double>(peak) / static_cast<double>(f.trace_bytes());
    for (auto _ : state) benchmark::DoNotOptimize(prove_once(f));
  });
  state.counters["proof_bytes"] = static_cast<double>(bytes);
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(f.s.instance.num_rows));
}

void table_zerocheck(benchmark::State& state, size_t threads) {
  const Fixture& f = fixture(state.range(0));
  in_pool(state, threads, [&] {
    for (auto _ : state) {
      Transcript t = f.before_zerocheck;
      auto out = prove_sumcheck(f.zerocheck->problem, t, nullptr, nullptr, B128::zero());
      check(out.ok(), "the benchmark zerocheck was refused");
      benchmark::DoNotOptimize(out);
    }
  });
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(f.s.instance.num_rows));
}

void table_eval_batch(benchmark::State& state, size_t threads) {
  const Fixture& f = fixture(state.range(0));
  in_pool(state, threads, [&] {
    for (auto _ : state) {
      Transcript t = f.before_eval;
      auto out = prepare_eval_batch(f.plan.pool, f.tables, f.expanded->sources, *f.logup,
                                    f.trace->seeds, f.s.config, t, nullptr, nullptr);
      check(out.ok(), "the benchmark evaluation batch was refused");
      benchmark::DoNotOptimize(out);
    }
  });
}

void BM_Prove(benchmark::State& s) { prove(s, 0); }
void BM_Prove1T(benchmark::State& s) { prove(s, 1); }
void BM_TableZerocheck(benchmark::State& s) { table_zerocheck(s, 0); }
void BM_TableZerocheck1T(benchmark::State& s) { table_zerocheck(s, 1); }
void BM_TableEvalBatch(benchmark::State& s) { table_eval_batch(s, 0); }
void BM_TableEvalBatch1T(benchmark::State& s) { table_eval_batch(s, 1); }

#define PROVE_BENCH(fn) \
  BENCHMARK(fn)->Arg(16)->Arg(18)->Arg(20)->Unit(benchmark::kMillisecond)->UseRealTime()

PROVE_BENCH(BM_Prove);
PROVE_BENCH(BM_Prove1T);
PROVE_BENCH(BM_TableZerocheck);
PROVE_BENCH(BM_TableZerocheck1T);
PROVE_BENCH(BM_TableEvalBatch);
PROVE_BENCH(BM_TableEvalBatch1T);

}  // namespace
}  // namespace zintra
