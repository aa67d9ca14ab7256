// The values a fixed column's shape pins on a table of 2^n rows, read as a verifier reads them:
// at one row, and as their multilinear extension at a point. A row takes the sum of what the
// shape puts there: a Sparse row named twice takes both values; a Periodic, Cadence or segment
// whose value count differs from its period or stride, and every row past the table or outside
// every active range, take 0. Values are returned in the internal basis.
#pragma once

#include <cstdint>
#include <vector>

#include "field/b128.h"
#include "multilinear/split_eq_tables.h"
#include "statement/fixed_column.h"

namespace zintra {

// The pinned value of every row of a table of 2^num_vars rows.
std::vector<B128> fixed_column_values(const FixedShape& shape, uint64_t num_vars);

// sum over the rows x of value(x) eq(x, r), for the point r of the split tables:
// a few products for the indicator shapes and Sparse entries, a field addition per pinned row
// and a product per value and row block of the tables for the others.
B128 fixed_value_at_point(const FixedShape& shape, const SplitEqTables& eq);

}  // namespace zintra
