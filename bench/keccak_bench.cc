// The Keccak chiplet's zerocheck: one 2^15-row table of 1,310 honest permutations, proven with
// the built-in kernel and with none (the generic evaluator), whole and for rounds 0 and 1
// alone. Items are permutations.
//
// Whole proofs: 1,024 permutations requested on "keccak_link" by a main table, proven by
// prove_instance under the benchmark configuration with zero knowledge on, with the built-in
// kernels and with none; the ZkOff variants the same with zero knowledge off; Unchecked without
// the refusal of false witnesses.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <bit>
#include <map>
#include <memory>
#include <random>
#include <vector>

#include "chiplet_zerocheck.h"
#include "chiplets/keccak/keccak_chiplet.h"
#include "driver/proof_writer.h"
#include "prover/prove_instance.h"
#include "sumcheck/internal/state.h"
#include "testkit/bench_statement.h"
#include "testkit/keccak_statement.h"
#include "testkit/keccak_witness.h"

namespace zintra {
namespace {

// Times Keccak at three depths: a single sumcheck round, the chiplet's whole zerocheck, and a
// complete proof of a statement. The first two share one static compiled table, while the proofs
// take their statement from a cache keyed by permutation count. Inputs are made before the timed
// loops from fixed seeds, so variants of a benchmark prove the same data. The small BM_ functions
// only choose kernels, threads, round and zero knowledge; a thread count of 0 means the
// process-wide pool.
constexpr uint64_t ROWS = uint64_t{1} << 15;
// At 25 rows per permutation this fills 32,750 of the 32,768 rows; one more permutation would need
// 32,775 and overflow the table.
constexpr uint64_t PERMUTATIONS = 1310;

// The columns are stored beside the witness they come from, so both stay alive with the compiled
// constraints for the rest of the process.
struct KeccakInput : ChipletZerocheck {
  ChipletDef def;
  test::KeccakWitness witness;
  std::vector<ColumnData> columns;
};

const KeccakInput& keccak_input() {
  // Built on first use and then shared by the zerocheck and the single-round benchmarks, so its
  // cost falls outside their timed loops.
  static const std::unique_ptr<KeccakInput> input = [] {
    auto in = std::make_unique<KeccakInput>();
    in->def = *keccak_chiplet_factory();
    std::mt19937_64 rng(21);
    std::vector<test::KeccakState> states(PERMUTATIONS);
    for (auto& s : states)
      for (auto& l : s) l = rng();
    in->witness = test::keccak_witness(states, ROWS);
    in->columns = in->witness.columns();
    auto sources = keccak_expander().expand(in->columns);
    // One coordinate per row variable, 15 for 2^15 rows; it has to change together with ROWS.
    std::vector<B128> point(15);
    for (B128& x : point) x = B128(rng(), rng());
    auto compiled = compile_constraints(in->def.constraint_ast, *sources, {B128::one(), point},
                                        B128(rng(), rng()));
    in->compiled = std::move(compiled).value();
    return in;
  }();
  return *input;
}

void zerocheck(benchmark::State& state, bool kernel, size_t threads) {
  const KeccakInput& in = keccak_input();
  // Items are the 1,310 permutations, not the rows, so the rate includes the cost of the few rows
  // left over.
  prove_chiplet_zerocheck(state, in, in.def, kernel, threads, PERMUTATIONS);
}

// One round's polynomial: round 0 on the fresh state, round 1 after one fold.
void one_round(benchmark::State& state, uint64_t round, bool kernel, size_t threads) {
  const KeccakInput& in = keccak_input();
  in_pool(state, threads, [&] {
    // Created inside the pool but ahead of the timed loop, so neither the setup nor the folds
    // below are measured. Without kernels the list is empty and the generic evaluator does the
    // work.
    SumcheckState st(in.compiled.problem, kernel ? in.kernels(in.def) : KernelList{});
    // Folds once for each earlier round, with fixed challenges that differ by round: none for
    // round 0, and one with 0x1234567 for round 1.
    for (uint64_t r = 0; r < round; ++r) st.fold(B128(0x1234567 + r, 0x89abcdef));
    // The loop asks for the same round's polynomial again and again and never folds, so every
    // iteration sees a table of the same size.
    for (auto _ : state) {
      auto values = st.round_poly(B128::zero());
      benchmark::DoNotOptimize(values);
    }
  });
  state.SetItemsProcessed(state.iterations() * PERMUTATIONS);
}

// The statement of `permutations` random permutations in the smallest table holding them.
const test::KeccakStatement& keccak_statement_of(uint64_t permutations) {
  // Kept for the whole process, because the benchmark library may call a function several times
  // while it settles the iteration count, and the variants with equal arguments share one
  // statement. The returned reference stays valid as the map grows, since each statement has its
  // own heap allocation.
  static std::map<uint64_t, std::unique_ptr<test::KeccakStatement>> made;
  std::unique_ptr<test::KeccakStatement>& s = made[permutations];
  if (!s) {
    // Seeding with the count makes the statement for a given size the same in each run.
    std::mt19937_64 rng(permutations);
    std::vector<test::KeccakState> states(permutations);
    for (auto& st : states)
      for (auto& l : st) l = rng();
    // 25 rows per permutation, rounded up to a power of two and never below 32: 1,024 permutations
    // need 25,600 rows and get 32,768, while a single one needs 25 and gets 32.
    const uint64_t rows = std::bit_ceil(std::max<uint64_t>(25 * permutations, 32));
    s = std::make_unique<test::KeccakStatement>(test::keccak_statement(states, rows));
  }
  return *s;
}

// Permutations per second (items), ms and proof bytes per permutation.
void prove(benchmark::State& state, bool kernels, size_t threads, bool zk,
           WitnessChecks checks = WitnessChecks::On) {
  const uint64_t permutations = static_cast<uint64_t>(state.range(0));
  // Fetched before prove_statement starts its loop, so making the witness is not timed.
  const test::KeccakStatement& s = keccak_statement_of(permutations);
  prove_statement(state, s.program, s.instance, s.witness, kernels, threads, permutations, "perm",
                  zk, checks);
}

void BM_KeccakProve(benchmark::State& s) { prove(s, true, 0, true); }
void BM_KeccakProve1T(benchmark::State& s) { prove(s, true, 1, true); }
// Without the witness checks: their cost is BM_KeccakProve's time less this one's.
void BM_KeccakProveUnchecked(benchmark::State& s) { prove(s, true, 0, true, WitnessChecks::Off); }
void BM_KeccakProveGeneric(benchmark::State& s) { prove(s, false, 0, true); }
void BM_KeccakProveGeneric1T(benchmark::State& s) { prove(s, false, 1, true); }
// With zero knowledge off, prove_statement also leaves outer_queries at the value from
// bench_config instead of setting 128. The gap to BM_KeccakProve therefore covers both settings.
void BM_KeccakProveZkOff(benchmark::State& s) { prove(s, true, 0, false); }
void BM_KeccakProveZkOff1T(benchmark::State& s) { prove(s, true, 1, false); }
void BM_KeccakProveGenericZkOff(benchmark::State& s) { prove(s, false, 0, false); }
void BM_KeccakProveGenericZkOff1T(benchmark::State& s) { prove(s, false, 1, false); }

void BM_KeccakZerocheck(benchmark::State& s) { zerocheck(s, true, 0); }
void BM_KeccakZerocheck1T(benchmark::State& s) { zerocheck(s, true, 1); }
void BM_KeccakZerocheckGeneric(benchmark::State& s) { zerocheck(s, false, 0); }
void BM_KeccakZerocheckGeneric1T(benchmark::State& s) { zerocheck(s, false, 1); }
// Compare with BM_KeccakRound1: round 0 works on the unfolded table, round 1 on the state after
// one challenge has been folded in.
void BM_KeccakRound0(benchmark::State& s) { one_round(s, 0, true, 0); }
void BM_KeccakRound0_1T(benchmark::State& s) { one_round(s, 0, true, 1); }
void BM_KeccakRound0Generic(benchmark::State& s) { one_round(s, 0, false, 0); }
void BM_KeccakRound0Generic1T(benchmark::State& s) { one_round(s, 0, false, 1); }
void BM_KeccakRound1(benchmark::State& s) { one_round(s, 1, true, 0); }
void BM_KeccakRound1_1T(benchmark::State& s) { one_round(s, 1, true, 1); }
void BM_KeccakRound1Generic(benchmark::State& s) { one_round(s, 1, false, 0); }
void BM_KeccakRound1Generic1T(benchmark::State& s) { one_round(s, 1, false, 1); }

// Real time is used because work is spread over pool threads, whose CPU time the calling thread's
// clock would miss.
BENCHMARK(BM_KeccakZerocheck1T)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_KeccakZerocheck)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_KeccakZerocheckGeneric1T)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_KeccakZerocheckGeneric)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_KeccakRound0_1T)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_KeccakRound0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_KeccakRound0Generic1T)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_KeccakRound0Generic)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_KeccakRound1_1T)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_KeccakRound1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_KeccakRound1Generic1T)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_KeccakRound1Generic)->Unit(benchmark::kMillisecond)->UseRealTime();

// The argument is the number of permutations, which also picks the table height: 1,024 gives 2^15
// rows, the same height as the zerocheck table.
BENCHMARK(BM_KeccakProve1T)->Arg(1024)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_KeccakProve)->Arg(1024)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_KeccakProveUnchecked)->Arg(1024)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_KeccakProveGeneric1T)->Arg(1024)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_KeccakProveGeneric)->Arg(1024)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_KeccakProveZkOff1T)->Arg(1024)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_KeccakProveZkOff)->Arg(1024)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_KeccakProveGenericZkOff1T)->Arg(1024)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_KeccakProveGenericZkOff)->Arg(1024)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace zintra
