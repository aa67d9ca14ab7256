/*
 * Linear transforms over vectors and matrices of B128 values: an eq table cut off at a row bound
 * and folded to n entries, prefix sums, a cyclic shift added in place, and weighted sums of matrix
 * rows. The two parallel transforms split their work so that no task reads what another writes:
 * the shift collects the values that cross chunk borders beforehand, and the row sum gives each
 * batch its own partial vector. Addition in this field is XOR, so the order in which partial
 * results are combined does not matter.
 */
#include "multilinear/row_transforms.h"

#include <algorithm>
#include <utility>

#include "core/abort.h"
#include "core/parallel.h"
#include "multilinear/bounds.h"

namespace zintra {

// Entry j sums eq(x, point) over the rows x < bound with x mod n = j. With factors, each row is
// also multiplied by factors[i] for every set bit i of x / n. For n = 3, row 5 passes through
// positions 1, 2 and 5, and the last drops to 2 and takes factors[0], as 5 / 3 = 1.
std::vector<B128> folded_prefix_eq_table(std::span<const B128> point, uint64_t bound, uint64_t n,
                                         std::optional<std::span<const B128>> factors) {
  check_table_capacity(n);
  if (bound == 0) return std::vector<B128>(n);
  if (n == 0) index_out_of_range(0, 0);
  const uint64_t k = point.size();
  if (factors && factors->size() < k) index_out_of_range(k - 1, factors->size());
  std::vector<B128> s(n), d(n);
  // The single row prefix equal to bound's prefix is tracked apart as (c, p): the rows
  // below it are settled bit by bit, the rows above it are dropped.
  const bool all_rows = k < 64 && bound >= (uint64_t{1} << k);
  B128 c = all_rows ? B128::zero() : B128::one();
  if (all_rows) s[0] = B128::one();
  uint64_t p = 0;
  // Coordinates run from the highest down, as in comparing x with bound from the top bit.
  // Positions stay below n, so a doubled one is at most 2n - 1 and a single subtraction reduces
  // it.
  for (uint64_t i = k; i-- > 0;) {
    const B128 r = point[i];
    const B128 r1 = r + B128::one();
    const B128* f = factors ? &(*factors)[i] : nullptr;
    // A position past n drops by n; the value then takes the coordinate's factor.
    auto wrap = [&](uint64_t& q, B128& v) {
      if (q >= n) {
        q -= n;
        if (f) v = v * *f;
      }
    };
    auto place = [&](uint64_t q, B128 v) {
      wrap(q, v);
      d[q] += v;
    };
    // After the swap d still holds an older level, and place adds to entries because several
    // positions can fold onto one.
    std::fill(d.begin(), d.end(), B128::zero());
    for (uint64_t j = 0; j < n; ++j) {
      const B128 v = s[j];
      const B128 hi = v * r;
      place(2 * j, v + hi);
      place(2 * j + 1, hi);
    }
    const bool bit = i < 64 && ((bound >> i) & 1);
    // At a set bit, the prefixes that take 0 here fall below bound and are settled. For k = 2 and
    // bound = 3, row 2 is settled at i = 0, and c ends as the weight of row 3, which is left out
    // because the bound is exclusive.
    if (bit) {
      place(2 * p, c * r1);
      c = c * r;
      p = 2 * p + 1;
    } else {
      c = c * r1;
      p = 2 * p;
    }
    wrap(p, c);
    std::swap(s, d);
  }
  return s;
}

// Entry i is the sum of the first i values, so the sum over [a, b) is p[a] + p[b]. Empty input
// gives the single entry zero.
std::vector<B128> prefix_xor_table(std::span<const B128> v) {
  check(v.size() < UINT64_MAX, "capacity overflow");
  check_table_capacity(v.size() + 1);
  std::vector<B128> p(v.size() + 1);
  for (size_t i = 0; i < v.size(); ++i) p[i + 1] = p[i] + v[i];
  return p;
}

void rotate_accumulate(uint64_t num_chunks, std::span<B128> values, uint64_t chunk_size,
                       std::span<const B128> carries, B128 multiplier, CancelPoints* cancel) {
  check(chunk_size != 0, "rotate_accumulate: chunk size 0");
  const uint64_t len = values.size();
  // The smallest of the requested chunks, those values can fill and those with a carry. Ten values
  // in chunks of 4 fill (10 + 3) / 4 = 3, the last with l = 2, so l is at least 1 in the loop.
  const uint64_t chunks =
      std::min({num_chunks, (len + chunk_size - 1) / chunk_size, uint64_t{carries.size()}});
  B128* d = values.data();
  parallel_for(0, chunks, 1, [&](size_t lo, size_t hi) {
    for (size_t i = lo; i < hi; ++i) {
      B128* chunk = d + i * chunk_size;
      const uint64_t l = std::min(chunk_size, len - i * chunk_size);
      if (cancel != nullptr && cancel->stop(l)) return;
      // Runs downwards so that chunk[j - 1] is still the old value when read. A chunk a, b, c with
      // carry z becomes a + mz, b + ma, c + mb for multiplier m.
      for (uint64_t j = l - 1; j > 0; --j) chunk[j] += multiplier * chunk[j - 1];
      chunk[0] += multiplier * carries[i];
    }
  });
}

void cyclic_shift_accumulate(std::span<B128> values, B128 multiplier) {
  constexpr uint64_t SERIAL_BELOW = 0x20000;
  constexpr uint64_t CHUNK = 0x4000;
  const uint64_t len = values.size();
  if (len == 0) return;
  const uint64_t s = len < SERIAL_BELOW ? len : CHUNK;
  const uint64_t chunks = (len + s - 1) / s;
  // Carries are read before any chunk changes, so every entry sees its old predecessor.
  std::vector<B128> carries(chunks);
  // Adding len - 1 before the remainder makes chunk 0 take the last value; chunk 1 of a split
  // vector takes entry 0x3fff.
  for (uint64_t i = 0; i < chunks; ++i) carries[i] = values[(i * s + len - 1) % len];
  rotate_accumulate(chunks, values, s, carries, multiplier);
}

std::vector<B128> weighted_row_sum_chunk(std::span<const B128> matrix, uint64_t n,
                                         uint64_t batch_size, uint64_t batch_index,
                                         std::span<const B128> batch_weights) {
  check_table_capacity(n);
  std::vector<B128> out(n);
  for (uint64_t t = 0; t < batch_weights.size(); ++t) {
    // batch_size is the full batch size even for a shorter last batch, whose row count comes from
    // batch_weights.
    const uint64_t row = batch_index * batch_size + t;
    const uint64_t start = row * n;
    check_slice_range(start, start + n, matrix.size());
    const B128 w = batch_weights[t];
    const B128* m = matrix.data() + start;
    for (uint64_t j = 0; j < n; ++j) out[j] += w * m[j];
  }
  return out;
}

std::vector<B128> weighted_row_sum(std::span<const B128> matrix, std::span<const B128> weights,
                                   uint64_t n) {
  constexpr uint64_t SERIAL_BELOW = 0x10000;
  check_table_capacity(n);
  check(n >= 1, "weighted_row_sum: row width 0");
  const uint64_t m = weights.size();
  // A matrix too short for m rows aborts at its first missing row, before any work.
  if (matrix.size() / n < m) {
    const uint64_t row = matrix.size() / n;
    slice_range_out_of_range(row * n, row * n + n, matrix.size());
  }
  // The product cannot overflow, as m is at most matrix.size() / n here. No weights at all also
  // end here, with n zeros.
  if (m * n < SERIAL_BELOW) return weighted_row_sum_chunk(matrix, n, m, 0, weights);
  const uint64_t threads = pool_threads();
  // Aims at about four batches per thread: 8 threads and 100 rows give s = 131 / 32 = 4 and 25
  // batches.
  const uint64_t s = std::max<uint64_t>((m + 4 * threads - 1) / (4 * threads), 1);
  const uint64_t batches = (m + s - 1) / s;
  std::vector<std::vector<B128>> partials(batches);
  parallel_for(0, batches, 1, [&](size_t lo, size_t hi) {
    for (size_t b = lo; b < hi; ++b) {
      const uint64_t first = b * s;
      partials[b] =
          weighted_row_sum_chunk(matrix, n, s, b, weights.subspan(first, std::min(s, m - first)));
    }
  });
  std::vector<B128> out(n);
  for (auto& part : partials) {
    for (uint64_t j = 0; j < n; ++j) out[j] += part[j];
    // Frees each partial as soon as it is added, where clear() would keep its buffer.
    std::vector<B128>().swap(part);
  }
  return out;
}

}  // namespace zintra
