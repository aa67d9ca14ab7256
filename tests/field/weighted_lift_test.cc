/*
 * Checks the routine that adds weighted, lifted column elements to a row accumulator. A
 * WeightedLift holds a column type and a weight, and add_weighted_lifts takes one column and one
 * such object per unit and adds weight * lift(x) over all units to each row. The expected sums
 * come from a bitwise reference and are computed once per case, then each instruction-set path has
 * to reproduce them.
 */
#include "field/weighted_lift.h"

#include <gtest/gtest.h>

#include <cstring>

#include "support/expect_abort.h"
#include "support/field_reference.h"
#include "support/isa_paths.h"
#include "support/random.h"

namespace zintra {
namespace {

// weight * lift(x) bit by bit: the regenerated embedding rows of the set bits, summed, then
// the shift-and-add product.
B128 weighted_lift_ref(unsigned bytes, B128 weight, uint64_t x) {
  // Maps the byte width 1, 2, 4 or 8 to the table index 0 to 3; any other width would fall through
  // to 3.
  const unsigned w = bytes == 1 ? 0 : bytes == 2 ? 1 : bytes == 4 ? 2 : 3;
  B128 lift;
  for (unsigned i = 0; i < 8 * bytes; ++i)
    if ((x >> i) & 1) lift += ref::tables().embed[w][i];
  return ref::mul_ref(weight, lift);
}

ColumnType type_of(unsigned bytes) {
  return bytes == 1   ? ColumnType::B8
         : bytes == 2 ? ColumnType::B16
         : bytes == 4 ? ColumnType::B32
                      : ColumnType::B64;
}

TEST(WeightedLift, PathsFollowProcessorFeatures) {
  const CpuFeatures& f = detected_cpu_features();
  EXPECT_EQ(test_support::has_isa_path(weighted_lift_dispatch, IsaPath::Avx2), f.avx2);
  EXPECT_EQ(test_support::has_isa_path(weighted_lift_dispatch, IsaPath::Neon), f.neon);
}

// Unit counts below, at and past a cache group, row counts below, at and past a vector block
// (and a remainder after several), random elements with an all-ones and an all-zero column,
// weights 1 and 0 among random ones: every path adds exactly the reference's sums.
TEST(WeightedLift, EveryPathAddsTheBitwiseReferenceSums) {
  struct Case {
    size_t units, rows;
  };
  test_support::Rng rng(3);
  for (unsigned bytes : {1u, 2u, 4u, 8u}) {
    // The group size depends on the element width, so the unit counts are derived from it and not
    // fixed.
    const size_t group = weighted_lift_group(bytes);
    // No rows means the accumulator must come back unchanged. With blocks of 16 rows, 33 leaves
    // one row over and 100 leaves four.
    const Case cases[] = {{1, 0},      {1, 1},          {3, 15},
                          {group, 16}, {group + 1, 33}, {2 * group + 3, 100}};
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message()
                   << "bytes " << bytes << " units " << c.units << " rows " << c.rows);
      std::vector<std::vector<uint8_t>> data(c.units, std::vector<uint8_t>(c.rows * bytes));
      std::vector<B128> weights;
      std::vector<WeightedLift> lifts;
      for (size_t u = 0; u < c.units; ++u) {
        for (uint8_t& b : data[u]) b = static_cast<uint8_t>(rng.next());
        if (u == 1) std::fill(data[u].begin(), data[u].end(), 0xff);
        if (u == 2) std::fill(data[u].begin(), data[u].end(), 0);
        // The special columns and weights sit at fixed units, so the smallest cases lack some of
        // them: the all-zero column needs three units and the zero weight four.
        weights.push_back(u == 0 ? B128::one() : u == 3 ? B128::zero() : rng.b128());
        lifts.emplace_back(type_of(bytes), weights.back());
      }
      std::vector<const void*> columns;
      std::vector<const WeightedLift*> lift_of;
      for (size_t u = 0; u < c.units; ++u) {
        columns.push_back(data[u].data());
        // Pointers are taken in a second loop because lifts may reallocate while it grows, which
        // would leave earlier pointers dangling.
        lift_of.push_back(&lifts[u]);
      }
      // Starting from random values shows that the call adds to the accumulator and does not
      // overwrite it.
      const std::vector<B128> start = rng.b128s(c.rows);
      std::vector<B128> want = start;
      for (size_t j = 0; j < c.rows; ++j) {
        for (size_t u = 0; u < c.units; ++u) {
          uint64_t x = 0;
          // Copying the bytes avoids an unaligned or mistyped read. They land in the low end of x,
          // which gives the element's value on a little-endian machine.
          std::memcpy(&x, data[u].data() + j * bytes, bytes);
          want[j] += weighted_lift_ref(bytes, weights[u], x);
        }
      }
      test_support::for_each_isa_path(weighted_lift_dispatch, [&](IsaPath) {
        // Each path gets a fresh copy, otherwise sums from the previous path would be added in.
        std::vector<B128> acc = start;
        add_weighted_lifts(bytes, columns, lift_of, c.rows, acc.data());
        EXPECT_EQ(acc, want);
      });
    }
  }
}

// The first lift fits the requested width of one byte and the second does not, so the check has to
// look at each lift and not just the first. The buffer holds two bytes, enough for one row of
// either width.
TEST(WeightedLift, MixedWidthsAreRefused) {
  const WeightedLift b8(ColumnType::B8, B128::one()), b16(ColumnType::B16, B128::one());
  const uint8_t x[2] = {};
  const void* columns[2] = {x, x};
  const WeightedLift* lifts[2] = {&b8, &b16};
  B128 acc;
  EXPECT_ABORT(add_weighted_lifts(1, columns, lifts, 1, &acc), "weighted lift of another width");
}

}  // namespace
}  // namespace zintra
