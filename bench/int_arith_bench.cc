// The integer arithmetic chiplet's zerocheck: one 2^16-row table of 64-bit operations from
// native arithmetic (one row in eight idle), proven with the built-in kernel and with none.
// Items are rows.
#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <vector>

#include "chiplet_zerocheck.h"
#include "chiplets/arith/arith_chiplet.h"
#include "testkit/int_arith_witness.h"

namespace zintra {
namespace {

// Builds one table of integer operations, compiles its constraints once, and times the zerocheck
// over it in four variants: with kernels or without, on the shared pool or on one thread. The
// input is a function-local static shared by the four, so whichever runs first pays for building
// it, outside the timed loop. VARS fixes both the table height and the length of the eq point, and
// the two must agree.
constexpr uint64_t BITS = 64;
constexpr uint64_t VARS = 16;
constexpr uint64_t ROWS = uint64_t{1} << VARS;

// Keeps the definition and the witness next to the compiled constraints, so all three live as long
// as the static input.
struct IntArithInput : ChipletZerocheck {
  ChipletDef def;
  test::IntArithWitness witness;
};

const IntArithInput& int_arith_input() {
  // Runs on the first call only; later calls return the same heap object, whose address does not
  // change.
  static const std::unique_ptr<IntArithInput> input = [] {
    auto in = std::make_unique<IntArithInput>();
    in->def = *arithmetic_chiplet_factory(BITS);
    std::mt19937_64 rng(25);
    std::vector<test::IntArithRow> rows;
    for (uint64_t i = 0; i < ROWS; ++i) {
      // An idle row is drawn with probability one in eight, so about 8,192 of the 65,536 rows are
      // idle, not an exact count.
      rows.push_back(rng() % 8 == 0 ? test::int_arith_idle_row(rng(), rng(), rng())
                                    : test::int_arith_row(BITS, static_cast<IntArithOp>(rng() % 6),
                                                          rng(), rng()));
    }
    in->witness = test::int_arith_witness(BITS, rows, ROWS);
    auto sources = in->def.virtual_expander->expand(in->witness.columns());
    // One coordinate per variable: 16 for 2^16 rows.
    std::vector<B128> point(VARS);
    for (B128& x : point) x = B128(rng(), rng());
    auto compiled = compile_constraints(in->def.constraint_ast, *sources, {B128::one(), point},
                                        B128(rng(), rng()));
    in->compiled = std::move(compiled).value();
    return in;
  }();
  return *input;
}

void zerocheck(benchmark::State& state, bool kernel, size_t threads) {
  const IntArithInput& in = int_arith_input();
  // Items count the idle rows too, since the whole table is proven.
  prove_chiplet_zerocheck(state, in, in.def, kernel, threads, ROWS);
}

void BM_IntArithZerocheck(benchmark::State& s) { zerocheck(s, true, 0); }
void BM_IntArithZerocheck1T(benchmark::State& s) { zerocheck(s, true, 1); }
void BM_IntArithZerocheckGeneric(benchmark::State& s) { zerocheck(s, false, 0); }
void BM_IntArithZerocheckGeneric1T(benchmark::State& s) { zerocheck(s, false, 1); }

BENCHMARK(BM_IntArithZerocheck1T)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_IntArithZerocheck)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_IntArithZerocheckGeneric1T)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_IntArithZerocheckGeneric)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace zintra
