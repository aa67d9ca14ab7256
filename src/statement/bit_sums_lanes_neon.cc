// NEON lane sums: two 128-bit registers per row word.
#include <arm_neon.h>

#include "statement/bit_sums_lanes_generic.h"

namespace zintra::bit_lanes_detail {
namespace {

// Register a holds words 0 and 1 (lanes 0 to 127), b words 2 and 3 (lanes 128 to 255). Nothing has
// to cross between them, since lane_sums works within 64-bit words.
struct NeonLanes {
  uint64x2_t a, b;
  static NeonLanes zero() { return {vdupq_n_u64(0), vdupq_n_u64(0)}; }
  static NeonLanes splat(uint64_t m) { return {vdupq_n_u64(m), vdupq_n_u64(m)}; }
  static NeonLanes load(const LaneWord* p) { return {vld1q_u64(p->w), vld1q_u64(p->w + 2)}; }
  static void store(LaneWord* p, NeonLanes x) {
    vst1q_u64(p->w, x.a);
    vst1q_u64(p->w + 2, x.b);
  }
  template <unsigned J>
  static NeonLanes shl(NeonLanes x) {
    return {vshlq_n_u64(x.a, J), vshlq_n_u64(x.b, J)};
  }
  // vshrq_n_u64 takes its count as an immediate from 1 to 64, so J has to be a template argument,
  // not a run-time value.
  template <unsigned J>
  static NeonLanes shr(NeonLanes x) {
    return {vshrq_n_u64(x.a, J), vshrq_n_u64(x.b, J)};
  }
  friend NeonLanes operator^(NeonLanes x, NeonLanes y) {
    return {veorq_u64(x.a, y.a), veorq_u64(x.b, y.b)};
  }
  friend NeonLanes operator&(NeonLanes x, NeonLanes y) {
    return {vandq_u64(x.a, y.a), vandq_u64(x.b, y.b)};
  }
};

}  // namespace

constinit const BitLaneOps NEON = {lane_sums<NeonLanes>};

}  // namespace zintra::bit_lanes_detail
