/*
 * Holds the portable form of the lane sums and the dispatch that chooses between it and the vector
 * forms. PortableLanes gives lane_sums its register as plain 64-bit words, and TABLES pairs each
 * compiled-in path with the CPU test that must hold for it. bit_lanes_dispatch is built on TABLES
 * but starts from BOOTSTRAP, whose entry is first_use bound to that same dispatch.
 */
#include "statement/bit_sums_lanes.h"

#include "statement/bit_sums_lanes_generic.h"

namespace zintra {
namespace bit_lanes_detail {
namespace {

// Four 64-bit words.
struct PortableLanes {
  uint64_t w[4];
  static PortableLanes zero() { return {}; }
  static PortableLanes splat(uint64_t m) { return {{m, m, m, m}}; }
  static PortableLanes load(const LaneWord* p) { return {{p->w[0], p->w[1], p->w[2], p->w[3]}}; }
  static void store(LaneWord* p, const PortableLanes& x) {
    for (int i = 0; i < 4; ++i) p->w[i] = x.w[i];
  }
  // swap_bits shifts by 1, 2, 4, 8, 16 or 32, so J stays below 64 and the shift is defined. Bits
  // pushed past a word's end are dropped, which keeps each 64 x 64 block's transpose to itself.
  template <unsigned J>
  static PortableLanes shl(const PortableLanes& x) {
    return {{x.w[0] << J, x.w[1] << J, x.w[2] << J, x.w[3] << J}};
  }
  template <unsigned J>
  static PortableLanes shr(const PortableLanes& x) {
    return {{x.w[0] >> J, x.w[1] >> J, x.w[2] >> J, x.w[3] >> J}};
  }
  friend PortableLanes operator^(const PortableLanes& a, const PortableLanes& b) {
    return {{a.w[0] ^ b.w[0], a.w[1] ^ b.w[1], a.w[2] ^ b.w[2], a.w[3] ^ b.w[3]}};
  }
  friend PortableLanes operator&(const PortableLanes& a, const PortableLanes& b) {
    return {{a.w[0] & b.w[0], a.w[1] & b.w[1], a.w[2] & b.w[2], a.w[3] & b.w[3]}};
  }
};

}  // namespace

constinit const BitLaneOps PORTABLE = {lane_sums<PortableLanes>};

namespace {

constexpr IsaTable<BitLaneOps> TABLES[] = {
    {IsaPath::Portable, runs_anywhere, &PORTABLE},
#if defined(__x86_64__)
    {IsaPath::Avx2, [](const CpuFeatures& f) { return f.avx2; }, &AVX2},
#endif
#if defined(__aarch64__)
    {IsaPath::Neon, [](const CpuFeatures& f) { return f.neon; }, &NEON},
#endif
};

constinit const BitLaneOps BOOTSTRAP = {first_use<bit_lanes_dispatch, &BitLaneOps::lane_sums>};

}  // namespace
}  // namespace bit_lanes_detail

constinit IsaDispatch<BitLaneOps> bit_lanes_dispatch{"bit lanes", bit_lanes_detail::TABLES,
                                                     &bit_lanes_detail::BOOTSTRAP};

}  // namespace zintra
