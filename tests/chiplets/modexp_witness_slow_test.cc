#include <gtest/gtest.h>

#include "field/basis.h"
#include "support/modexp_rows.h"
#include "support/modexp_sumcheck.h"

namespace zintra {
namespace {

// All 1,024 rows of two witnesses, each row with its next one, 1023 wrapping to 0.
TEST(ModexpWitnessSlowTest, EveryRowSatisfiesEveryRoot) {
  test_support::Rng rng(2049);
  const test::BigNum n = test::random_modulus(rng);
  for (const test::BigNum& base : {test::bignum_from_u64(1), test::random_base(rng)}) {
    const test::ModexpWitness w(n, base, test::modexp_chiplet().layout, test::modexp_powers());
    EXPECT_EQ(test::first_root_failure(w, 0, MODEXP_ROWS), std::nullopt);
  }
}

}  // namespace
}  // namespace zintra

namespace zintra {
namespace {

// The honest 1,024-row table: the zerocheck with the kernel equals the generic engine on 1
// and 4 threads.
TEST(ModexpWitnessSlowTest, HonestTableZerocheckEqualsTheGenericEngine) {
  test_support::Rng rng(1024);
  const test::BigNum n = test::random_modulus(rng);
  const test::ModexpWitness w(n, test::random_base(rng), test::modexp_chiplet().layout,
                              test::modexp_powers());
  const auto z = test::modexp_zerocheck(
      MODEXP_ROWS,
      [&](uint64_t r, std::vector<B128>& v) {
        v = w.row(r);
        for (B128& x : v) x = to_internal(x);
      },
      1025);
  test::expect_kernel_run_matches(*z);
}

}  // namespace
}  // namespace zintra
