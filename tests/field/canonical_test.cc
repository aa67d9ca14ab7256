/*
 * Checks multiplication and inversion carried out directly on canonical values, at 128 bits and on
 * the narrower sub-towers. Literal vectors pin exact results, the edge cases fix what zero and one
 * give, and random operands are compared with the reference and with the same operation in the
 * internal basis. A narrow value equals the 128-bit value with zero upper bits, which lets one
 * level be checked against another.
 */
#include "field/canonical.h"

#include <gtest/gtest.h>

#include "field/basis.h"
#include "support/field_reference.h"
#include "support/random.h"

namespace zintra {
namespace {

using test_support::Rng;

B128 hex(uint64_t hi, uint64_t lo) { return {lo, hi}; }

TEST(Canonical, ExactVectors) {
  const B128 a = hex(0x0123456789abcdef, 0xfedcba9876543210);
  const B128 b = hex(0x0000000000000001, 0x0000000000000002);
  ref::for_each_clmul_path([&](IsaPath) {
    EXPECT_EQ(mul_canonical(B128(0, 1), B128(0, 1)), B128(0x2000000000000000, 1));
    EXPECT_EQ(mul_canonical(a, b), hex(0xfdb97531f6b27e3a, 0xe7a3662b739df4bd));
    EXPECT_EQ(inv_canonical(a), hex(0xaf39c0a6187247d9, 0x2f77d2bcc135bb0d));
    EXPECT_EQ(mul_canonical_b32(0x12345678, 0x9abcdef0), 0xa0943a44u);
    EXPECT_EQ(mul_canonical_b32(0x10000, 0x10000), 0x12000u);
    EXPECT_EQ(inv_canonical_b16(0x0002), 0x008d);
    // From y^2 = y + c follows y * (y + 1) = c, so the inverse of y is (y + 1) / c, which has 1 /
    // c in both halves. Here c = 0x20 and its inverse is 0x3a, hence 0x3a3a. The inverses of 1 <<
    // 32 and of B128(0, 1) have equal halves for the same reason.
    EXPECT_EQ(inv_canonical_b16(0x0100), 0x3a3a);
    EXPECT_EQ(inv_canonical_b32(0x12345678), 0x9ea246dau);
    EXPECT_EQ(inv_canonical_b64(uint64_t{1} << 32), 0x72b072b072b072b0u);
    EXPECT_EQ(inv_canonical(B128(0, 1)), hex(0xd8b31786d8b31786, 0xd8b31786d8b31786));
  });
}

// Inversion maps zero to zero at each width instead of aborting, so a caller that needs a true
// inverse has to test for zero itself.
TEST(Canonical, ZeroAndOne) {
  Rng rng(21);
  for (int i = 0; i < 20; ++i) {
    const B128 b = rng.b128();
    EXPECT_EQ(mul_canonical(B128::one(), b), b);
    EXPECT_EQ(mul_canonical(B128::zero(), b), B128::zero());
  }
  EXPECT_EQ(inv_canonical(B128::zero()), B128::zero());
  EXPECT_EQ(inv_canonical_b64(0), 0u);
  EXPECT_EQ(inv_canonical_b32(0), 0u);
  EXPECT_EQ(inv_canonical_b16(0), 0u);
  EXPECT_EQ(inv(B128::zero()), B128::zero());
  EXPECT_EQ(inv_canonical(B128::one()), B128::one());
  EXPECT_EQ(inv_canonical_b64(1), 1u);
  EXPECT_EQ(inv_canonical_b32(1), 1u);
  EXPECT_EQ(inv_canonical_b16(1), 1u);
  EXPECT_EQ(inv(B128::one()), B128::one());
}

TEST(Canonical, AgreesWithInternalArithmeticAtEveryLevel) {
  Rng rng(22);
  ref::for_each_clmul_path([&](IsaPath) {
    for (int i = 0; i < 40; ++i) {
      const B128 a = rng.b128(), b = rng.b128();
      EXPECT_EQ(mul_canonical(a, b), ref::mul_canonical_ref(a, b));
      B128 x = a;
      mul_assign_canonical(x, b);
      EXPECT_EQ(x, mul_canonical(a, b));
      const B128 a_inverse = inv_canonical(a);
      EXPECT_EQ(mul_canonical(a, a_inverse), B128::one());
      EXPECT_EQ(to_internal(a_inverse), ref::inv_ref(to_internal(a)));
      EXPECT_EQ(inv(a) * a, B128::one());
      // Narrower levels are the same field operations on the sub-towers.
      const uint64_t a64 = a.lo, b64 = b.lo;
      const uint32_t a32 = a64, b32 = b64;
      const uint16_t a16 = a64;
      EXPECT_EQ(B128(mul_canonical_b32(a32, b32), 0), mul_canonical(B128(a32, 0), B128(b32, 0)));
      // These comparisons need no guard against zero, because both sides then return zero. The
      // products below do, since zero times its inverse is zero and not one.
      EXPECT_EQ(B128(inv_canonical_b64(a64), 0), inv_canonical(B128(a64, 0)));
      EXPECT_EQ(B128(inv_canonical_b32(a32), 0), inv_canonical(B128(a32, 0)));
      EXPECT_EQ(B128(inv_canonical_b16(a16), 0), inv_canonical(B128(a16, 0)));
      if (a32 != 0) {
        EXPECT_EQ(mul_canonical_b32(a32, inv_canonical_b32(a32)), 1u);
      }
      if (a16 != 0) {
        // A 16-bit product can be taken with the 32-bit routine because the sub-tower is closed
        // under multiplication.
        EXPECT_EQ(mul_canonical_b32(a16, inv_canonical_b16(a16)), 1u);
      }
      if (a64 != 0) {
        EXPECT_EQ(mul_canonical(B128(a64, 0), B128(inv_canonical_b64(a64), 0)), B128::one());
      }
    }
  });
}

}  // namespace
}  // namespace zintra
