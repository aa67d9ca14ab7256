/*
 * Runs one NTT problem without kernels as the baseline, then four times with the registry's kernel
 * inside a ForwardingKernel, which sets whether direct rounds are taken and counts them. Each run
 * must reproduce the baseline.
 */
#include "support/ntt_tables.h"

#include <gtest/gtest.h>

#include <atomic>

#include "chiplets/registry.h"
#include "chiplets/selection.h"
#include "sumcheck/prove_checks.h"
#include "testkit/forwarding_kernel.h"

namespace zintra::test {

void expect_ntt_kernel_run_matches(const ChipletDef& def, const NttSourceTable& t,
                                   int direct_rounds) {
  static const KernelRegistry registry = KernelRegistry::with_builtins();
  const CompiledConstraints& c = t.compiled;
  auto selected = [&] {
    return select_chiplet_table_kernels(registry, def, def.constraint_ast, c.column_sources,
                                        c.root_coefficients, c.root_term_offsets);
  };
  // An empty selection would make every comparison below pass without a kernel.
  ASSERT_EQ(selected().size(), 1u);
  const auto plain = sumcheck_test::run_in(1, c.problem);
  for (const bool direct : {true, false}) {
    for (const size_t threads : {1, 4}) {
      SCOPED_TRACE(testing::Message() << (direct ? "direct" : "block") << " path, " << threads
                                      << " threads");
      // Declared inside the loops so that the count starts at zero for each run.
      std::atomic<int> calls{0};
      const auto with = sumcheck_test::run_in(threads, c.problem, [&] {
        KernelList out;
        for (auto& k : selected())
          out.push_back(std::make_unique<ForwardingKernel>(std::move(k), direct, calls));
        return out;
      });
      sumcheck_test::expect_same(plain.first, with.first);
      EXPECT_EQ(plain.second, with.second);
      // The count proves which path ran; equal transcripts alone would not show it.
      EXPECT_EQ(calls.load(), direct ? direct_rounds : 0);
    }
  }
}

}  // namespace zintra::test
