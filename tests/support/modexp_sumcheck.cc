/*
 * Fills a virtual-column table row by row, compiles the chiplet's constraints over it with random
 * challenges, and compares a kernel run of the resulting sumcheck problem with a run that has no
 * kernels. The same seed and fill give the same problem.
 */
#include "support/modexp_sumcheck.h"

#include <gtest/gtest.h>

#include "chiplets/registry.h"
#include "chiplets/selection.h"
#include "support/modexp_rows.h"
#include "support/random.h"
#include "sumcheck/prove_checks.h"

namespace zintra::test {

std::unique_ptr<ModexpZerocheck> modexp_zerocheck(
    uint64_t rows, const std::function<void(uint64_t, std::vector<B128>&)>& fill, uint64_t seed) {
  auto z = std::make_unique<ModexpZerocheck>();
  z->columns.assign(MODEXP_VIRTUAL_COLUMNS, std::vector<B128>(rows));
  // One buffer serves every row, so a cell that fill leaves unset keeps the previous row's value.
  std::vector<B128> row(MODEXP_VIRTUAL_COLUMNS);
  for (uint64_t r = 0; r < rows; ++r) {
    fill(r, row);
    for (uint64_t c = 0; c < MODEXP_VIRTUAL_COLUMNS; ++c) z->columns[c][r] = row[c];
  }
  std::vector<PolyVariant> sources;
  for (const std::vector<B128>& col : z->columns) sources.push_back(PolyVariant::Values(col));
  test_support::Rng rng(seed);
  // This is log2 of the row count only for a non-zero power of two: 8 rows give 3 challenge
  // coordinates.
  const uint64_t n = static_cast<uint64_t>(__builtin_ctzll(rows));
  const EqSpec eq{rng.b128(), rng.b128s(n)};
  Result<CompiledConstraints> compiled =
      compile_constraints(modexp_chiplet().def.constraint_ast, sources, eq, rng.b128());
  check(compiled.ok(), "modexp constraints compile");
  z->compiled = std::move(compiled).value();
  return z;
}

KernelList modexp_kernels(const ModexpZerocheck& z) {
  static const KernelRegistry registry = KernelRegistry::with_builtins();
  const ChipletDef& def = modexp_chiplet().def;
  const CompiledConstraints& c = z.compiled;
  return select_chiplet_table_kernels(registry, def, def.constraint_ast, c.column_sources,
                                      c.root_coefficients, c.root_term_offsets);
}

void expect_kernel_run_matches(const ModexpZerocheck& z) {
  const SumcheckProblem& p = z.compiled.problem;
  // With no kernel selected, the comparison below would test the generic engine against itself.
  ASSERT_EQ(modexp_kernels(z).size(), 1u);
  const auto plain = sumcheck_test::run_in(1, p);
  for (size_t threads : {1, 4}) {
    // Kernels are selected anew inside the callback, so no run reuses another's.
    const auto with = sumcheck_test::run_in(threads, p, [&] { return modexp_kernels(z); });
    sumcheck_test::expect_same(plain.first, with.first);
    EXPECT_EQ(plain.second, with.second) << threads << " threads";
  }
}

}  // namespace zintra::test
