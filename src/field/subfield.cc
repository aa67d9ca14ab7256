#include "field/subfield.h"

#include "field/basis.h"

namespace zintra {
namespace {

// Carry-less product of two w-bit values (w <= 16) reduced modulo x^w + poly_low, poly_low
// of degree below w / 2 so that two folds clear the high part. Constant time: masks only.
template <unsigned W>
uint32_t mul_small(uint32_t a, uint32_t b, uint32_t poly_low) {
  uint32_t p = 0;
  for (unsigned i = 0; i < W; ++i) p ^= (a << i) & (0 - ((b >> i) & 1));
  for (int fold = 0; fold < 2; ++fold) {
    const uint32_t h = p >> W;
    uint32_t t = 0;
    for (unsigned i = 0; i < 8; ++i) t ^= (h << i) & (0 - ((poly_low >> i) & 1));
    p = (p & ((1u << W) - 1)) ^ t;
  }
  return p;
}

}  // namespace

uint8_t mul_b8(uint8_t a, uint8_t b) { return static_cast<uint8_t>(mul_small<8>(a, b, 0x1B)); }
uint16_t mul_b16(uint16_t a, uint16_t b) {
  return static_cast<uint16_t>(mul_small<16>(a, b, 0x2B));
}

B128 lift_b8(uint8_t v) { return combine_rows(SUBFIELD_EMBED_B8, 8, v); }
B128 lift_b16(uint16_t v) { return combine_rows(SUBFIELD_EMBED_B16, 16, v); }
B128 lift_b32(uint32_t v) { return combine_rows(SUBFIELD_EMBED_B32, 32, v); }
B128 lift_b64(uint64_t v) { return combine_rows(SUBFIELD_EMBED_B64, 64, v); }

}  // namespace zintra
