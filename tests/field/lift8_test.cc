#include "field/lift8.h"

#include <gtest/gtest.h>

#include <cstring>

#include "field/subfield.h"
#include "support/random.h"

namespace zintra {
namespace {

template <class T>
void expect_lifts(const Lift8Ops& ops, Lift8Fn fn, B128 (*lift)(T), test_support::Rng& rng) {
  for (int trial = 0; trial < 200; ++trial) {
    T e[8];
    for (T& x : e) x = static_cast<T>(rng.next());
    if (trial == 0) std::memset(e, 0xff, sizeof e);
    if (trial == 1) std::memset(e, 0, sizeof e);
    B128 out[8];
    fn(e, out);
    for (size_t i = 0; i < 8; ++i)
      ASSERT_EQ(out[pair_slot(i)], lift(e[i])) << ops.name << " width " << 8 * sizeof(T);
  }
}

TEST(Lift8, EveryPathMatchesTheScalarLifts) {
  test_support::Rng rng(1);
  for (const Lift8Ops* ops : available_lift8_ops()) {
    expect_lifts<uint8_t>(*ops, ops->b8, lift_b8, rng);
    expect_lifts<uint16_t>(*ops, ops->b16, lift_b16, rng);
    expect_lifts<uint32_t>(*ops, ops->b32, lift_b32, rng);
    expect_lifts<uint64_t>(*ops, ops->b64, lift_b64, rng);
  }
  EXPECT_EQ(&lift8_ops(), available_lift8_ops().back());
}

}  // namespace
}  // namespace zintra
