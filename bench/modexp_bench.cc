// The modexp chiplet: the zerocheck of one honest 1,024-row table (every virtual column as a
// value source), proven with the built-in kernel and with none, and one build of the chiplet
// definition. Items are rows.
//
// Whole proofs: the same table's physical trace as the chiplet table of a statement whose main
// table is one B32 column of 8 rows, proven by prove_instance under the benchmark
// configuration with zero knowledge on, with the built-in kernels and with none. No table
// requests the chiplet's service, so its bus does not balance and the statement is proven
// unchecked. Items are modular exponentiations (one per proof).
#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <vector>

#include "chiplet_zerocheck.h"
#include "chiplets/modexp/modexp_chiplet.h"
#include "field/basis.h"
#include "testkit/bench_statement.h"
#include "testkit/modexp_witness.h"

namespace zintra {
namespace {

struct ModexpInput : ChipletZerocheck {
  ModexpChiplet chiplet;
  std::vector<std::vector<B128>> columns;             // [virtual column][row], internal basis
  test::BenchStatement statement;                     // main table of 8 rows, the chiplet table
  WitnessSet witness = test::bench_witness(3, 7, 1);  // the main table's column
};

const ModexpInput& modexp_input() {
  static const std::unique_ptr<ModexpInput> input = [] {
    auto in = std::make_unique<ModexpInput>();
    in->chiplet = std::move(build_modexp_chiplet()).value();
    std::mt19937_64 rng(2048);
    test::BigNum n, base;
    for (uint32_t& l : n) l = static_cast<uint32_t>(rng());
    for (uint32_t& l : base) l = static_cast<uint32_t>(rng());
    n[0] |= 1;
    n[63] |= 0x80000000u;
    base[63] &= 0x7fffffffu;
    std::array<B128, 128> powers;
    for (unsigned i = 0; i < 128; ++i) powers[i] = to_canonical(in->chiplet.square_table[i]);
    const test::ModexpWitness w(n, base, in->chiplet.layout, powers);
    in->statement = test::bench_statement(3, 1);
    in->statement.program.chiplet_defs.push_back(in->chiplet.def);
    in->witness.chiplets.push_back(test::modexp_trace(w, *in->chiplet.def.virtual_expander));
    in->columns.assign(MODEXP_VIRTUAL_COLUMNS, std::vector<B128>(MODEXP_ROWS));
    for (uint64_t r = 0; r < MODEXP_ROWS; ++r) {
      const std::vector<B128> row = w.row(r);
      for (uint64_t c = 0; c < MODEXP_VIRTUAL_COLUMNS; ++c) in->columns[c][r] = to_internal(row[c]);
    }
    std::vector<PolyVariant> sources;
    for (const std::vector<B128>& col : in->columns) sources.push_back(PolyVariant::Values(col));
    std::vector<B128> point(10);
    for (B128& x : point) x = B128(rng(), rng());
    auto compiled = compile_constraints(in->chiplet.def.constraint_ast, sources,
                                        {B128::one(), point}, B128(rng(), rng()));
    in->compiled = std::move(compiled).value();
    return in;
  }();
  return *input;
}

void zerocheck(benchmark::State& state, bool kernel, size_t threads) {
  const ModexpInput& in = modexp_input();
  prove_chiplet_zerocheck(state, in, in.chiplet.def, kernel, threads, MODEXP_ROWS);
}

void prove(benchmark::State& state, bool kernels, size_t threads) {
  const ModexpInput& in = modexp_input();
  prove_statement(state, in.statement.program, in.statement.instance, in.witness, kernels, threads,
                  1, "modexp", true, WitnessChecks::Off);
}

void BM_ModexpProve(benchmark::State& s) { prove(s, true, 0); }
void BM_ModexpProve1T(benchmark::State& s) { prove(s, true, 1); }
void BM_ModexpProveGeneric(benchmark::State& s) { prove(s, false, 0); }
void BM_ModexpProveGeneric1T(benchmark::State& s) { prove(s, false, 1); }
void BM_ModexpZerocheck(benchmark::State& s) { zerocheck(s, true, 0); }
void BM_ModexpZerocheck1T(benchmark::State& s) { zerocheck(s, true, 1); }
void BM_ModexpZerocheckGeneric(benchmark::State& s) { zerocheck(s, false, 0); }
void BM_ModexpZerocheckGeneric1T(benchmark::State& s) { zerocheck(s, false, 1); }

void BM_ModexpBuild(benchmark::State& state) {
  for (auto _ : state) {
    auto built = build_modexp_chiplet();
    benchmark::DoNotOptimize(built);
  }
}

BENCHMARK(BM_ModexpZerocheck1T)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ModexpZerocheck)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ModexpZerocheckGeneric1T)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ModexpZerocheckGeneric)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ModexpBuild)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ModexpProve1T)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ModexpProve)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ModexpProveGeneric1T)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ModexpProveGeneric)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace zintra
