/*
 * Sums keyed terms into one dense row-major matrix and hands over its nonzero rows, and separately
 * turns a weighted sum of repeated squarings into byte lookups. Terms go in through cell() first;
 * take_nonzero_rows() comes last because it empties the storage. ring_packed_map() derives 127
 * coefficients and passes them to FrobeniusMap, whose constructor does the squarings, so applying
 * the map costs 16 lookups and additions.
 */
#include "reduction/outer_matrix.h"

#include <algorithm>
#include <bit>
#include <utility>

#include "core/abort.h"
#include "core/parallel.h"

namespace zintra {

OuterMatrix::OuterMatrix(const OuterMatrixShape& shape)
    : shape_(shape), rows_(shape.entry_rows + 3 * shape.aux_rows + 5) {
  check(shape.row_capacity > 0, "outer matrix needs a row capacity");
  cells_.assign(rows_ * shape.row_capacity, B128::zero());
}

B128& OuterMatrix::cell(uint64_t key) {
  const uint64_t index = key >> 32;
  const uint64_t cap = shape_.row_capacity;
  if (key & 1) {
    const uint64_t component = (key >> 8) & 0xff;
    // Bounding the index by one component's region keeps it from spilling into the next. With
    // entry_rows 4, aux_rows 2, capacity 8, component 2 and index 9, the cell is (4 + 4) * 8 + 9 =
    // 73: row 9, column 1.
    check(component <= 2 && index < shape_.aux_rows * cap, "outer key outside the matrix");
    return cells_[(shape_.entry_rows + component * shape_.aux_rows) * cap + index];
  }
  check(index < shape_.entry_rows * cap, "outer key outside the matrix");
  return cells_[index];
}

WeightedRows OuterMatrix::take_nonzero_rows() && {
  WeightedRows out;
  const uint64_t cap = shape_.row_capacity;
  for (uint64_t r = 0; r < rows_; ++r) {
    const auto first = cells_.begin() + static_cast<ptrdiff_t>(r * cap);
    const auto last = first + static_cast<ptrdiff_t>(cap);
    // Rows whose terms cancelled to zero are dropped like untouched ones.
    if (std::all_of(first, last, [](const B128& c) { return c == B128::zero(); })) continue;
    out.rows.emplace_back(first, last);
    out.row_ids.push_back(r);
  }
  cells_ = {};
  return out;
}

FrobeniusMap::FrobeniusMap(std::span<const B128> terms) : tables_(16) {
  check(terms.size() <= 127, "Frobenius map takes at most 127 terms");
  // Each byte position's table is independent of the others': one job each.
  parallel_for(0, 16, 1, [&](size_t lo, size_t hi) {
    for (size_t p = lo; p < hi; ++p) {
      std::array<B128, 8> images;
      for (uint32_t j = 0; j < 8; ++j) {
        const size_t b = 8 * p + j;
        B128 y = b < 64 ? B128(uint64_t{1} << b, 0) : B128(0, uint64_t{1} << (b - 64));
        B128 image = B128::zero();
        for (const B128& t : terms) {
          // Squaring precedes use, so terms {t_1, t_2} give t_1 * y^2 + t_2 * y^4.
          y = square(y);
          image += t * y;
        }
        images[j] = image;
      }
      std::array<B128, 256>& table = tables_[p];
      table[0] = B128::zero();
      // Clearing the lowest set bit gives an entry already filled: table[6] = table[4] +
      // images[1].
      for (uint32_t v = 1; v < 256; ++v)
        table[v] = table[v & (v - 1)] + images[std::countr_zero(v)];
    }
  });
}

B128 FrobeniusMap::operator()(B128 x) const {
  B128 acc = B128::zero();
  for (uint32_t p = 0; p < 8; ++p) {
    acc += tables_[p][(x.lo >> (8 * p)) & 0xff];
    acc += tables_[8 + p][(x.hi >> (8 * p)) & 0xff];
  }
  return acc;
}

FrobeniusMap ring_packed_map(std::span<const B128> frobenius_weights,
                             std::span<const B128> ring_weights) {
  check(frobenius_weights.size() >= 128, "ring gadget needs 128 Frobenius weights");
  check(ring_weights.size() >= 254, "ring gadget needs 254 row weights");
  // t_i = w_(2(127 - i)) * F[128 - i]^(2^i), i = 1 .. 127.
  std::vector<B128> terms(127);
  parallel_for(1, 128, 16, [&](size_t lo, size_t hi) {
    for (size_t i = lo; i < hi; ++i) {
      B128 f = frobenius_weights[128 - i];
      for (size_t s = 0; s < i; ++s) f = square(f);
      terms[i - 1] = ring_weights[2 * (127 - i)] * f;
    }
  });
  return FrobeniusMap(terms);
}

}  // namespace zintra
