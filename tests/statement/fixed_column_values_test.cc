#include "statement/fixed_column_values.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "multilinear/split_eq_tables.h"
#include "support/random.h"
#include "testkit/table_replay.h"

namespace zintra {
namespace {

struct Shaped {
  std::string what;
  FixedShape shape;
};

// Every shape, well formed and not, on tables of 2^n rows: values mixing 0, 1 and random
// elements (the products skip the first two), runs that end past the table, strides that are
// and are not powers of two, origins inside and off a row block of the split tables.
std::vector<Shaped> shapes(uint64_t n, test_support::Rng& rng) {
  const uint64_t rows = uint64_t{1} << n;
  auto values = [&](uint64_t count) {
    std::vector<B128> v(count);
    for (uint64_t i = 0; i < count; ++i) v[i] = i % 3 == 0 ? B128(i % 2, 0) : rng.b128();
    return v;
  };
  const auto run = [&](uint64_t stride, uint64_t count, uint64_t origin) {
    return FixedShape{FixedShape::Cadence{stride, count, origin, values(stride)}};
  };
  std::vector<bool> bits(n);
  for (uint64_t i = 0; i < n; ++i) bits[i] = (rng.next() & 1) != 0;
  return {
      {"FirstRow", {FixedShape::FirstRow{}}},
      {"LastRow", {FixedShape::LastRow{}}},
      {"Custom", {FixedShape::Custom{bits}}},
      {"Periodic 1", {FixedShape::Periodic{1, values(1)}}},
      {"Periodic 4", {FixedShape::Periodic{4, values(4)}}},
      {"Periodic 3", {FixedShape::Periodic{3, values(3)}}},
      {"Periodic past the table", {FixedShape::Periodic{128, values(128)}}},
      {"Periodic of the wrong length", {FixedShape::Periodic{4, values(3)}}},
      {"Periodic 0", {FixedShape::Periodic{0, {}}}},
      {"Sparse",
       {FixedShape::Sparse{{{rows - 1, rng.b128()}, {0, B128::one()}, {rows, B128::one()}}}}},
      {"Sparse naming a row twice", {FixedShape::Sparse{{{0, rng.b128()}, {0, rng.b128()}}}}},
      {"Dense", {FixedShape::Dense{values(rows)}}},
      {"Dense short", {FixedShape::Dense{values(rows / 2 + 1)}}},
      {"Dense long", {FixedShape::Dense{values(rows + 3)}}},
      {"Cadence 4 aligned", run(4, rows / 4, 0)},
      {"Cadence 4 off its block", run(4, 3, 5)},
      {"Cadence 3 past the table", run(3, rows, 1)},
      {"Cadence 25", run(25, 2, 2)},
      {"Cadence past the table's start", run(2, 2, rows)},
      {"Cadence of no runs", run(3, 0, 0)},
      {"Cadence of stride 0", {FixedShape::Cadence{0, 4, 0, {}}}},
      {"Cadence of the wrong length", {FixedShape::Cadence{4, 2, 0, values(2)}}},
      {"Segments",
       {FixedShape::Segments{{Segment{2, 3, 1, values(2)}, Segment{5, 1, 9, values(5)}}}}},
  };
}

// The extension at a random point against the test-side verifier's own evaluation, and the
// row values summed against eq row by row; tables of 1 to 128 rows (odd and even splits).
TEST(FixedColumnValues, RowsAndExtensionMatchTheVerifiersReading) {
  test_support::Rng rng(41);
  for (const uint64_t n : {0u, 1u, 3u, 4u, 7u}) {
    const std::vector<B128> r = rng.b128s(n);
    const SplitEqTables eq(r);
    for (const Shaped& s : shapes(n, rng)) {
      SCOPED_TRACE(std::to_string(n) + " " + s.what);
      const B128 want = test::fixed_column_at(s.shape, r);
      EXPECT_EQ(fixed_value_at_point(s.shape, eq), want);
      const std::vector<B128> values = fixed_column_values(s.shape, n);
      ASSERT_EQ(values.size(), uint64_t{1} << n);
      B128 sum;
      for (uint64_t x = 0; x < values.size(); ++x) sum += values[x] * test::eq_row_at(x, r);
      EXPECT_EQ(sum, want);
    }
  }
}

// A run whose end passes 64 bits reads as one that ends with the table.
TEST(FixedColumnValues, ARunPastTheAddressSpaceEndsWithTheTable) {
  test_support::Rng rng(42);
  const std::vector<B128> r = rng.b128s(5);
  const SplitEqTables eq(r);
  const std::vector<B128> v = rng.b128s(3);
  const FixedShape huge{FixedShape::Cadence{3, uint64_t{1} << 62, 7, v}};
  const FixedShape clamped{FixedShape::Cadence{3, 9, 7, v}};
  EXPECT_EQ(fixed_value_at_point(huge, eq), test::fixed_column_at(clamped, r));
  EXPECT_EQ(fixed_column_values(huge, 5), fixed_column_values(clamped, 5));
}

}  // namespace
}  // namespace zintra
