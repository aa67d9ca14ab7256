#include <gtest/gtest.h>

#include "support/modexp_rows.h"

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
