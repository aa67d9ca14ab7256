// AVX2 lane sums: one 256-bit register per row word.
#include <immintrin.h>

#include "statement/bit_sums_lanes_generic.h"

namespace zintra::bit_lanes_detail {
namespace {

struct Avx2Lanes {
  __m256i v;
  static Avx2Lanes zero() { return {_mm256_setzero_si256()}; }
  static Avx2Lanes splat(uint64_t m) { return {_mm256_set1_epi64x(static_cast<long long>(m))}; }
  // The aligned load needs an address that is a multiple of 32. LaneWord's alignas(32) covers rows
  // and scratch, and the byte offsets 32 (16 q + v) keep the combinations aligned too: q = 1, v =
  // 3 gives 608 = 19 * 32.
  static Avx2Lanes load(const LaneWord* p) {
    return {_mm256_load_si256(reinterpret_cast<const __m256i*>(p))};
  }
  static void store(LaneWord* p, Avx2Lanes x) {
    _mm256_store_si256(reinterpret_cast<__m256i*>(p), x.v);
  }
  template <unsigned J>
  static Avx2Lanes shl(Avx2Lanes x) {
    return {_mm256_slli_epi64(x.v, J)};
  }
  template <unsigned J>
  static Avx2Lanes shr(Avx2Lanes x) {
    return {_mm256_srli_epi64(x.v, J)};
  }
  friend Avx2Lanes operator^(Avx2Lanes a, Avx2Lanes b) { return {_mm256_xor_si256(a.v, b.v)}; }
  friend Avx2Lanes operator&(Avx2Lanes a, Avx2Lanes b) { return {_mm256_and_si256(a.v, b.v)}; }
};

}  // namespace

// External despite being const, because the header declares it extern; TABLES takes its address
// from another file.
constinit const BitLaneOps AVX2 = {lane_sums<Avx2Lanes>};

}  // namespace zintra::bit_lanes_detail
