// Per-source fold bodies: bind challenge r to the lowest remaining variable of one working
// source, entry x becoming p(2x) + r (p(2x) + p(2x + 1)).
#pragma once

#include <cstdint>
#include <span>

#include "field/b128.h"
#include "sumcheck/lane_row.h"
#include "sumcheck/source_state.h"

namespace zintra {

// Shared, read-only inputs of the folds of one round.
struct FoldContext {
  B128 r;                        // the challenge, internal basis
  uint64_t delayed_rounds = 2;   // cd
  std::span<const B128> tensor;  // pending challenges, after this fold's update
  std::span<const LaneRow> r2;   // [T (1 + r), T r] in four lanes, when a lazy form is due
};

// Folds one source. Views become dense (or lazy for value lists and packed bits), dense lists
// fold in place, eq and last-row sources absorb r, combinations stay. A lazy bit that is a
// packed-group member and due is left for its group's fold.
void fold_source(SourceState& s, uint8_t in_group, const FoldContext& ctx);

}  // namespace zintra
