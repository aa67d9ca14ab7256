// Every carry-less path against the bitwise reference.
#include "field/clmul.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "core/cpu.h"
#include "field/b128.h"
#include "field/b128x4.h"
#include "support/field_reference.h"
#include "support/random.h"

namespace zintra {
namespace {

using test_support::Rng;

// Fixes the order of available(): Portable comes first and the last entry is the one active by
// default. The Avx2 path needs both pclmul and vpclmul, and the Neon path needs pmull besides
// neon.
TEST(Clmul, PathsFollowProcessorFeatures) {
  const std::vector<IsaPath> paths = clmul_dispatch.available();
  ASSERT_FALSE(paths.empty());
  EXPECT_EQ(paths.front(), IsaPath::Portable);
  EXPECT_EQ(clmul_dispatch.active_path(), paths.back());
  // Each instruction set the processor reports has its path.
  const CpuFeatures& f = detected_cpu_features();
  const auto has = [&](IsaPath p) {
    return std::find(paths.begin(), paths.end(), p) != paths.end();
  };
  EXPECT_EQ(has(IsaPath::Pclmul), f.pclmul);
  EXPECT_EQ(has(IsaPath::Avx2), f.pclmul && f.vpclmul);
  EXPECT_EQ(has(IsaPath::Neon), f.neon && f.pmull);
}

TEST(Clmul, ScalarProductsMatchReference) {
  Rng rng(11);
  ref::for_each_clmul_path([&](IsaPath) {
    // This is x^127 * x = x^128, the smallest overflow past the top bit. It reduces to x^7 + x^2 +
    // x + 1 = 0x87.
    EXPECT_EQ(mul(B128(0, uint64_t{1} << 63), B128(2, 0)), B128(0x87, 0));
    const B128 ones(~uint64_t{0}, ~uint64_t{0});
    EXPECT_EQ(mul(ones, ones), ref::mul_ref(ones, ones));
    for (int i = 0; i < 300; ++i) {
      const B128 a = rng.b128(), b = rng.b128();
      const B128 want = ref::mul_ref(a, b);
      EXPECT_EQ(mul(a, b), want);
      EXPECT_EQ(a * b, want);
      EXPECT_EQ(square(a), ref::mul_ref(a, a));
      const uint64_t u = rng(), v = rng();
      // clmul64 is the raw 64 by 64 bit product without reduction. clmul_ops() is called here,
      // inside the lambda, so it yields the table of the path being tested.
      EXPECT_EQ(clmul_ops().clmul64(u, v), ref::clmul64_ref(u, v));
    }
  });
}

TEST(Clmul, ByteLaneProductsMatchReference) {
  Rng rng(12);
  ref::for_each_clmul_path([&](IsaPath) {
    for (int t = 0; t < 50; ++t) {
      uint8_t a[16], b[16];
      // Two bytes have degree at most 7 each, so their carry-less product has degree at most 14
      // and fits in 16 bits. That is why the low half of the reference product is enough.
      uint16_t out[16];
      for (int j = 0; j < 16; ++j) a[j] = rng(), b[j] = rng();
      clmul_ops().clmul8x16(a, b, out);
      for (int j = 0; j < 16; ++j) EXPECT_EQ(out[j], ref::clmul64_ref(a[j], b[j]).lo);
    }
  });
}

std::vector<B128x4> random_rows(Rng& rng, size_t n) {
  std::vector<B128x4> rows(n);
  for (auto& r : rows)
    for (auto& l : r.lane) l = rng.b128();
  return rows;
}

// Checks the single-row and the n-row forms against the same lane-by-lane reference products.
TEST(Clmul, FourLaneFormsMatchReference) {
  Rng rng(13);
  ref::for_each_clmul_path([&](IsaPath) {
    // Nine is one more than a multiple of 2, 4 and 8, so a loop working in blocks of such a size
    // has a row left over.
    const size_t n = 9;
    const std::vector<B128x4> a = random_rows(rng, n), b = random_rows(rng, n);
    // The accumulating calls overwrite their target, so the starting values are kept in acc0 for
    // the expected sums.
    const std::vector<B128x4> acc0 = random_rows(rng, n);
    std::vector<B128x4> prod(n), acc = acc0;
    mul4_n(prod.data(), a.data(), b.data(), n);
    mul_add4_n(acc.data(), a.data(), b.data(), n);
    // The sum is built up from a default-constructed value, which has to be zero in each lane.
    B128x4 dot_want;
    for (size_t i = 0; i < n; ++i) {
      const B128x4 single = mul4(a[i], b[i]);
      B128x4 acc1 = acc0[i];
      mul_add4(acc1, a[i], b[i]);
      for (int j = 0; j < 4; ++j) {
        const B128 want = ref::mul_ref(a[i].lane[j], b[i].lane[j]);
        EXPECT_EQ(single.lane[j], want);
        EXPECT_EQ(prod[i].lane[j], want);
        EXPECT_EQ(acc[i].lane[j], acc0[i].lane[j] + want);
        EXPECT_EQ(acc1.lane[j], acc0[i].lane[j] + want);
        dot_want.lane[j] += want;
      }
    }
    EXPECT_EQ(dot4_n(a.data(), b.data(), n), dot_want);
    EXPECT_EQ(dot4_n(a.data(), b.data(), 0), B128x4{});
    // In place: out aliases an operand.
    std::vector<B128x4> inplace = a;
    mul4_n(inplace.data(), inplace.data(), b.data(), n);
    EXPECT_EQ(inplace, prod);
  });
}

// Portable is left out because it is present on any processor. A path missing from available() has
// to be refused by force().
TEST(Clmul, ForcingAnUnavailablePathAborts) {
  const std::vector<IsaPath> paths = clmul_dispatch.available();
  for (IsaPath p : {IsaPath::Pclmul, IsaPath::Avx2, IsaPath::Neon}) {
    if (std::find(paths.begin(), paths.end(), p) == paths.end()) {
      EXPECT_THROW(clmul_dispatch.force(p), Abort);
    }
  }
  // The dispatch object is shared by the whole process, so the test ends on the last available
  // path, the default that PathsFollowProcessorFeatures expects.
  clmul_dispatch.force(paths.back());
}

}  // namespace
}  // namespace zintra
