// The NTT kernel inside the zerocheck: with the registry's kernel selected, the engine gives
// the generic run's round polynomials, challenges, final evaluations and transcript.
#include <gtest/gtest.h>

#include <vector>

#include "chiplets/ntt/ntt_chiplet.h"
#include "chiplets/registry.h"
#include "chiplets/selection.h"
#include "statement/lowering.h"
#include "support/random.h"
#include "sumcheck/prove_checks.h"

namespace zintra {
namespace {

TEST(NttSumcheckTest, KernelRunEqualsTheGenericEngine) {
  const KernelRegistry registry = KernelRegistry::with_builtins();
  // Set 0 (q = 3329 without a MAC step) is left out: its table gets no kernel from the
  // selection over plain value sources, so the generic engine proves it.
  for (size_t set = 1; set < 4; ++set) {
    const NttParams& p = NTT_REGISTERED_PARAMS[set];
    std::optional<NttChiplet> chip = NttChiplet::build(p, p.k);
    ASSERT_TRUE(chip.has_value()) << set;
    // 64 rows of random values in every virtual column: the kernel must give the generic
    // values whatever the witness holds.
    constexpr uint64_t rows = 64;
    test_support::Rng rng(800 + set);
    std::vector<std::vector<B128>> columns(chip->layout.virtual_width());
    for (std::vector<B128>& c : columns) c = rng.b128s(rows);
    std::vector<PolyVariant> sources;
    for (const std::vector<B128>& c : columns) sources.push_back(PolyVariant::Values(c));
    const EqSpec eq{rng.b128(), rng.b128s(6)};
    Result<CompiledConstraints> compiled =
        compile_constraints(chip->def.constraint_ast, sources, eq, rng.b128());
    ASSERT_TRUE(compiled.ok()) << set;
    const CompiledConstraints& c = compiled.value();
    auto kernels = [&] {
      return select_chiplet_table_kernels(registry, chip->def, chip->def.constraint_ast,
                                          c.column_sources, c.root_coefficients,
                                          c.root_term_offsets);
    };
    ASSERT_EQ(kernels().size(), 1u) << set;
    const auto plain = sumcheck_test::run_in(1, c.problem);
    for (size_t threads : {1, 4}) {
      const auto with = sumcheck_test::run_in(threads, c.problem, kernels);
      sumcheck_test::expect_same(plain.first, with.first);
      EXPECT_EQ(plain.second, with.second) << set << ", " << threads << " threads";
    }
  }
}

}  // namespace
}  // namespace zintra
