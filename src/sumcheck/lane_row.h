// Four-lane rows: the round evaluation and the chiplet kernels work on four row pairs at a
// time, lane j belonging to pair x0 + j of the block that starts at pair x0.
#pragma once

#include "field/b128.h"
#include "field/b128x4.h"

namespace zintra {

// Four B128 lanes, 64 bytes, aligned to 32.
using LaneRow = B128x4;

// One source's values on a block of four row pairs: lo the even rows (the round's variable at
// 0), hi the odd rows (the variable at 1).
struct PairRow {
  LaneRow lo;
  LaneRow hi;
};
static_assert(sizeof(PairRow) == 128);

inline B128 lane_sum(const LaneRow& r) { return (r.lane[0] + r.lane[1]) + (r.lane[2] + r.lane[3]); }

}  // namespace zintra
