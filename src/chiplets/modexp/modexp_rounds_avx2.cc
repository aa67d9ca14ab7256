// The modexp kernel's rounds with VPCLMULQDQ products inline.
#include "chiplets/modexp/modexp_rounds.h"
#include "field/lanes_avx2.h"

namespace zintra::modexp_detail {
namespace {

struct Avx2Lanes {
  static LaneRow mul(const LaneRow& a, const LaneRow& b) { return lanes_avx2::mul4(a, b); }
  using Dot = lanes_avx2::DotAcc;
  // Whole 256-bit loads split by lane moves, so the rows never pass through the stack.
  static void split(const B128* v, LaneRow& lo, LaneRow& hi) {
    const __m256i* q = reinterpret_cast<const __m256i*>(v);
    const __m256i a = _mm256_loadu_si256(q), b = _mm256_loadu_si256(q + 1);
    const __m256i c = _mm256_loadu_si256(q + 2), d = _mm256_loadu_si256(q + 3);
    lanes_avx2::st(&lo, 0, _mm256_permute2x128_si256(a, b, 0x20));
    lanes_avx2::st(&lo, 1, _mm256_permute2x128_si256(c, d, 0x20));
    lanes_avx2::st(&hi, 0, _mm256_permute2x128_si256(a, b, 0x31));
    lanes_avx2::st(&hi, 1, _mm256_permute2x128_si256(c, d, 0x31));
  }
};

}  // namespace

constinit const ModexpOps AVX2_OPS = {evaluate<Avx2Lanes>, composite<Avx2Lanes>,
                                      direct_block<Avx2Lanes>};

}  // namespace zintra::modexp_detail
