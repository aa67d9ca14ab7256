/*
 * Exercises the rules that decide whether a fixed column's shape is acceptable, as tables of
 * shapes with the expected error text. A shape is checked against its column type and, when the
 * trace height is known, against 2^num_vars rows; the list check takes the type from the layout
 * and adds rules on the column index and on repeated pins. Some cases break two rules at once,
 * which pins the order of the checks too.
 */
#include "statement/fixed_column_rules.h"

#include <gtest/gtest.h>

#include "statement_builders.h"

namespace zintra {
namespace {

using namespace statement_test;
using CT = ColumnType;

FixedShape segments(std::vector<Segment> segs) { return {FixedShape::Segments{std::move(segs)}}; }
// One bit per row variable, so a fitting length equals num_vars and not the number of rows.
FixedShape custom(std::vector<bool> bits) { return {FixedShape::Custom{std::move(bits)}}; }

// Limits that need the height apply only when known is true, which is why "cadence one past" and
// "cadence past unknown" differ in that flag alone. With num_vars 3 there are 8 rows: stride 2,
// count 3, origin 2 ends at 2 + 2 * 3 = 8 and passes, while origin 3 ends at 9 and fails.
TEST(FixedShapeTest, ShapeRules) {
  const B128 two(2, 0);
  // Its first word is zero, so a {0,1} test that looked at that word alone would accept it.
  const B128 high(0, 1);
  // Overflow is refused even for an unknown height, because a wrapped end would look small: count
  // UINT64_MAX from origin 1 wraps the sum, and stride 2 times count 2^63 wraps the product to 0.
  // A cadence with count 0 covers no rows, so its origin of 100 is accepted.
  struct Case {
    const char* name;
    FixedShape shape;
    CT type;
    bool known;
    uint64_t num_vars;
    const char* message;  // nullptr: valid
  } cases[] = {
      {"last row", {FixedShape::LastRow{}}, CT::Bit, true, 3, nullptr},
      {"first row", {FixedShape::FirstRow{}}, CT::Bit, true, 3, nullptr},
      {"custom width", custom({1, 0, 1}), CT::Bit, true, 3, nullptr},
      {"custom short", custom({1, 0}), CT::Bit, true, 3, "Custom point bit width != num_vars"},
      {"custom unknown height", custom({1, 0}), CT::Bit, false, 3, nullptr},
      {"period 0", periodic(0, {}), CT::B8, false, 0, "Periodic period must be a power of two"},
      {"period 3", periodic(3, field_values({1, 2, 3})), CT::B8, false, 0,
       "Periodic period must be a power of two"},
      {"period 6", periodic(6, field_values({1, 2, 3, 4, 5, 6})), CT::B8, false, 0,
       "Periodic period must be a power of two"},
      {"period 1", periodic(1, field_values({9})), CT::B8, true, 0, nullptr},
      {"period length", periodic(2, field_values({1})), CT::B8, false, 0,
       "Periodic values length != period"},
      {"period = h", periodic(8, field_values({0, 1, 0, 1, 0, 1, 0, 1})), CT::Bit, true, 3,
       nullptr},
      {"period 2h known", periodic(16, std::vector<B128>(16)), CT::Bit, true, 3,
       "Periodic period exceeds trace height"},
      {"period 2h unknown", periodic(16, std::vector<B128>(16)), CT::Bit, false, 3, nullptr},
      {"periodic bit value", periodic(2, {B128(1, 0), two}), CT::Bit, false, 0,
       "Bit fixed column value not in {0,1}"},
      {"sparse empty", sparse({}), CT::Bit, true, 3, nullptr},
      {"sparse duplicate apart", sparse({{5, {}}, {2, {}}, {5, {}}}), CT::Bit, false, 0,
       "duplicate Sparse row"},
      {"sparse row past", sparse({{1, {}}, {8, {}}}), CT::Bit, true, 3,
       "Sparse row index exceeds trace height"},
      {"sparse height before duplicate", sparse({{8, {}}, {8, {}}}), CT::Bit, true, 3,
       "Sparse row index exceeds trace height"},
      {"sparse bit value", sparse({{1, high}}), CT::Bit, true, 3,
       "Bit fixed column value not in {0,1}"},
      {"sparse B8 value", sparse({{1, high}}), CT::B8, true, 3, nullptr},
      {"dense h-1 unknown", dense(std::vector<B128>(7)), CT::Bit, false, 3, nullptr},
      {"dense h-1 known", dense(std::vector<B128>(7)), CT::Bit, true, 3,
       "Dense values length != trace height"},
      {"dense bit 2", dense({two, {}}), CT::Bit, true, 1, "Bit fixed column value not in {0,1}"},
      {"dense B8 2", dense({two, {}}), CT::B8, true, 1, nullptr},
      {"cadence exact", cadence(2, 3, 2, field_values({1, 0})), CT::Bit, true, 3, nullptr},
      {"cadence one past", cadence(2, 3, 3, field_values({1, 0})), CT::Bit, true, 3,
       "Cadence active range exceeds trace height"},
      {"cadence past unknown", cadence(2, 3, 3, field_values({1, 0})), CT::Bit, false, 3, nullptr},
      {"cadence stride 0", cadence(0, 3, 0, {}), CT::Bit, false, 0,
       "Cadence stride must be non-zero"},
      {"cadence length", cadence(2, 3, 0, field_values({1})), CT::Bit, false, 0,
       "Cadence values length != stride"},
      {"cadence sum overflow", cadence(1, UINT64_MAX, 1, field_values({1})), CT::Bit, false, 0,
       "Cadence active range overflows"},
      {"cadence sum overflow known", cadence(1, UINT64_MAX, 1, field_values({1})), CT::Bit, true, 3,
       "Cadence active range overflows"},
      {"cadence product overflow", cadence(2, uint64_t{1} << 63, 0, field_values({1, 1})), CT::Bit,
       false, 0, "Cadence active range overflows"},
      {"cadence count 0", cadence(4, 0, 100, std::vector<B128>(4)), CT::Bit, false, 0, nullptr},
      {"cadence bit", cadence(1, 1, 0, {two}), CT::Bit, false, 0,
       "Bit fixed column value not in {0,1}"},
      {"segments empty", segments({}), CT::Bit, false, 0, "Segments list is empty"},
      {"segments adjacent",
       segments({{2, 2, 0, field_values({1, 0})}, {1, 4, 4, field_values({1})}}), CT::Bit, true, 3,
       nullptr},
      {"segments overlap",
       segments({{2, 2, 0, field_values({1, 0})}, {1, 4, 3, field_values({1})}}), CT::Bit, false, 0,
       "Segments must be sorted by origin and disjoint"},
      {"segments stride", segments({{0, 1, 0, {}}}), CT::Bit, false, 0,
       "Segments stride must be non-zero"},
      {"segments count", segments({{1, 0, 0, field_values({1})}}), CT::Bit, false, 0,
       "Segments count must be non-zero"},
      {"segments length", segments({{2, 1, 0, field_values({1})}}), CT::Bit, false, 0,
       "Segments values length != stride"},
      {"segments overflow", segments({{1, UINT64_MAX, 1, field_values({1})}}), CT::Bit, false, 0,
       "Segments active range overflows"},
      {"segments bit before order", segments({{1, 4, 4, {two}}, {1, 1, 0, field_values({1})}}),
       CT::Bit, false, 0, "Bit fixed column value not in {0,1}"},
      {"segments past", segments({{1, 4, 0, field_values({1})}, {1, 5, 4, field_values({1})}}),
       CT::Bit, true, 3, "Segments active range exceeds trace height"},
      {"segments past unknown",
       segments({{1, 4, 0, field_values({1})}, {1, 5, 4, field_values({1})}}), CT::Bit, false, 3,
       nullptr},
  };
  // Where two rules are broken, the expected message fixes which check runs first: row 8 given
  // twice reports the height and not the duplicate, and a bad bit in the first segment is reported
  // before the wrong order of the segments.
  for (const Case& c : cases) {
    Outcome want = c.message ? Outcome{"fixed_column", c.message} : OK;
    EXPECT_EQ(outcome(validate_fixed_shape(c.shape, c.type, c.known, c.num_vars)), want) << c.name;
  }
}

// With 64 variables the height is 2^64, one more than uint64_t can hold. The first run ends at 1 +
// (2^64 - 2) = 2^64 - 1, still inside the table.
TEST(FixedShapeTest, HugeHeightsDoNotWrap) {
  EXPECT_TRUE(
      validate_fixed_shape(cadence(1, UINT64_MAX - 1, 1, field_values({1})), CT::Bit, true, 64)
          .ok());
  // UINT64_MAX is the last row of such a table, so it must not count as past the end.
  EXPECT_TRUE(validate_fixed_shape(sparse({{UINT64_MAX, {}}}), CT::Bit, true, 64).ok());
  // A height wrapped to 0 would equal the length of the empty list and let it pass.
  EXPECT_EQ(outcome(validate_fixed_shape(dense({}), CT::Bit, true, 64)),
            (Outcome{"fixed_column", "Dense values length != trace height"}));
}

TEST(FixedColumnsTest, ListRules) {
  const std::vector<CT> layout = {CT::Bit, CT::B8, CT::Bit};
  // The value 2 is fine in a B8 column but not in a Bit column, so the verdict depends on the
  // column it is pinned to.
  const FixedShape bad_bit = dense({B128(2, 0)});
  struct Case {
    const char* name;
    std::vector<FixedColumn> columns;
    const char* message;
  } cases[] = {
      {"valid", {fixed(0, dense({{}})), fixed(1, dense({B128(2, 0)}))}, nullptr},
      {"index past layout", {fixed(3, {FixedShape::LastRow{}})}, "col_idx out of range"},
      {"type comes from the layout", {fixed(2, bad_bit)}, "Bit fixed column value not in {0,1}"},
      {"duplicate",
       {fixed(2, dense({{}})), fixed(2, {FixedShape::FirstRow{}})},
       "duplicate pin on same column"},
      {"invalid duplicate reports its shape",
       {fixed(0, dense({{}})), fixed(0, bad_bit)},
       "Bit fixed column value not in {0,1}"},
      {"first failure wins", {fixed(9, bad_bit), fixed(0, bad_bit)}, "col_idx out of range"},
  };
  // With num_vars 0 the height is 1, so Dense lists of one value have the right length. The index
  // comes first, as the type is looked up by it, then the shape, then the duplicate: a second pin
  // on column 0 holding 2 reports the bit error, and column 9 reports its index.
  for (const Case& c : cases) {
    Outcome want = c.message ? Outcome{"fixed_column", c.message} : OK;
    EXPECT_EQ(outcome(validate_fixed_columns(c.columns, layout, true, 0)), want) << c.name;
  }
}

}  // namespace
}  // namespace zintra
