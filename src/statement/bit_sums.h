// Ring-switch bit sums: the (eval, next_eval) pairs at a sumcheck point of single bit columns
// of packed values, computed from the packed values without forming any bit column. The
// ring blind column's 128 bits are regenerated from the blinding generator row by row; the
// bits of packed B8..B64 sources are summed per column in one pass. Every row adds eq-table
// entries into per-bit window sums; field products happen once per window and bit. Results
// do not depend on the thread count. The rows are the witness's or the blinds': no branch
// and no memory address depends on them (with zero knowledge they are the secrets the
// masked claims hide).
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "core/cancel.h"
#include "core/wiping.h"
#include "crypto/mask_prg.h"
#include "field/b128.h"
#include "field/b128x4.h"
#include "multilinear/poly_variant.h"
#include "multilinear/source_kernels.h"
#include "multilinear/split_eq_tables.h"

namespace zintra {

// Sums per slot over the whole point and the scratch of one window.
struct BitSumAccumulator {
  std::array<B128, 128> eval{};
  std::array<B128, 128> next_eval{};
  std::array<B128, 128> window_eval{};
  std::array<B128, 128> window_next{};

  // Adds the first `count` eval and next_eval sums of right into left.
  static BitSumAccumulator merge(BitSumAccumulator left, const BitSumAccumulator& right,
                                 uint64_t count);
};

// The 128 pairs of the ring blind column: row x holds the canonical form of the generator's
// element for (x, tweak); pair i is for bit i. rows is the table's row count. Constant time in
// the blinds, one slot at a time under its bit's mask (the reference form of the one below).
std::vector<EvalPair> ring_switch_bit_sums(const MaskPrg& prg, uint64_t tweak, uint64_t rows,
                                           const SplitEqTables& tables);

// Evaluations of witness and blind columns, unmasked: their lists are wiped on release, as is
// every partial sum the functions below make of them.
using EvalPairs = WipedVector<EvalPair>;

// The eq weights of a point as eval_bit_columns reads them: the point's split tables, and a
// second split whose low table covers up to LOW_COORDINATES coordinates (windows of up to
// 128 rows), with the bits of its weights four rows at a time as the lane sums take them
// (`offsets`, LaneSumsFn): the weight pair of row k is (lo[k], lo[k - 1]), lo[-1] taken as 0
// and rows past the low table as weight 0. Read-only after construction.
struct BitSumTables {
  static constexpr size_t LOW_COORDINATES = 7;
  explicit BitSumTables(std::span<const B128> point);

  SplitEqTables split;
  std::vector<B128> lo;  // eq table of the first min(n, 7) coordinates
  std::vector<B128> hi;  // eq table of the rest
  B128 wrap;             // lo's last entry
  uint64_t nibbles;      // runs of four rows in a window
  std::vector<uint16_t> offsets;
  std::vector<B128x4> hi4;  // hi, each entry in all four lanes
};

// ring_switch_bit_sums from these tables: the regenerated values of every run of windows go
// through the packed columns' internal bit sums, 256 bit columns at a time, 128 bits as two
// 64-bit halves; rows past the tables' 2^n rows abort. Constant time in the blinds. With
// `cancel`, polled before each run of windows (a unit per row): once it stops one, the pairs
// are incomplete.
EvalPairs ring_switch_bit_sums(const MaskPrg& prg, uint64_t tweak, uint64_t rows,
                               const BitSumTables& tables, CancelPoints* cancel = nullptr);

// One pair per source, in order. A packed B8..B64 column read by two or more sources (its
// bits, or the column itself), or read as a whole by one source over 512 rows or more, is
// summed once per internal bit of its stored words, bit-sliced 256 bit columns at a time, and
// each source's pair follows from those sums; every other source goes through
// source_row_sums_job. Constant time in the column data on both ways: no branch and no
// address depends on a row's value.
EvalPairs eval_bit_columns(std::span<const PolyVariant> sources, const BitSumTables& tables);
// The same for several lists in one pass over the pool, one result list per input list; a
// column's sources are grouped across lists. With `cancel`, polled before each source's and
// each run's task: once it stops one, the pairs are incomplete.
std::vector<EvalPairs> eval_bit_columns(std::span<const std::span<const PolyVariant>> lists,
                                        const BitSumTables& tables, CancelPoints* cancel = nullptr);

}  // namespace zintra
