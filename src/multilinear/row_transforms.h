// Vector operations over B128 rows beyond plain eq tables: folded prefix eq tables, prefix
// sums, cyclic shifts and weighted row sums. Results of 2^59 entries or more abort with
// "capacity overflow" before anything is allocated.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/cancel.h"
#include "field/b128.h"

namespace zintra {

// The eq table of `point` (k coordinates) restricted to the rows x < min(bound, 2^k) and
// folded onto n positions: T[y] = sum over those rows with x mod n = y of eq(x, r) w(x).
// Reading x from its top bit down, the position doubles and adds each bit; whenever it
// reaches n it drops by n and, when factors are given, w takes the factor of that bit's
// coordinate (so factors f_i = X^(2^i) give w(x) = X^(x div n)). Costs k passes over n
// entries. Needs n >= 1 unless bound = 0 and, with factors, at least k of them.
std::vector<B128> folded_prefix_eq_table(std::span<const B128> point, uint64_t bound, uint64_t n,
                                         std::optional<std::span<const B128>> factors);

// P[0] = 0, P[i + 1] = P[i] + v[i]; the sum over [u, e) is P[e] + P[u].
std::vector<B128> prefix_xor_table(std::span<const B128> v);

// values[j] += multiplier * old values[(j - 1) mod len] for every j, in place. From 0x20000
// values on, chunks of 0x4000 run on the worker pool.
void cyclic_shift_accumulate(std::span<B128> values, B128 multiplier);

// The chunk loop of cyclic_shift_accumulate: for every chunk i below min(ceil(len / s),
// carries.size()), chunk i = values[i s, min((i + 1) s, len)) gets entry j += multiplier *
// old entry j - 1 from its last entry down, then entry 0 += multiplier * carries[i].
// chunk_size is not 0. Chunks are independent and run on the worker pool; with `cancel` each
// is a part of it (CancelPoints::stop), and once one is skipped the caller returns
// cancel->status().
void rotate_accumulate(uint64_t num_chunks, std::span<B128> values, uint64_t chunk_size,
                       std::span<const B128> carries, B128 multiplier,
                       CancelPoints* cancel = nullptr);

// out[j] = sum over i < m of weights[i] * matrix[i n + j], m = weights.size(), n >= 1, the
// matrix read row-major. From 0x10000 cells on, batches of rows run on the worker pool.
std::vector<B128> weighted_row_sum(std::span<const B128> matrix, std::span<const B128> weights,
                                   uint64_t n);

// One batch of weighted_row_sum: the rows batch_index * batch_size + t for the weights t of
// the batch, summed into n entries.
std::vector<B128> weighted_row_sum_chunk(std::span<const B128> matrix, uint64_t n,
                                         uint64_t batch_size, uint64_t batch_index,
                                         std::span<const B128> batch_weights);

}  // namespace zintra
