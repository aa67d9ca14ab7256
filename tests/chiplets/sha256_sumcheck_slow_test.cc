// The SHA-256 kernel inside the zerocheck at sixteen rounds per row (7,720 constraints): an
// honest witness with round 0 direct and random field values on the block path give the
// generic run's rounds and transcript on every pool size.
#include <gtest/gtest.h>

#include "support/sha256_tables.h"

namespace zintra {
namespace {

TEST(Sha256SumcheckSlowTest, WideRowsEqualTheGenericEngine) {
  const test::ShaEngineCase cases[] = {
      {"honest R16", 16, {16}, true, 1},
      {"random R16", 16, {16, test::Sources::Random}, true, 0},
  };
  uint64_t seed = 2300;
  for (const test::ShaEngineCase& c : cases) test::expect_kernel_runs_equal_generic(c, seed++);
}

}  // namespace
}  // namespace zintra
