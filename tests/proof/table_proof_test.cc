#include "proof/table_proof.h"

#include <gtest/gtest.h>

#include "field/basis.h"

namespace zintra {
namespace {

TEST(TableProof, ClaimVectorsMapThePointThenTheClaimedValuesToTheCanonicalBasis) {
  // Canonical values chosen so that no internal image equals its canonical form.
  const std::vector<B128> point = {B128(2, 0), B128(0, 1), B128(0x8000000000000000, 7)};
  const std::vector<B128> claimed = {B128(4, 0), B128(5, 9), B128(0, 3), B128(1, 1)};
  TableProof t;
  for (B128 x : point) t.eval_point.push_back(to_internal(x));
  for (B128 x : claimed) t.claimed_values.push_back(to_internal(x));
  ASSERT_NE(t.eval_point, point);
  const ValueLists v = map_claim_vectors(t);
  EXPECT_EQ(v.values0, point);
  EXPECT_EQ(v.values1, claimed);
}

}  // namespace
}  // namespace zintra
