/*
 * Builds eq tables either by doubling one vector per coordinate or by multiplying out two finished
 * tables.
 */
#include "multilinear/tensor.h"

#include "core/abort.h"
#include "multilinear/bounds.h"

namespace zintra {

std::vector<B128> tensor_expand(std::span<const B128> point) {
  std::vector<B128> t;
  t.reserve(table_entries(point.size()));
  t.push_back(B128::one());
  for (const B128 r : point) {
    // Fixed before the appends, so just the old entries split: t[j] becomes t[j] (1 + r) and t[j +
    // len] receives t[j] r.
    const size_t len = t.size();
    for (size_t j = 0; j < len; ++j) {
      const B128 p = t[j] * r;
      t[j] += p;
      t.push_back(p);
    }
  }
  return t;
}

std::vector<B128> tensor_product(std::vector<B128> b, std::span<const B128> a) {
  const uint64_t m = a.size(), c = b.size();
  if (m == 1) return b;
  // Testing c == 0 first avoids dividing by zero.
  check(c == 0 || m <= UINT64_MAX / c, "capacity overflow");
  check_table_capacity(m * c);
  std::vector<B128> out;
  out.reserve(m * c);
  for (uint64_t i = 0; i < m; ++i)
    for (uint64_t j = 0; j < c; ++j) out.push_back(a[i] * b[j]);
  return out;
}

}  // namespace zintra
