// Evaluation kernels over PolyVariant sources (tags 0 to 42; a LinearCombination never
// reaches them). accumulate_source_rows gives, in one pass over a source v of the point's
// 2^n rows, both
//   eval      = sum over x of eq(x, r) v(x)
//   next_eval = sum over x of eq(x, r) v((x + 1) mod 2^n)
// from the split eq tables of r: window e covers rows e L .. e L + L - 1; the low table
// weighs the rows of a window, the shifted low table their next-row weights, and one
// correction product per window carries the window's first row to the end of the previous
// window. Results do not depend on the thread count or on how the windows are split.
//
// Reads outside a source (a window whose first row lies outside it, data positions outside
// the data, a bit position past the width, a table position out of range) abort.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "field/b128.h"
#include "field/b128x4.h"
#include "multilinear/poly_variant.h"
#include "multilinear/split_eq_tables.h"

namespace zintra {

struct EvalPair {
  B128 eval;
  B128 next_eval;
  bool operator==(const EvalPair&) const = default;
  EvalPair operator+(const EvalPair& o) const { return {eval + o.eval, next_eval + o.next_eval}; }
};

// sum over j < L of plain[j] value_at(row0 + j). packed holds the same coefficients by
// four. Values, Gathered, Strided, Rotated and Column sources run four lanes at a time
// against `packed` and read rows past their end as 0 (a Rotated source wraps instead);
// ExpandBit sources add the plain coefficients of their set bits and skip rows past their
// end; the other forms read every row through value_at.
B128 packed_window_dot(const PolyVariant& source, uint64_t row0, std::span<const B128x4> packed,
                       std::span<const B128> plain, uint64_t L);

// The (eval, next_eval) sums of the windows e_begin .. e_end - 1, split in halves over the
// worker pool while its budget lasts.
EvalPair accumulate_source_rows(const PolyVariant& source, const SplitEqTables& tables,
                                uint64_t e_begin, uint64_t e_end);

// One source over all windows: (0, 0) for a source of length 0, which reads neither the
// source nor the tables.
EvalPair source_row_sums_job(const PolyVariant& source, const SplitEqTables& tables);

// source_row_sums_job for every source on the worker pool, results in input order.
std::vector<EvalPair> source_row_sums(std::span<const PolyVariant> sources,
                                      const SplitEqTables& tables);
// The same keeping next_eval only.
std::vector<B128> source_next_row_sums(std::span<const PolyVariant> sources,
                                       const SplitEqTables& tables);
// The same for the sources at `positions` (repeats allowed); a position past the list
// aborts.
std::vector<EvalPair> source_row_sums_at(std::span<const PolyVariant> sources,
                                         std::span<const uint64_t> positions,
                                         const SplitEqTables& tables);

}  // namespace zintra
