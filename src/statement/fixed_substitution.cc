/*
 * Walks the pinned columns and overwrites the source of each substituted one in place, leaving the
 * sources of other shapes as they are.
 */
#include "statement/fixed_substitution.h"

#include <vector>

#include "core/abort.h"

namespace zintra {

Status substitute_fixed_columns(std::span<PolyVariant> sources, uint64_t num_vars,
                                uint64_t trace_width, std::span<const FixedColumn> fixed_columns) {
  for (const FixedColumn& column : fixed_columns) {
    if (column.col_idx >= trace_width) {
      return ProverError::protocol("prover", "fixed column col_idx out of trace_width");
    }
    if (!column.shape.is_substituted()) continue;
    // Tested only after the skip above, so a column that is not substituted may lie beyond the
    // sources.
    check(column.col_idx < sources.size(), "fixed column beyond the table's sources");
    PolyVariant& source = sources[column.col_idx];
    if (column.shape.kind() == FixedShapeKind::LastRow) {
      source = PolyVariant::LastRowAdjust(num_vars, B128::one());
    } else if (column.shape.kind() == FixedShapeKind::FirstRow) {
      // The all-zero point selects row 0.
      source = PolyVariant::ScaledEq(B128::one(), std::vector<B128>(num_vars));
    } else {
      const std::vector<bool>& bits = column.shape.as<FixedShape::Custom>()->bits;
      if (bits.size() != num_vars) {
        return ProverError::protocol("prover", "fixed Custom bit width != num_vars");
      }
      // Bit i becomes coordinate i, so bits 1, 0, 1 give the point (1, 0, 1), the indicator of row
      // 1 + 4 = 5.
      std::vector<B128> point;
      point.reserve(bits.size());
      for (bool bit : bits) point.push_back(bit ? B128::one() : B128::zero());
      source = PolyVariant::ScaledEq(B128::one(), std::move(point));
    }
  }
  return {};
}

}  // namespace zintra
