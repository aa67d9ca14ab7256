// The modexp kernel's rounds with PMULL products inline.
#include "chiplets/modexp/modexp_rounds.h"
#include "field/lanes_neon.h"

namespace zintra::modexp_detail {
namespace {

struct NeonLanes {
  static LaneRow mul(const LaneRow& a, const LaneRow& b) { return lanes_neon::mul4(a, b); }
  using Dot = lanes_neon::DotAcc;
  static void split(const B128* v, LaneRow& lo, LaneRow& hi) { split_pairs(v, lo, hi); }
};

}  // namespace

constinit const ModexpOps NEON_OPS = {evaluate<NeonLanes>, composite<NeonLanes>,
                                      direct_block<NeonLanes>};

}  // namespace zintra::modexp_detail
