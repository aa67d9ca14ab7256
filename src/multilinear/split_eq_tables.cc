/*
 * Expands the two halves of a point into separate tables, then derives the shifted and four-lane
 * forms from the low one.
 */
#include "multilinear/split_eq_tables.h"

#include <algorithm>

#include "multilinear/eq_table.h"

namespace zintra {

SplitEqTables::SplitEqTables(std::span<const B128> point) {
  const size_t h = point.size() / 2;
  lo = eq_table(point.first(h));
  hi = eq_table(point.subspan(h));
  shifted.assign(lo.size(), B128::zero());
  // With fewer than two coordinates lo is [1], so nothing is copied, shifted stays [0] and wrap is
  // 1.
  std::copy(lo.begin(), lo.end() - 1, shifted.begin() + 1);
  wrap = lo.back();
  packed_lo = pack_b128_quads(lo);
  packed_shifted = pack_b128_quads(shifted);
}

std::vector<B128x4> pack_b128_quads(std::span<const B128> values) {
  std::vector<B128x4> out;
  out.reserve((values.size() + 3) / 4);
  for (size_t i = 0; i < values.size(); i += 4) {
    B128x4 row{};
    for (size_t t = 0; t < 4 && i + t < values.size(); ++t) row.lane[t] = values[i + t];
    out.push_back(row);
  }
  return out;
}

}  // namespace zintra
