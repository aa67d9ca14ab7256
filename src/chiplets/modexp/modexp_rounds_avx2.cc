// The modexp kernel's rounds with VPCLMULQDQ products inline.
#include "chiplets/modexp/modexp_rounds.h"
#include "field/lanes_avx2.h"

namespace zintra::modexp_detail {
namespace {

struct Avx2Lanes {
  static LaneRow mul(const LaneRow& a, const LaneRow& b) { return lanes_avx2::mul4(a, b); }
  using Dot = lanes_avx2::DotAcc;
};

}  // namespace

constinit const ModexpOps AVX2_OPS = {evaluate<Avx2Lanes>, composite<Avx2Lanes>,
                                      direct_block<Avx2Lanes>};

}  // namespace zintra::modexp_detail
