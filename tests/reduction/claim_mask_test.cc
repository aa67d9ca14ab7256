/*
 * Checks that masking a list of named claims adds consecutive one-time pad entries to the values
 * in the internal basis, keeps the ids and their order, and fails once the pad has run out.
 */
#include "reduction/claim_mask.h"

#include <gtest/gtest.h>

#include "support/field_reference.h"
#include "support/random.h"

namespace zintra {
namespace {

std::vector<NamedValue> claims(test_support::Rng& rng) {
  // Two claims share an id and one id is empty, so a result can be paired with its claim by index
  // but not by id.
  return {{"bus-a", rng.b128s(1)[0]}, {"", rng.b128s(1)[0]}, {"bus-a", rng.b128s(1)[0]}};
}

TEST(MaskClaimedValues, AddsOnePadEntryPerClaimInTheInternalBasis) {
  test_support::Rng rng(5);
  const std::vector<NamedValue> in = claims(rng);
  OneTimePad pad;
  {
    const std::vector<B128> values = rng.b128s(4);
    pad.entries.assign(values.begin(), values.end());
  }
  pad.pos = 1;
  Result<std::vector<NamedValue>> out = mask_claimed_values(in, &pad);
  ASSERT_TRUE(out.ok());
  ASSERT_EQ(out.value().size(), in.size());
  for (size_t k = 0; k < in.size(); ++k) {
    EXPECT_EQ(out.value()[k].bus_id, in[k].bus_id);
    EXPECT_EQ(out.value()[k].value,
              ref::to_canonical_ref(ref::to_internal_ref(in[k].value) + pad.entries[1 + k]));
  }
  EXPECT_EQ(pad.pos, 4u);

  Result<std::vector<NamedValue>> plain = mask_claimed_values(in, nullptr);
  ASSERT_TRUE(plain.ok());
  for (size_t k = 0; k < in.size(); ++k) EXPECT_EQ(plain.value()[k].value, in[k].value);
}

TEST(MaskClaimedValues, APadThatRunsOutFailsUnderOuter) {
  test_support::Rng rng(6);
  OneTimePad pad;
  {
    const std::vector<B128> values = rng.b128s(2);
    pad.entries.assign(values.begin(), values.end());
  }
  // Three claims meet two entries: both are spent before the third claim fails, and an empty list
  // still succeeds on the spent pad.
  Result<std::vector<NamedValue>> out = mask_claimed_values(claims(rng), &pad);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().message(), "Protocol error (outer): one-time pad exhausted");
  EXPECT_EQ(pad.pos, 2u);
  EXPECT_TRUE(mask_claimed_values({}, &pad).ok());
}

}  // namespace
}  // namespace zintra
