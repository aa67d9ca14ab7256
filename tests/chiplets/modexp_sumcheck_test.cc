#include <gtest/gtest.h>

#include "support/modexp_rows.h"
#include "support/modexp_sumcheck.h"
#include "support/random.h"
#include "sumcheck/prove_checks.h"

namespace zintra {
namespace {

// A 64-row table of random values: the zerocheck with the kernel gives the same round
// polynomials, challenges and final evaluations as the generic engine, on 1 and 4 threads.
TEST(ModexpSumcheckTest, KernelRunEqualsTheGenericEngine) {
  test_support::Rng rng(64);
  const auto z = test::modexp_zerocheck(
      64, [&](uint64_t, std::vector<B128>& v) { for (B128& x : v) x = rng.b128(); }, 640);
  const SumcheckProblem& p = z->compiled.problem;
  EXPECT_EQ(p.terms.size(), z->compiled.root_term_offsets.back());
  ASSERT_EQ(test::modexp_kernels(*z).size(), 1u);
  const auto plain = sumcheck_test::run_in(1, p);
  for (size_t threads : {1, 4}) {
    const auto with = sumcheck_test::run_in(threads, p, [&] { return test::modexp_kernels(*z); });
    sumcheck_test::expect_same(plain.first, with.first);
    EXPECT_EQ(plain.second, with.second) << threads << " threads";
  }
}

}  // namespace
}  // namespace zintra
