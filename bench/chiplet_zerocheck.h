// A chiplet table's compiled zerocheck with the registry that selects its kernels, and the
// loop that proves it once per iteration with those kernels or with none (the generic
// evaluator); and the loop that proves a whole statement through prove_instance.
#pragma once

#include <benchmark/benchmark.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <random>
#include <span>
#include <string>

#include "chiplets/registry.h"
#include "chiplets/selection.h"
#include "driver/proof_writer.h"
#include "in_pool.h"
#include "prover/prove_instance.h"
#include "statement/lowering.h"
#include "sumcheck/prove.h"
#include "testkit/bench_statement.h"

namespace zintra {

struct ChipletZerocheck {
  CompiledConstraints compiled;
  KernelRegistry registry = KernelRegistry::with_builtins();

  KernelList kernels(const ChipletDef& def) const {
    const CompiledConstraints& c = compiled;
    return select_chiplet_table_kernels(registry, def, def.constraint_ast, c.column_sources,
                                        c.root_coefficients, c.root_term_offsets);
  }
};

// The definition's constraints over the witness columns (through its expander) with an eq
// point of `vars` random coordinates and a random batching challenge.
inline CompiledConstraints compile_chiplet(const ChipletDef& def,
                                           std::span<const ColumnData> columns, uint64_t vars,
                                           std::mt19937_64& rng) {
  auto sources = def.virtual_expander->expand(columns);
  std::vector<B128> point(vars);
  for (B128& x : point) x = B128(rng(), rng());
  return compile_constraints(def.constraint_ast, *sources, {B128::one(), point}, B128(rng(), rng()))
      .value();
}

// Proves the statement once per iteration under the benchmark configuration, with the
// built-in kernels or with none; with zero knowledge, 128 outer queries. Counters: items per
// second, "ms_per_<unit>" and "proof_bytes_per_<unit>". WitnessChecks::Off leaves out the refusal
// of a false witness, to measure what it costs.
inline void prove_statement(benchmark::State& state, const Program& program,
                            const Instance& instance, const WitnessSet& witness, bool kernels,
                            size_t threads, uint64_t items, const std::string& unit,
                            bool zero_knowledge = false, WitnessChecks checks = WitnessChecks::On) {
  const KernelRegistry registry = kernels ? KernelRegistry::with_builtins() : KernelRegistry{};
  Config config = test::bench_config();
  if (zero_knowledge) {
    config.zero_knowledge = true;
    config.outer_queries = 128;
  }
  const std::array<uint8_t, 32> seed{1};
  size_t proof_bytes = 0;
  in_pool(state, threads, [&] {
    for (auto _ : state) {
      Result<Proof> p = prove_instance_with_kernels(program, instance, witness, Transcript(),
                                                    config, seed, {}, registry, checks);
      if (!p.ok()) {
        state.SkipWithError(p.error().message().c_str());
        return;
      }
      proof_bytes = write_proof(p.value()).bytes().size();
    }
  });
  const double per = static_cast<double>(items);
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(items));
  state.counters["ms_per_" + unit] = benchmark::Counter(
      per / 1e3, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.counters["proof_bytes_per_" + unit] = static_cast<double>(proof_bytes) / per;
}

// Items: `items` per proof.
inline void prove_chiplet_zerocheck(benchmark::State& state, const ChipletZerocheck& z,
                                    const ChipletDef& def, bool kernel, size_t threads,
                                    int64_t items) {
  in_pool(state, threads, [&] {
    for (auto _ : state) {
      Transcript t;
      auto out = prove_sumcheck(z.compiled.problem, t, kernel ? z.kernels(def) : KernelList{},
                                nullptr, nullptr, B128::zero());
      benchmark::DoNotOptimize(out);
    }
  });
  state.SetItemsProcessed(state.iterations() * items);
}

}  // namespace zintra
