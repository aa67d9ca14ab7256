// Round evaluation internals: block reads of the working sources, the range evaluation that
// sums the terms over a range of row pairs, and the chunk task of the parallel path.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "field/b128.h"
#include "sumcheck/lane_row.h"
#include "sumcheck/state.h"

namespace zintra {

// Per-worker scratch of the parallel round evaluation. A chunk task holds it under its own
// lock for the whole chunk and forks nothing meanwhile; a task that fails while holding it
// leaves it poisoned.
struct RoundScratch {
  std::mutex lock;
  bool poisoned = false;
  std::vector<PairRow> block_buffer;
  std::vector<LaneRow> point_buffer;
};

// What one range evaluation evaluates: skip s (eq terms only at points >= s), the direct
// flag, and the sources read per block.
struct RangeMode {
  uint64_t skip = 0;
  bool direct = false;
  std::span<const uint64_t> live;
  std::span<const uint8_t> group_flags;  // empty: every group is read
  bool groups_flagged = false;
};

// The mode of a round for this state (kernels off: every ungrouped source, every group).
RangeMode round_mode(const SumcheckState& state, uint64_t skip, bool direct);

// Reads entries 2 x0 .. 2 x0 + 7 of a view (every variant that needs neither the other sources
// nor the pending tensor) into `out`; false for the other variants.
bool read_view_block(const SourceState& s, uint64_t x0, PairRow& out);

// Fills buffer[f] with entries 2 x0 .. 2 x0 + 7 of source f. Sources a combination names
// must already hold this block's values.
void read_source_block(const SumcheckState& state, size_t f, uint64_t x0, PairRow* buffer);

// Sums over the pairs [a, b): with an eq source the eq part at points 0 .. n - 1 (evaluated at
// skip .. eq_base_points - 1) followed by the other part at 0 .. n - 1, n = all_base_points;
// without one the d + 1 values of the round polynomial.
std::vector<B128> evaluate_round_range(const SumcheckState& state, uint64_t a, uint64_t b,
                                       const RangeMode& mode, PairRow* block, LaneRow* point);

// Chunk c of size `size` of the parallel path: pairs [c size, min(pairs, (c + 1) size)).
std::vector<B128> evaluate_round_chunk(const SumcheckState& state, std::span<RoundScratch> scratch,
                                       uint64_t c, uint64_t size, uint64_t pairs, uint64_t skip,
                                       bool direct, size_t result_len);

}  // namespace zintra
