/*
 * Checks pinned columns before their values are used, and reports the first broken rule as a
 * "fixed_column" error. The list check walks the columns in order and hands each shape, with its
 * column's type from the layout, to the shape check, which picks one checker by kind. Rules on
 * lengths, overflow, order and bit values run in any case, while those that compare with
 * 2^num_vars wait until the height is known. Nothing is modified, and the only state kept between
 * columns is the set of pinned indices.
 */
#include "statement/fixed_column_rules.h"

#include <algorithm>
#include <unordered_set>
#include <vector>

namespace zintra {
namespace {

ProverError fixed_error(const char* message) {
  return ProverError::protocol("fixed_column", message);
}

// Only a Bit column restricts its values; for any other type this passes without reading them.
Status check_bit_values(std::span<const B128> values, ColumnType type) {
  if (type != ColumnType::Bit) return {};
  for (const B128& v : values) {
    if (!is_binary(v)) return fixed_error("Bit fixed column value not in {0,1}");
  }
  return {};
}

// Takes no column type, since the shape holds coordinates of a row and no field elements to test.
Status check_custom(const FixedShape::Custom& s, bool height_known, uint64_t num_vars) {
  if (height_known && s.bits.size() != num_vars) {
    return fixed_error("Custom point bit width != num_vars");
  }
  return {};
}

Status check_periodic(const FixedShape::Periodic& s, ColumnType type, bool height_known,
                      uint64_t num_vars) {
  // Zero is tested on its own because 0 & (0 - 1) is also 0 and would pass as a power of two.
  // Period 8 gives 8 & 7 = 0 and passes; period 6 gives 6 & 5 = 4 and fails.
  if (s.period == 0 || (s.period & (s.period - 1)) != 0) {
    return fixed_error("Periodic period must be a power of two");
  }
  if (s.values.size() != s.period) return fixed_error("Periodic values length != period");
  if (height_known && !within_height(s.period, num_vars)) {
    return fixed_error("Periodic period exceeds trace height");
  }
  return check_bit_values(s.values, type);
}

Status check_sparse(const FixedShape::Sparse& s, ColumnType type, bool height_known,
                    uint64_t num_vars) {
  // The rows are copied so that sorting can bring duplicates together while the pairs stay in
  // bundle order. Rows 5, 2, 5 sort to 2, 5, 5, and the equal neighbours are found.
  std::vector<uint64_t> rows;
  rows.reserve(s.pairs.size());
  for (const auto& [row, value] : s.pairs) {
    if (height_known && !below_height(row, num_vars)) {
      return fixed_error("Sparse row index exceeds trace height");
    }
    rows.push_back(row);
  }
  std::sort(rows.begin(), rows.end());
  if (std::adjacent_find(rows.begin(), rows.end()) != rows.end()) {
    return fixed_error("duplicate Sparse row");
  }
  if (type == ColumnType::Bit) {
    for (const auto& pair : s.pairs) {
      if (!is_binary(pair.second)) return fixed_error("Bit fixed column value not in {0,1}");
    }
  }
  return {};
}

Status check_dense(const FixedShape::Dense& s, ColumnType type, bool height_known,
                   uint64_t num_vars) {
  // The 64 test comes first because shifting a 64-bit one by 64 or more is undefined. With
  // num_vars 3 exactly 8 values are needed; with an unknown height any length passes, even none.
  if (height_known && (num_vars >= 64 || s.values.size() != (uint64_t{1} << num_vars))) {
    return fixed_error("Dense values length != trace height");
  }
  return check_bit_values(s.values, type);
}

Status check_cadence(const FixedShape::Cadence& s, ColumnType type, bool height_known,
                     uint64_t num_vars) {
  if (s.stride == 0) return fixed_error("Cadence stride must be non-zero");
  if (s.values.size() != s.stride) return fixed_error("Cadence values length != stride");
  // The end is exclusive, so it may equal the height. Origin 4, stride 2 and count 3 end at 10,
  // which fits 16 rows but not 8. A count of 0 is accepted here and gives end = origin, which must
  // still lie within the height.
  std::optional<uint64_t> end = active_range_end(s.origin, s.stride, s.count);
  if (!end) return fixed_error("Cadence active range overflows");
  if (height_known && !within_height(*end, num_vars)) {
    return fixed_error("Cadence active range exceeds trace height");
  }
  return check_bit_values(s.values, type);
}

Status check_segments(const FixedShape::Segments& s, ColumnType type, bool height_known,
                      uint64_t num_vars) {
  if (s.segments.empty()) return fixed_error("Segments list is empty");
  // Exclusive end of the previous segment. After a segment with origin 0, stride 2 and count 3 it
  // is 6, so the next may start at 6 but not at 5.
  uint64_t e = 0;
  for (const Segment& seg : s.segments) {
    if (seg.stride == 0) return fixed_error("Segments stride must be non-zero");
    if (seg.count == 0) return fixed_error("Segments count must be non-zero");
    if (seg.values.size() != seg.stride) return fixed_error("Segments values length != stride");
    std::optional<uint64_t> end = active_range_end(seg.origin, seg.stride, seg.count);
    if (!end) return fixed_error("Segments active range overflows");
    if (seg.origin < e) return fixed_error("Segments must be sorted by origin and disjoint");
    ZINTRA_TRY(check_bit_values(seg.values, type));
    e = *end;
  }
  // One test covers the whole list: stride and count are non-zero and no origin lies before the
  // previous end, so the ends rise and the last is the largest.
  if (height_known && !within_height(e, num_vars)) {
    return fixed_error("Segments active range exceeds trace height");
  }
  return {};
}

}  // namespace

std::optional<uint64_t> active_range_end(uint64_t origin, uint64_t stride, uint64_t count) {
  uint64_t span = 0;
  uint64_t end = 0;
  // The sum is reached only if the product fits. An end of exactly 2^64 counts as overflow too:
  // origin 2^64 - 1 with stride 1 and count 1 gives nothing.
  if (__builtin_mul_overflow(stride, count, &span) || __builtin_add_overflow(origin, span, &end)) {
    return std::nullopt;
  }
  return end;
}

Status validate_fixed_shape(const FixedShape& shape, ColumnType type, bool height_known,
                            uint64_t num_vars) {
  // The kind is the variant's index, so the alternative fetched in each case is the one held and
  // its pointer is not null.
  switch (shape.kind()) {
    case FixedShapeKind::LastRow:
    case FixedShapeKind::FirstRow:
      return {};
    case FixedShapeKind::Custom:
      return check_custom(*shape.as<FixedShape::Custom>(), height_known, num_vars);
    case FixedShapeKind::Periodic:
      return check_periodic(*shape.as<FixedShape::Periodic>(), type, height_known, num_vars);
    case FixedShapeKind::Sparse:
      return check_sparse(*shape.as<FixedShape::Sparse>(), type, height_known, num_vars);
    case FixedShapeKind::Dense:
      return check_dense(*shape.as<FixedShape::Dense>(), type, height_known, num_vars);
    case FixedShapeKind::Cadence:
      return check_cadence(*shape.as<FixedShape::Cadence>(), type, height_known, num_vars);
    case FixedShapeKind::Segments:
      return check_segments(*shape.as<FixedShape::Segments>(), type, height_known, num_vars);
  }
  unreachable("validate_fixed_shape");
}

Status validate_fixed_columns(std::span<const FixedColumn> fixed_columns,
                              std::span<const ColumnType> layout, bool height_known,
                              uint64_t num_vars) {
  std::unordered_set<uint64_t> pinned;
  for (const FixedColumn& column : fixed_columns) {
    // Must come before the layout is indexed with col_idx on the next line.
    if (column.col_idx >= layout.size()) return fixed_error("col_idx out of range");
    ZINTRA_TRY(validate_fixed_shape(column.shape, layout[column.col_idx], height_known, num_vars));
    // Insertion reports false for an index already present. As the shape is checked first, a
    // second pin with a bad shape gives the shape's error, not this one.
    if (!pinned.insert(column.col_idx).second) return fixed_error("duplicate pin on same column");
  }
  return {};
}

}  // namespace zintra
