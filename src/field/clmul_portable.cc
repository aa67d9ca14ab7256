// Portable carry-less products for processors without a carry-less multiply instruction.
#include <cstring>

#include "field/clmul_generic.h"
#include "field/clmul_isa.h"

namespace zintra::clmul_detail {
namespace {

struct PortableClmul {
  static constexpr bool shift_constants = true;
  // Constant time: every bit of b selects a shifted copy of a through a mask.
  static B128 clmul(uint64_t a, uint64_t b) {
    uint64_t lo = 0, hi = 0;
    for (int i = 0; i < 64; ++i) {
      const uint64_t m = 0 - ((b >> i) & 1);
      lo ^= (a << i) & m;
      hi ^= ((a >> 1) >> (63 - i)) & m;
    }
    return {lo, hi};
  }
};

B128 mul(B128 a, B128 b) { return mul_b128<PortableClmul>(a, b); }
B128 square(B128 a) { return square_b128<PortableClmul>(a); }
B128 clmul64(uint64_t a, uint64_t b) { return PortableClmul::clmul(a, b); }
uint32_t mul32(uint32_t a, uint32_t b) { return mul_b32<PortableClmul>(a, b); }
uint64_t mul64(uint64_t a, uint64_t b) { return mul_b64<PortableClmul>(a, b); }
void mul4_(B128x4* o, const B128x4* a, const B128x4* b) { mul4_scalar<PortableClmul>(o, a, b); }
void mul4_n_(B128x4* o, const B128x4* a, const B128x4* b, size_t n) {
  mul4_n_scalar<PortableClmul>(o, a, b, n);
}
void mul_add4_n_(B128x4* o, const B128x4* a, const B128x4* b, size_t n) {
  mul_add4_n_scalar<PortableClmul>(o, a, b, n);
}
void dot4_n_(B128x4* o, const B128x4* a, const B128x4* b, size_t n) {
  dot4_n_scalar<PortableClmul>(o, a, b, n);
}

}  // namespace

// Constant time: shift-and-mask over the bits of b, eight 16-bit lanes per vector (the
// compiler maps the vector type onto SSE2 or NEON registers).
void clmul8x16_portable(const uint8_t* a, const uint8_t* b, uint16_t* out) {
  typedef uint16_t U16x8 __attribute__((vector_size(16)));
  for (int half = 0; half < 2; ++half) {
    U16x8 va, vb, r = {};
    for (int j = 0; j < 8; ++j) va[j] = a[8 * half + j], vb[j] = b[8 * half + j];
    for (int i = 0; i < 8; ++i) r ^= (va << i) & -((vb >> i) & 1);
    std::memcpy(out + 8 * half, &r, sizeof r);
  }
}

constinit const ClmulOps PORTABLE_OPS = {
    mul, square, clmul64, clmul8x16_portable, mul32, mul64, mul4_, mul4_n_, mul_add4_n_, dot4_n_,
};

}  // namespace zintra::clmul_detail
