/*
 * Keeps one row per listed source at the current round point and moves it to the next by adding a
 * multiple of its hi + lo difference, so points after 2 no longer read the pairs.
 */
#include "sumcheck/kernel.h"

namespace zintra {
namespace {

constexpr std::string_view INDEX_FAILURE = "kernel round state index out of bounds";

}  // namespace

KernelRoundState::KernelRoundState(std::span<const uint32_t> ids)
    : rows(ids.size()), deltas(ids.size()) {
  if (ids.empty()) return;
  // Ascending ids put the largest last: ids {2, 5} give six positions, with positions[5] = 1.
  positions.assign(size_t{ids.back()} + 1, 0);
  for (size_t i = 0; i < ids.size(); ++i) {
    check(ids[i] < positions.size(), INDEX_FAILURE);
    positions[ids[i]] = static_cast<uint32_t>(i);
  }
}

void fold_kernel_rows(KernelRoundState& state, std::span<const uint32_t> ids,
                      std::span<const PairRow> pairs, std::span<const LaneRow> points, uint64_t b) {
  check(b >= 2 && b < points.size(), INDEX_FAILURE);
  if (b == 2) {
    check(ids.size() <= state.rows.size() && ids.size() <= state.deltas.size(), INDEX_FAILURE);
    const LaneRow step = points[1] + points[2];
    for (size_t i = 0; i < ids.size(); ++i) {
      check(ids[i] < pairs.size(), INDEX_FAILURE);
      const PairRow& p = pairs[ids[i]];
      state.deltas[i] = p.lo + p.hi;
      // hi is the value at point 1, so only the step from P_1 to P_2 is scaled by the delta.
      state.rows[i] = p.hi + mul4(state.deltas[i], step);
    }
    return;
  }
  const size_t n = std::min(state.rows.size(), state.deltas.size());
  if (b & 1) {
    for (size_t i = 0; i < n; ++i) state.rows[i] += state.deltas[i];
  } else {
    const LaneRow step = points[b - 1] + points[b];
    for (size_t i = 0; i < n; ++i) mul_add4(state.rows[i], state.deltas[i], step);
  }
}

}  // namespace zintra
