/*
 * Checks the basis that is dual to the canonical one under the field trace, and two routines about
 * canonical coordinates: one turns a coordinate map into a sum of Frobenius powers, the other
 * forms weighted sums over transposed bits. Duality means Tr(u_i * e_m) is 1 for i = m and 0
 * otherwise, so multiplying by u_i and taking the trace reads coordinate i. Traces and linearized
 * sums are evaluated on internal values, hence the to_internal calls around canonical inputs.
 */
#include "field/dual_basis.h"

#include <gtest/gtest.h>

#include "field/basis.h"
#include "field/canonical.h"
#include "field/felt16.h"
#include "support/field_reference.h"
#include "support/random.h"

namespace zintra {
namespace {

using test_support::Rng;

B128 basis_element(unsigned j) {
  return j < 64 ? B128(uint64_t{1} << j, 0) : B128(0, uint64_t{1} << (j - 64));
}

// Tr(z) = z + z^2 + ... + z^(2^(n-1)) in GF(2^8) (n = 8, canonical bytes) or GF(2^128).
uint8_t trace8(uint8_t z) {
  // p runs through z, z^2, z^4 up to z^128 by repeated squaring. The sum lies in GF(2), so the
  // result is 0 or 1.
  uint8_t t = 0, p = z;
  for (int i = 0; i < 8; ++i, p = static_cast<uint8_t>(ref::mul_canonical_ref({p, 0}, {p, 0}).lo))
    t ^= p;
  return t;
}
// Expects an internal value, since square() works in that basis. The result is the field's zero or
// one.
B128 trace128(B128 z) {
  B128 t;
  for (int i = 0; i < 128; ++i, z = square(z)) t += z;
  return t;
}

TEST(DualBasis, SeedAndBasisAreTraceDual) {
  for (int i = 0; i < 8; ++i)
    for (int m = 0; m < 8; ++m)
      EXPECT_EQ(trace8(static_cast<uint8_t>(
                    mul_canonical({DUAL_BASIS_SEED[i], 0}, {uint64_t{1} << m, 0}).lo)),
                i == m ? 1 : 0);
  // Since y^2 = y + c, the dual of {1, y} at each tower level is {y + 1, 1}. A clear bit in the
  // byte index thus copies the value to both halves and a set bit keeps it in the low half. Index
  // 0 fills all 16 bytes, index 8 (byte 1) every second one, and index 127 (byte 15) just the
  // lowest.
  EXPECT_EQ(dual_basis_canonical(0), B128(0x2929292929292929, 0x2929292929292929));
  EXPECT_EQ(dual_basis_canonical(8), B128(0x0029002900290029, 0x0029002900290029));
  EXPECT_EQ(dual_basis_canonical(127), B128(0x52, 0));
  Rng rng(31);
  for (int t = 0; t < 20; ++t) {
    const unsigned i = rng() % 128, m = rng() % 128;
    const B128 u = to_internal(dual_basis_canonical(i));
    EXPECT_EQ(trace128(u * to_internal(basis_element(m))), i == m ? B128::one() : B128::zero())
        << i << " " << m;
  }
}

// sum_k o_k x^(2^k).
B128 evaluate_linearized(const std::vector<B128>& o, B128 x) {
  B128 r;
  for (const B128& ok : o) {
    r += ok * x;
    // Squaring after each term makes x equal to the original x^(2^k) when o[k] is used.
    x = square(x);
  }
  return r;
}

TEST(DualBasis, FrobeniusSumsEdgeCases) {
  EXPECT_EQ(dual_frobenius_sums({}), std::vector<B128>(128));
  std::vector<B128> basis(128);
  for (unsigned j = 0; j < 128; ++j) basis[j] = basis_element(j);
  std::vector<B128> identity(128);
  identity[0] = B128::one();
  // With a[j] equal to basis element j the map rebuilds x from its coordinates, so only the
  // coefficient of x itself is one.
  EXPECT_EQ(dual_frobenius_sums(basis), identity);
  const B128 one[] = {B128::one()};
  const std::vector<B128> o = dual_frobenius_sums(one);
  B128 u0 = to_internal(dual_basis_canonical(0));
  // A single one selects coordinate 0, which is Tr(u0 * x). Expanding the trace gives the
  // coefficient u0^(2^k) for x^(2^k).
  for (int k = 0; k < 128; ++k, u0 = square(u0)) EXPECT_EQ(o[k], u0) << k;
}

TEST(DualBasis, FrobeniusSumsGiveTheCoordinateMap) {
  Rng rng(32);
  for (size_t n : {size_t{5}, size_t{128}, size_t{131}}) {
    std::vector<B128> a(n);
    for (auto& v : a) v = rng.b128();
    const std::vector<B128> o = dual_frobenius_sums(a);
    ASSERT_EQ(o.size(), 128u);
    for (int t = 0; t < 4; ++t) {
      const B128 x = rng.b128();
      const B128 c = to_canonical(x);
      B128 want;
      // Only 128 coordinates exist, so with n = 131 the last three entries must have no effect.
      for (size_t j = 0; j < std::min<size_t>(n, 128); ++j)
        if (((j < 64 ? c.lo >> j : c.hi >> (j - 64)) & 1) != 0) want += to_internal(a[j]);
      EXPECT_EQ(evaluate_linearized(o, x), want) << n;
    }
  }
}

TEST(DualBasis, TransposeBitsDot) {
  Rng rng(33);
  const B128 w = rng.b128();
  const B128 ws[] = {w};
  EXPECT_EQ(transpose_bits_dot_canonical({}, {}), B128::zero());
  EXPECT_EQ(transpose_bits_dot_canonical({}, ws), B128::zero());
  // With one weight only bit 0 of an item counts: 3 has it set and 2 does not. The other set bits
  // have no weight and are ignored.
  const B128 odd[] = {B128(3, 7)}, even[] = {B128(2, 7)};
  EXPECT_EQ(transpose_bits_dot_canonical(odd, ws), w);
  EXPECT_EQ(transpose_bits_dot_canonical(even, ws), B128::zero());

  std::vector<B128> basis(128), weights(128);
  for (unsigned j = 0; j < 128; ++j) basis[j] = basis_element(j);
  for (auto& v : weights) v = rng.b128();
  B128 want;
  // Item k has only bit k set, so it picks weight k and the total is the sum of weights[k] * e_k.
  for (unsigned k = 0; k < 128; ++k) want += mul_canonical(weights[k], basis[k]);
  EXPECT_EQ(transpose_bits_dot_canonical(basis, weights), want);

  // Sum over items of e_i * L(items[i]), L(x) = sum of the weights at the set bits of x.
  for (auto [item_count, weight_count] :
       {std::pair{7, 100}, std::pair{128, 3}, std::pair{50, 128}}) {
    std::vector<B128> items(item_count), bit_weights(weight_count);
    for (auto& v : items) v = rng.b128();
    for (auto& v : bit_weights) v = rng.b128();
    B128 expect;
    for (int i = 0; i < item_count; ++i) {
      B128 l;
      for (int k = 0; k < weight_count; ++k)
        if (((k < 64 ? items[i].lo >> k : items[i].hi >> (k - 64)) & 1) != 0) l += bit_weights[k];
      expect += ref::mul_canonical_ref(basis_element(i), l);
    }
    EXPECT_EQ(transpose_bits_dot_canonical(items, bit_weights), expect)
        << item_count << " " << weight_count;
  }
  // Items are tied to the 128 canonical basis elements, so a 129th has none and the call aborts.
  std::vector<B128> too_many(129);
  EXPECT_THROW(transpose_bits_dot_canonical(too_many, ws), Abort);
}

TEST(Felt16, ByteOrder) {
  const B128 v(0x0706050403020100, 0x0f0e0d0c0b0a0908);
  const Felt16 f = to_felt16(v);
  // Byte 0 is the lowest byte of lo and byte 15 the highest byte of hi.
  for (int i = 0; i < 16; ++i) EXPECT_EQ(f.bytes[i], i);
  EXPECT_EQ(from_felt16(f), v);
  // Canonical coordinate 77 is bit 5 of byte 9.
  EXPECT_EQ(to_felt16(basis_element(77)).bytes[9], 1 << 5);
}

}  // namespace
}  // namespace zintra
