// The matrix in which the outer statement's weighted affine rows are summed: pad entries in
// the first entry_rows rows, then the a, b and c rows of the product wires (aux_rows each), then
// five masking rows no term reaches. Cells are B128 in the internal basis.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "field/b128.h"
#include "pcs/code_params.h"
#include "reduction/outer_rows.h"

namespace zintra {

class OuterMatrix {
 public:
  explicit OuterMatrix(const OuterMatrixShape& shape);

  const OuterMatrixShape& shape() const { return shape_; }
  uint64_t num_rows() const { return rows_; }
  std::span<const B128> row(uint64_t r) const {
    return std::span<const B128>(cells_).subspan(r * shape_.row_capacity, shape_.row_capacity);
  }
  // The cell a wire key names (bit 0 the product-wire flag, bits 8-15 the component, bits
  // 32-63 the index; bits 16-31 ignored); a key outside its region (a pad entry past the entry rows, a
  // component above c, a wire past the aux rows) aborts.
  B128& cell(uint64_t key);

  // Moves out the rows holding a nonzero cell, in row order, with their numbers.
  WeightedRows take_nonzero_rows() &&;

 private:
  OuterMatrixShape shape_;
  uint64_t rows_ = 0;
  // Row after row, row_capacity cells each: a key's row and column are read off its index
  // without a division (rows are contiguous, so a region's cells are one run).
  std::vector<B128> cells_;
};

// Adds `value` into the keyed cell.
inline void scatter_cell(OuterMatrix& m, uint64_t key, B128 value) { m.cell(key) += value; }

// A GF(2)-linear map x -> sum_i t_i * x^(2^i) applied through 16 byte tables: table p holds,
// at index v, the image of the byte v placed at byte position p.
class FrobeniusMap {
 public:
  // terms[i - 1] = t_i for i = 1 .. terms.size() (at most 127).
  explicit FrobeniusMap(std::span<const B128> terms);
  B128 operator()(B128 x) const;

 private:
  std::vector<std::array<B128, 256>> tables_;
};

// The map the ring rows apply to a packed claim's coefficient: the weighted sum, over the
// rows A_k (weight ring_weights[2k], k < 127), of (F[k + 1] * x)^(2^(127 - k)).
// `frobenius_weights` holds 128 values and `ring_weights` 254; shorter lists abort.
FrobeniusMap ring_packed_map(std::span<const B128> frobenius_weights,
                             std::span<const B128> ring_weights);

}  // namespace zintra
