// Shape and list rules of fixed columns.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "core/result.h"
#include "field/column_type.h"
#include "statement/fixed_column.h"

namespace zintra {

// One shape against its column's type. Without a known height (height_known false) no rule
// that needs the height runs and num_vars is ignored. Errors have component "fixed_column".
Status validate_fixed_shape(const FixedShape& shape, ColumnType type, bool height_known,
                            uint64_t num_vars);

// A table's list: every col_idx inside `layout`, every shape valid, no column pinned twice.
Status validate_fixed_columns(std::span<const FixedColumn> fixed_columns,
                              std::span<const ColumnType> layout, bool height_known,
                              uint64_t num_vars);

// x <= 2^num_vars, for any num_vars.
inline bool within_height(uint64_t x, uint64_t num_vars) {
  return num_vars >= 64 || x <= (uint64_t{1} << num_vars);
}

// x < 2^num_vars, for any num_vars.
inline bool below_height(uint64_t x, uint64_t num_vars) {
  return num_vars >= 64 || x < (uint64_t{1} << num_vars);
}

// origin + stride * count, or nothing when it does not fit in 64 bits.
std::optional<uint64_t> active_range_end(uint64_t origin, uint64_t stride, uint64_t count);

// 0 or 1 as a canonical field element.
inline bool is_binary(const B128& v) { return v.hi == 0 && v.lo <= 1; }

}  // namespace zintra
