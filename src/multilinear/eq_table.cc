/*
 * Builds eq tables by repeated doubling: the table starts as the single entry 1, and each
 * coordinate turns its h entries into 2h, the lower half scaled by 1 + r and the upper half by r.
 * A doubling step needs the whole result of the step before, so only the pairs inside one step are
 * shared among threads. The serial, pooled and polled builders use the same in-place kernel, while
 * the canonical one writes each step to a fresh vector.
 */
#include "multilinear/eq_table.h"

#include "core/abort.h"
#include "core/parallel.h"
#include "field/b128x4.h"
#include "field/canonical.h"
#include "multilinear/bounds.h"

namespace zintra {
namespace {

// Doubling step of coordinate r over the pairs j in [lo, hi): t[j + h] = t[j] r and
// t[j] = t[j] (1 + r) = t[j] + t[j] r, both from the old t[j]. Products are formed 64 at a
// time in four-lane rows, which amortises the dispatched multiply over many lanes.
void double_pairs(B128* t, uint64_t h, B128 r, uint64_t lo, uint64_t hi) {
  constexpr uint64_t GROUPS = 16;
  constexpr uint64_t BLOCK = 4 * GROUPS;
  uint64_t j = lo;
  if (hi - lo >= BLOCK) {
    B128x4 in[GROUPS], rs[GROUPS], out[GROUPS];
    for (auto& x : rs) x = B128x4::broadcast(r);
    for (; hi - j >= BLOCK; j += BLOCK) {
      for (uint64_t k = 0; k < BLOCK; ++k) in[k / 4].lane[k % 4] = t[j + k];
      mul4_n(out, in, rs, GROUPS);
      const B128* p = out[0].lane;
      for (uint64_t k = 0; k < BLOCK; ++k) {
        t[j + h + k] = p[k];
        t[j + k] += p[k];
      }
    }
  }
  for (; j < hi; ++j) {
    const B128 p = t[j] * r;
    t[j + h] = p;
    t[j] += p;
  }
}

constexpr uint64_t PAR_PAIRS = 0x4000;

}  // namespace

std::vector<B128> eq_table(std::span<const B128> point) {
  std::vector<B128> t(table_entries(point.size()));
  t[0] = B128::one();
  // For a point (a, b) the entries go from 1 to 1+a, a and then to (1+a)(1+b), a(1+b), (1+a)b, ab.
  for (uint64_t i = 0; i < point.size(); ++i) {
    const uint64_t h = uint64_t{1} << i;
    double_pairs(t.data(), h, point[i], 0, h);
  }
  return t;
}

namespace {

// eq_table_par, polled when `cancel` is given.
std::vector<B128> eq_table_pool(std::span<const B128> point, CancelPoints* cancel) {
  const uint64_t n = table_entries(point.size());
  std::vector<B128> t;
  if (cancel == nullptr) {
    t.resize(n);
  } else {
    resize_polled(t, n, *cancel);
    // A stopped fill may leave t without its n entries, so nothing may be written to it.
    if (cancel->stopped()) return t;
  }
  t[0] = B128::one();
  B128* d = t.data();
  for (uint64_t i = 0; i < point.size(); ++i) {
    const uint64_t h = uint64_t{1} << i;
    const B128 r = point[i];
    if (h < PAR_PAIRS) {
      double_pairs(d, h, r, 0, h);
      if (cancel != nullptr) cancel->work(h);
    } else {
      // Chunks write disjoint ranges, [lo, hi) and [lo + h, hi + h). The first pooled step is i =
      // 14, where h = 0x4000.
      parallel_for(0, h, PAR_PAIRS, [=](size_t lo, size_t hi) {
        if (cancel != nullptr && cancel->stop(hi - lo)) return;
        double_pairs(d, h, r, lo, hi);
      });
    }
  }
  return t;
}

}  // namespace

std::vector<B128> eq_table_par(std::span<const B128> point) {
  return eq_table_pool(point, nullptr);
}

std::vector<B128> eq_table_polled(std::span<const B128> point, CancelPoints& cancel) {
  return eq_table_pool(point, &cancel);
}

std::vector<B128> eq_table_canonical(std::span<const B128> point) {
  std::vector<B128> t = {B128::one()};
  for (const B128 r : point) {
    const uint64_t len = t.size();
    // Checked before reserve, so an oversized point aborts without the allocation.
    check_table_capacity(2 * len);
    std::vector<B128> next;
    next.reserve(2 * len);
    const B128 r1 = r + B128::one();
    for (uint64_t j = 0; j < len; ++j) next.push_back(mul_canonical(t[j], r1));
    for (uint64_t j = 0; j < len; ++j) next.push_back(mul_canonical(t[j], r));
    t = std::move(next);
  }
  return t;
}

std::vector<B128> int_bits_as_elements(uint64_t row, uint64_t count) {
  // The bound keeps the shift by i below 64, the width of row. Row 5 with count 3 gives 1, 0, 1.
  check(count <= 64, "int_bits_as_elements: more than 64 elements");
  std::vector<B128> out(count);
  for (uint64_t i = 0; i < count; ++i) out[i] = B128((row >> i) & 1, 0);
  return out;
}

}  // namespace zintra
