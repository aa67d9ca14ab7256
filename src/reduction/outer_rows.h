// The outer statement as the outer proof reads it: how many affine rows it holds and, for one
// weight per row, the weighted sum of their wire coefficients laid out cell by cell like the
// stacked oracle rows that hold the wires (pad rows, then the a, b and c rows of the product
// wires).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/result.h"
#include "field/b128.h"
#include "pcs/code_params.h"

namespace zintra {

// The nonzero rows of a weighted matrix, each row_capacity cells (internal basis), with their
// stack row numbers, increasing.
struct WeightedRows {
  std::vector<std::vector<B128>> rows;
  std::vector<uint64_t> row_ids;
};

class OuterStatementRows {
 public:
  virtual ~OuterStatementRows() = default;
  // The number of affine rows; `aux_count` is the product-wire count the pad was sized for,
  // which the statement checks against its own.
  virtual Result<uint64_t> count_affine_rows(uint64_t aux_count) const = 0;
  // The sum over affine rows i of weights[i] times row i's wire coefficients, one weight per
  // row (internal basis), in the matrix of `shape`.
  virtual Result<WeightedRows> build_outer_rows(const OuterMatrixShape& shape,
                                                std::span<const B128> weights) const = 0;
};

}  // namespace zintra
