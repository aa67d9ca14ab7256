// A chiplet table's compiled zerocheck with the registry that selects its kernels, and the
// loop that proves it once per iteration with those kernels or with none (the generic
// evaluator).
#pragma once

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>

#include "chiplets/registry.h"
#include "chiplets/selection.h"
#include "in_pool.h"
#include "statement/lowering.h"
#include "sumcheck/prove.h"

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
