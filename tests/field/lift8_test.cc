/*
 * Checks the routines that lift eight elements per call against the scalar lifts, for the four
 * widths on each available path. Each path's table is fetched directly, so the active path is not
 * switched.
 */
#include "field/lift8.h"

#include <gtest/gtest.h>

#include <cstring>

#include "field/subfield.h"
#include "support/isa_paths.h"
#include "support/random.h"

namespace zintra {
namespace {

// One function type serves all widths, so T has to match the width that fn was written for.
template <class T>
void expect_lifts(IsaPath path, Lift8Fn fn, B128 (*lift)(T), test_support::Rng& rng) {
  for (int trial = 0; trial < 200; ++trial) {
    T e[8];
    for (T& x : e) x = static_cast<T>(rng.next());
    if (trial == 0) std::memset(e, 0xff, sizeof e);
    if (trial == 1) std::memset(e, 0, sizeof e);
    B128 out[8];
    fn(e, out);
    for (size_t i = 0; i < 8; ++i)
      ASSERT_EQ(out[pair_slot(i)], lift(e[i])) << isa_path_name(path) << " width " << 8 * sizeof(T);
  }
}

TEST(Lift8, PathsFollowProcessorFeatures) {
  const CpuFeatures& f = detected_cpu_features();
  EXPECT_EQ(test_support::has_isa_path(lift8_dispatch, IsaPath::Avx2), f.avx2);
  EXPECT_EQ(test_support::has_isa_path(lift8_dispatch, IsaPath::Neon), f.neon);
}

TEST(Lift8, EveryPathMatchesTheScalarLifts) {
  test_support::Rng rng(1);
  for (IsaPath path : lift8_dispatch.available()) {
    const Lift8Ops& ops = *lift8_dispatch.table(path);
    expect_lifts<uint8_t>(path, ops.b8, lift_b8, rng);
    expect_lifts<uint16_t>(path, ops.b16, lift_b16, rng);
    expect_lifts<uint32_t>(path, ops.b32, lift_b32, rng);
    expect_lifts<uint64_t>(path, ops.b64, lift_b64, rng);
  }
  // Reading the tables must leave the default, the last available path, active.
  EXPECT_EQ(lift8_dispatch.active_path(), lift8_dispatch.available().back());
}

}  // namespace
}  // namespace zintra
