#include "statement/fixed_column_values.h"

#include <algorithm>
#include <bit>
#include <span>
#include <vector>

#include "field/basis.h"

namespace zintra {
namespace {

// `stride` values repeated `count` times from row `origin`: a Cadence or a segment, and the
// Periodic and Dense shapes read the same way. Pins nothing when the values do not match the
// stride.
struct Run {
  uint64_t stride = 0;
  uint64_t count = 0;
  uint64_t origin = 0;
  std::span<const B128> values;  // canonical

  bool pins() const { return stride != 0 && values.size() == stride; }
  // The end of the active range inside a table of `rows` rows (no product overflows).
  uint64_t end(uint64_t rows) const {
    if (origin >= rows) return origin;
    return count > (rows - origin) / stride ? rows : origin + count * stride;
  }
};

Run run_of(const Segment& s) { return {s.stride, s.count, s.origin, s.values}; }

// The runs of the shapes read as runs; none for the others.
std::vector<Run> runs_of(const FixedShape& shape, uint64_t rows) {
  if (const auto* p = shape.as<FixedShape::Periodic>())
    return {Run{p->period, p->period == 0 ? 0 : rows / p->period + 1, 0, p->values}};
  if (const auto* d = shape.as<FixedShape::Dense>())
    return {Run{d->values.size(), 1, 0, d->values}};
  if (const auto* c = shape.as<FixedShape::Cadence>()) return {run_of(*c)};
  std::vector<Run> out;
  if (const auto* s = shape.as<FixedShape::Segments>())
    for (const Segment& seg : s->segments) out.push_back(run_of(seg));
  return out;
}

// The row a Custom shape marks: bit i of the row is bits[i], for the table's n coordinates.
uint64_t custom_row(const FixedShape::Custom& c, uint64_t num_vars) {
  uint64_t row = 0;
  for (uint64_t i = 0; i < num_vars && i < c.bits.size(); ++i)
    if (c.bits[i]) row |= uint64_t{1} << i;
  return row;
}

B128 eq_at_row(const SplitEqTables& eq, uint64_t row) {
  const uint64_t low = eq.lo.size();
  return eq.lo[row & (low - 1)] * eq.hi[row / low];
}

// v * a, without the product when v is 0 or 1 (pinned values are mostly bits).
B128 scaled(B128 v, B128 a) {
  if (v.is_zero()) return B128::zero();
  if (v == B128::one()) return a;
  return v * a;
}

// One run's extension: per block of the low table's rows, the low weights are summed per value
// index, then each sum is scaled by its value and the block by its high weight.
B128 run_at_point(const Run& run, const SplitEqTables& eq) {
  if (!run.pins()) return B128::zero();
  const uint64_t low = eq.lo.size(), rows = low * eq.hi.size();
  const uint64_t end = run.end(rows), stride = run.stride;
  std::vector<B128> values(stride), sums(stride);
  for (uint64_t k = 0; k < stride; ++k) values[k] = to_internal(run.values[k]);
  B128 total;
  uint64_t j = 0;
  for (uint64_t row = run.origin; row < end;) {
    const uint64_t block = row / low, start = row, first = j;
    const uint64_t stop = std::min(end, (block + 1) * low);
    for (; row < stop; ++row) {
      sums[j] += eq.lo[row & (low - 1)];
      if (++j == stride) j = 0;
    }
    B128 block_sum;
    for (uint64_t t = 0, k = first; t < std::min(stop - start, stride); ++t) {
      block_sum += scaled(values[k], sums[k]);
      sums[k] = B128::zero();
      if (++k == stride) k = 0;
    }
    total += eq.hi[block] * block_sum;
  }
  return total;
}

}  // namespace

std::vector<B128> fixed_column_values(const FixedShape& shape, uint64_t num_vars) {
  const uint64_t rows = uint64_t{1} << num_vars;
  std::vector<B128> out(rows);
  if (shape.as<FixedShape::FirstRow>()) {
    out[0] = B128::one();
  } else if (shape.as<FixedShape::LastRow>()) {
    std::fill(out.begin(), out.end() - 1, B128::one());
  } else if (const auto* c = shape.as<FixedShape::Custom>()) {
    out[custom_row(*c, num_vars)] = B128::one();
  } else if (const auto* s = shape.as<FixedShape::Sparse>()) {
    for (const auto& [row, v] : s->pairs)
      if (row < rows) out[row] += to_internal(v);
  }
  for (const Run& run : runs_of(shape, rows)) {
    if (!run.pins()) continue;
    const uint64_t end = run.end(rows);
    for (uint64_t row = run.origin, j = 0; row < end; ++row) {
      out[row] += to_internal(run.values[j]);
      if (++j == run.stride) j = 0;
    }
  }
  return out;
}

B128 fixed_value_at_point(const FixedShape& shape, const SplitEqTables& eq) {
  const uint64_t low = eq.lo.size(), rows = low * eq.hi.size();
  const uint64_t num_vars = static_cast<uint64_t>(std::countr_zero(rows));
  if (shape.as<FixedShape::FirstRow>()) return eq_at_row(eq, 0);
  if (shape.as<FixedShape::LastRow>()) return B128::one() + eq_at_row(eq, rows - 1);
  if (const auto* c = shape.as<FixedShape::Custom>())
    return eq_at_row(eq, custom_row(*c, num_vars));
  B128 value;
  if (const auto* s = shape.as<FixedShape::Sparse>()) {
    for (const auto& [row, v] : s->pairs)
      if (row < rows) value += to_internal(v) * eq_at_row(eq, row);
    return value;
  }
  for (const Run& run : runs_of(shape, rows)) value += run_at_point(run, eq);
  return value;
}

}  // namespace zintra
