// Canonical tower arithmetic. Level w splits a value into halves x0 + x1 * y_w with
// y_w^2 = y_w + c_w. Constant time throughout: no branch or address depends on an operand;
// bit choices are masks (0 - bit).
#include "field/canonical.h"

#include "field/basis.h"
#include "field/clmul.h"

namespace zintra {
namespace {

// ---- the AES field (canonical bytes, modulus x^8 + x^4 + x^3 + x + 1) ----

uint8_t xtime(uint8_t x) { return static_cast<uint8_t>((x << 1) ^ (0x1B & (0 - (x >> 7)))); }

// x * g^5 (g^5 = c16).
uint8_t mul_g5(uint8_t x) { return xtime(xtime(xtime(xtime(xtime(x))))); }

// A 15-bit carry-less product reduced: fold the high byte with 0x1B twice.
uint8_t reduce8(uint16_t p) {
  for (int fold = 0; fold < 2; ++fold) {
    const uint16_t h = p >> 8;
    p = (p & 0xFF) ^ h ^ (h << 1) ^ (h << 3) ^ (h << 4);
  }
  return static_cast<uint8_t>(p);
}

uint8_t mul8(uint8_t a, uint8_t b) {
  uint16_t p = 0;
  for (int i = 0; i < 8; ++i) p ^= static_cast<uint16_t>((a << i) & (0 - ((b >> i) & 1)));
  return reduce8(p);
}

// Squaring spreads bit i to bit 2i.
uint8_t square8(uint8_t x) {
  uint16_t s = 0;
  for (int i = 0; i < 8; ++i) s |= static_cast<uint16_t>(((x >> i) & 1) << (2 * i));
  return reduce8(s);
}

// x^254: x^-1 for x != 0 and 0 for 0. Seven squarings, then x^128 * x^64 * ... * x^2.
uint8_t inv8(uint8_t x) {
  uint8_t powers[8];
  powers[0] = x;
  for (int i = 1; i < 8; ++i) powers[i] = square8(powers[i - 1]);
  uint8_t r = powers[7];
  for (int i = 6; i >= 1; --i) r = mul8(r, powers[i]);
  return r;
}

// ---- generic tower levels over W-bit canonical values held in uint64_t ----

template <unsigned W>
constexpr uint64_t low_mask() {
  return W == 64 ? ~uint64_t{0} : (uint64_t{1} << W) - 1;
}

// x * c_{2W} for a W-bit x; c_{2W} = c_W * y_W, so with y_W^2 = y_W + c_W this is
// c_W^2 x1 + c_W (x0 + x1) y_W.
template <unsigned W>
uint64_t mul_level_constant(uint64_t x) {
  if constexpr (W == 8) {
    return mul_g5(static_cast<uint8_t>(x));
  } else {
    constexpr unsigned H = W / 2;
    const uint64_t x0 = x & low_mask<H>(), x1 = x >> H;
    const uint64_t lo = mul_level_constant<H>(mul_level_constant<H>(x1));
    return lo | (mul_level_constant<H>(x0 ^ x1) << H);
  }
}

// (x0 + x1 y)^2 = x0^2 + c x1^2 + x1^2 y.
template <unsigned W>
uint64_t square_level(uint64_t x) {
  if constexpr (W == 8) {
    return square8(static_cast<uint8_t>(x));
  } else {
    constexpr unsigned H = W / 2;
    const uint64_t s0 = square_level<H>(x & low_mask<H>());
    const uint64_t s1 = square_level<H>(x >> H);
    return (s0 ^ mul_level_constant<H>(s1)) | (s1 << H);
  }
}

// Karatsuba recombination: low = p0 + c p1, high = pm + p0.
template <unsigned W>
uint64_t combine(uint64_t p0, uint64_t p1, uint64_t pm) {
  return (p0 ^ mul_level_constant<W / 2>(p1)) | ((pm ^ p0) << (W / 2));
}

// Canonical 16-bit product from three byte products.
uint64_t mul16(uint64_t a, uint64_t b) {
  const uint8_t a0 = a & 0xFF, a1 = a >> 8, b0 = b & 0xFF, b1 = b >> 8;
  return combine<16>(mul8(a0, b0), mul8(a1, b1), mul8(a0 ^ a1, b0 ^ b1));
}

// The 64-bit halves are multiplied in the B64 polynomial basis. There the product by c128
// is a product by the B64 form of c128, row 61 of the map (c128 = 2^61 canonically), so
// the constant product costs one carry-less product instead of a descent of the tower.
uint64_t to_b64_basis(uint64_t c) { return apply_basis_rows(CANONICAL_TO_INTERNAL_64, c); }
uint64_t from_b64_basis(uint64_t x) { return apply_basis_rows(INTERNAL_TO_CANONICAL_64, x); }
constexpr int C128_ROW = 61;

// Norm-rule inverse at level W with products `mul` and inverse `inv_half` of the level below:
// N = a0 (a0 + a1) + c a1^2, a^-1 = (a0 + a1) N^-1 + a1 N^-1 y.
template <unsigned W, class Mul, class InvHalf>
uint64_t inv_level(uint64_t a, Mul mul, InvHalf inv_half) {
  constexpr unsigned H = W / 2;
  const uint64_t a0 = a & low_mask<H>(), a1 = a >> H, s = a0 ^ a1;
  const uint64_t n = mul(a0, s) ^ mul_level_constant<H>(square_level<H>(a1));
  const uint64_t ninv = inv_half(n);
  return mul(s, ninv) | (mul(a1, ninv) << H);
}

}  // namespace

B128 mul_canonical(B128 a, B128 b) {
  const uint64_t a0 = to_b64_basis(a.lo), a1 = to_b64_basis(a.hi);
  const uint64_t b0 = to_b64_basis(b.lo), b1 = to_b64_basis(b.hi);
  const ClmulOps& ops = clmul_ops();
  const uint64_t p0 = ops.mul_b64(a0, b0);
  const uint64_t p1 = ops.mul_b64(a1, b1);
  const uint64_t pm = ops.mul_b64(a0 ^ a1, b0 ^ b1);
  const uint64_t cp1 = ops.mul_b64(p1, CANONICAL_TO_INTERNAL_64[C128_ROW]);
  return {from_b64_basis(p0 ^ cp1), from_b64_basis(pm ^ p0)};
}

// Nine byte products in one byte-lane call: lanes 3i..3i+2 are the byte products of the
// 16-bit pair i (low halves, high halves, sums of the halves).
uint32_t mul_canonical_b32(uint32_t a, uint32_t b) {
  const uint16_t a_halves[3] = {static_cast<uint16_t>(a), static_cast<uint16_t>(a >> 16),
                                static_cast<uint16_t>(a ^ (a >> 16))};
  const uint16_t b_halves[3] = {static_cast<uint16_t>(b), static_cast<uint16_t>(b >> 16),
                                static_cast<uint16_t>(b ^ (b >> 16))};
  uint8_t a_bytes[16] = {}, b_bytes[16] = {};
  for (int i = 0; i < 3; ++i) {
    a_bytes[3 * i] = a_halves[i] & 0xFF;
    a_bytes[3 * i + 1] = a_halves[i] >> 8;
    a_bytes[3 * i + 2] = (a_halves[i] ^ (a_halves[i] >> 8)) & 0xFF;
    b_bytes[3 * i] = b_halves[i] & 0xFF;
    b_bytes[3 * i + 1] = b_halves[i] >> 8;
    b_bytes[3 * i + 2] = (b_halves[i] ^ (b_halves[i] >> 8)) & 0xFF;
  }
  uint16_t prod[16];
  clmul_ops().clmul8x16(a_bytes, b_bytes, prod);
  uint64_t p16[3];
  for (int i = 0; i < 3; ++i)
    p16[i] = combine<16>(reduce8(prod[3 * i]), reduce8(prod[3 * i + 1]), reduce8(prod[3 * i + 2]));
  return static_cast<uint32_t>(combine<32>(p16[0], p16[1], p16[2]));
}

uint16_t inv_canonical_b16(uint16_t a) {
  const auto mul = [](uint64_t x, uint64_t y) -> uint64_t {
    return mul8(static_cast<uint8_t>(x), static_cast<uint8_t>(y));
  };
  const auto inv = [](uint64_t x) -> uint64_t { return inv8(static_cast<uint8_t>(x)); };
  return static_cast<uint16_t>(inv_level<16>(a, mul, inv));
}

uint32_t inv_canonical_b32(uint32_t a) {
  const auto inv = [](uint64_t x) -> uint64_t {
    return inv_canonical_b16(static_cast<uint16_t>(x));
  };
  return static_cast<uint32_t>(inv_level<32>(a, mul16, inv));
}

uint64_t inv_canonical_b64(uint64_t a) {
  const auto mul = [](uint64_t x, uint64_t y) -> uint64_t {
    return mul_canonical_b32(static_cast<uint32_t>(x), static_cast<uint32_t>(y));
  };
  const auto inv = [](uint64_t x) -> uint64_t {
    return inv_canonical_b32(static_cast<uint32_t>(x));
  };
  return inv_level<64>(a, mul, inv);
}

// The norm rule at the top level, with the level-below arithmetic in the B64 basis.
B128 inv_canonical(B128 a) {
  const uint64_t a0 = to_b64_basis(a.lo), a1 = to_b64_basis(a.hi), s = a0 ^ a1;
  const ClmulOps& ops = clmul_ops();
  const uint64_t c_a1_sq = ops.mul_b64(ops.mul_b64(a1, a1), CANONICAL_TO_INTERNAL_64[C128_ROW]);
  const uint64_t n = from_b64_basis(ops.mul_b64(a0, s) ^ c_a1_sq);
  const uint64_t ninv = to_b64_basis(inv_canonical_b64(n));
  return {from_b64_basis(ops.mul_b64(s, ninv)), from_b64_basis(ops.mul_b64(a1, ninv))};
}

B128 inv(B128 a) { return to_internal(inv_canonical(to_canonical(a))); }

}  // namespace zintra
