#include <gtest/gtest.h>

#include "support/modexp_rows.h"
#include "support/modexp_sumcheck.h"
#include "support/random.h"

namespace zintra {
namespace {

// A 64-row table of random values: the zerocheck with the kernel gives the same round
// polynomials, challenges and final evaluations as the generic engine, on 1 and 4 threads.
TEST(ModexpSumcheckTest, KernelRunEqualsTheGenericEngine) {
  test_support::Rng rng(64);
  const auto z = test::modexp_zerocheck(
      64, [&](uint64_t, std::vector<B128>& v) { for (B128& x : v) x = rng.b128(); }, 640);
  EXPECT_EQ(z->compiled.problem.terms.size(), z->compiled.root_term_offsets.back());
  test::expect_kernel_run_matches(*z);
}

}  // namespace
}  // namespace zintra
