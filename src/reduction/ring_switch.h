// Ring switching of one table: its unit claims turned into four tables over the 2^v rows of
// its slots (v = slot_num_vars, t = table_num_vars, blocks of 2^t rows):
//   R (whole_column)  sum over whole units of eta-power * column, placed in the unit's block;
//   P (packed_column) the same over packed units, each packed column lifted to B128, plus the
//                     ring blind column;
//   E (row_eq)        eq(block, rho) * (D[row] + tail * D[row - 1]), D = eq(., point);
//   T (transparent)   the same extension of T0[x] = sum_k M[k] bit_k(canonical D[x]), M the eq
//                     table of the row-mixing challenges; only with packed units.
// Sum over rows of E R + T P is the eta-batched, block-weighted sum of the table's claims.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/cancel.h"
#include "core/result.h"
#include "core/wiping.h"
#include "field/b128.h"
#include "field/weighted_lift.h"
#include "reduction/eval_input.h"
#include "statement/pool_plan.h"
#include "sumcheck/problem.h"

namespace zintra {

struct RingSwitchTables {
  B128 tail_power;
  WipedVector<B128> whole_column;                // 2^v
  WipedVector<B128> packed_column;               // 2^v with packed units, else empty
  std::vector<B128> row_eq;                      // 2^v
  std::optional<std::vector<B128>> transparent;  // 2^v, exactly with packed units
};

enum class RingEntryClass : uint8_t { Whole = 0, PackedFirst = 1, PackedRest = 2 };

// One column variant's place in the walk. PackedRest entries carry weight 0 and block 0.
struct RingUnitEntry {
  B128 weight;
  RingEntryClass entry_class = RingEntryClass::Whole;
  uint64_t block = 0;
};

// A blind column (whole blind or the ring blind) with its weight and block.
struct RingBlindEntry {
  const MaskPrg* prg = nullptr;
  uint64_t tweak = 0;
  B128 weight;
  uint64_t block = 0;
};

struct RingHEntry {
  B128 weight;
  const PolyVariant* column = nullptr;
  uint64_t block = 0;
};

// The units of one block by how they are read (variant indices): lifted[w] the whole ones
// read through weighted lifts with elements of 1, 2, 4, 8 bytes for w = 0 .. 3, lifted[4 + w] the
// packed ones, scaled the whole ones read through add_scaled_range.
struct RingBlockUnits {
  std::array<std::vector<uint32_t>, 8> lifted;
  std::vector<uint32_t> scaled;
};

// The walk of one table and the buffers the chunk body writes.
struct RingChunkContext {
  std::span<const PolyVariant> variants;
  std::span<const RingUnitEntry> entries;  // one per variant
  // Per variant: weight * lift for sub-field columns and packed units (read in constant time);
  // empty for sources read through add_scaled_range.
  std::span<const std::optional<WeightedLift>> lifts;
  std::span<const RingBlockUnits> by_block;  // one per block of the slot
  std::span<const RingBlindEntry> blinds;
  std::optional<RingBlindEntry> ring_blind;
  std::span<const RingHEntry> h_entries;
  uint64_t table_num_vars = 0;
  uint64_t chunk_rows = 0;         // a power of two, at most min(2^t, 4096)
  size_t groups = 1;               // parts each chunk's units are split into
  std::span<B128> whole;           // R, 2^v
  std::span<B128> packed;          // P, 2^v or empty
  std::span<B128> partial_whole;   // (groups - 1) copies of R for groups 1 ..
  std::span<B128> partial_packed;  // the same of P, or empty
};

// Work items [lo, hi) of the products: item i is group i % groups of the units of chunk
// i / groups, which covers rows chunk * chunk_rows onwards, inside one block. Group 0 adds into R
// and P (and also takes the blind and h columns), group g > 0 into copy g - 1 of them.
void ring_switch_subfield_products(size_t lo, size_t hi, const RingChunkContext& context);

// 16 tables of 256 entries: entry l of table k is the sum of m[8k + b] over the set bits b of l.
using RingSubsetTables = std::array<std::array<B128, 256>, 16>;
RingSubsetTables ring_subset_tables(std::span<const B128> m);

// T0 is GF(2)-linear in the eq value: the same 16 x 256 tables indexed by the bytes of the
// internal form, entry l of table k = the sum of T0(internal basis element 8k + b) over the set
// bits b of l, so a row needs no basis map.
RingSubsetTables ring_internal_subset_tables(std::span<const B128> m);

// One row of T0: sum over k of tables[k][byte k of eq_value] (internal tables above), through a
// 16-byte row buffer; a shorter buffer is ("evaluator", "ring transparent row serialization
// overran its buffer").
Result<B128> serialize_ring_transparent_row(B128 eq_value, std::span<uint8_t> row_buffer,
                                            const RingSubsetTables& tables);

// T0[x] for every entry of the eq table d, mixed by the eq table of the 7 row-mixing
// challenges; rows in parallel, kept in row order. With `cancel`, the table's zeros and each
// run of rows are parts of it; once one is skipped the caller returns cancel->status().
Result<std::vector<B128>> ring_transparent_table(std::span<const B128> d,
                                                 std::span<const B128> row_mix,
                                                 CancelPoints* cancel = nullptr);

// eta, block challenges and row-mixing challenges in the internal basis. Walk errors are
// kind 13 "ring-switch unit class: variant walk disagrees with the plan" and "ring-switch unit
// count: variant walk disagrees with the plan"; the cancellation error once `cancel`, polled
// through every pass over the slot's rows, is set.
Result<RingSwitchTables> ring_switch(const EvalTableInput& input, const SlotLayout& layout,
                                     B128 eta, std::span<const B128> block_challenges,
                                     std::span<const B128> row_mix, CancelFlag cancel = {});

// One problem per table: T * P (with packed units), then E * R, over the table's slot height.
std::vector<SumcheckProblem> build_eval_sumcheck(std::span<const RingSwitchTables> tables,
                                                 std::span<const SlotLayout> layouts);

}  // namespace zintra
