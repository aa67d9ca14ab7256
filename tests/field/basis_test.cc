/*
 * Checks the fixed tables and conversions that link the internal and canonical bases of GF(2^128),
 * and the lifts of 8- to 64-bit sub-field elements into that field. The tables are held against a
 * regenerated set and against literals, and the functions against slow reference code or against
 * each other. The * operator works on internal values, so a statement about canonical values is
 * tested by converting in, multiplying and converting back. Tests that cover several instruction
 * sets pass a lambda to a helper that runs it on each path, and tests with random input seed their
 * own generator.
 */
#include "field/basis.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "field/basis_batch.h"
#include "field/canonical.h"
#include "field/subfield.h"
#include "support/field_reference.h"
#include "support/isa_paths.h"
#include "support/pool_sizes.h"
#include "support/random.h"

namespace zintra {
namespace {

using test_support::Rng;

// The braces in uint64_t{...} reject a narrowing conversion at compile time, so T has to be an
// unsigned type of at most 64 bits. EXPECT_EQ does not stop the loop, so one run reports all the
// rows that differ.
template <class T>
void expect_rows(const T* compiled, const uint64_t* regenerated, int w, const char* name) {
  for (int i = 0; i < w; ++i)
    EXPECT_EQ(uint64_t{compiled[i]}, regenerated[i]) << name << " row " << i;
}

// A is deduced because the reference tables only need to be indexable. The caller has to pass an n
// that lies within both tables.
template <class A>
void expect_b128_rows(const B128* compiled, const A& regenerated, int n, const char* name) {
  for (int i = 0; i < n; ++i) EXPECT_EQ(compiled[i], regenerated[i]) << name << " row " << i;
}

// Reference tables indexed by width use s = 0, 1, 2, 3 for 8 << s = 8, 16, 32 and 64 bits. A table
// for a w-bit field has w rows, one for each basis bit.
TEST(BasisTables, MatchRegenerationFromGenerators) {
  const ref::Tables& t = ref::tables();
  expect_b128_rows(CANONICAL_TO_INTERNAL, t.canonical_to_internal, 128, "c2i");
  expect_b128_rows(INTERNAL_TO_CANONICAL, t.internal_to_canonical, 128, "i2c");
  expect_rows(INTERNAL_TO_CANONICAL_8, t.internal_to_canonical_w[0].data(), 8, "i2c8");
  expect_rows(INTERNAL_TO_CANONICAL_16, t.internal_to_canonical_w[1].data(), 16, "i2c16");
  expect_rows(INTERNAL_TO_CANONICAL_32, t.internal_to_canonical_w[2].data(), 32, "i2c32");
  expect_rows(INTERNAL_TO_CANONICAL_64, t.internal_to_canonical_w[3].data(), 64, "i2c64");
  expect_rows(CANONICAL_TO_INTERNAL_32, t.canonical_to_internal_w[2].data(), 32, "c2i32");
  expect_rows(CANONICAL_TO_INTERNAL_64, t.canonical_to_internal_w[3].data(), 64, "c2i64");
  expect_b128_rows(SUBFIELD_EMBED_B8, t.embed[0], 8, "embed8");
  expect_b128_rows(SUBFIELD_EMBED_B16, t.embed[1], 16, "embed16");
  expect_b128_rows(SUBFIELD_EMBED_B32, t.embed[2], 32, "embed32");
  expect_b128_rows(SUBFIELD_EMBED_B64, t.embed[3], 64, "embed64");
  expect_rows(CANONICAL_BIT_MASKS.b8, t.bit_masks[0].data(), 8, "masks8");
  expect_rows(CANONICAL_BIT_MASKS.b16, t.bit_masks[1].data(), 16, "masks16");
  expect_rows(CANONICAL_BIT_MASKS.b32, t.bit_masks[2].data(), 32, "masks32");
  expect_rows(CANONICAL_BIT_MASKS.b64, t.bit_masks[3].data(), 64, "masks64");
}

// Takes the high half first so that a literal reads like one long hex number, while the B128
// constructor takes the low half first. hex(1, 2) therefore has hi = 1 and lo = 2.
B128 hex(uint64_t hi, uint64_t lo) { return {lo, hi}; }

// The expected values are literals, so an error shared by the compiled tables and their
// regeneration still shows up here.
TEST(BasisTables, CheckValues) {
  struct Wide {
    const B128* table;
    int row;
    B128 value;
  };
  const Wide wide[] = {
      {CANONICAL_TO_INTERNAL, 1, hex(0xb61257cfad572414, 0xed09ef16e07b94c6)},
      {CANONICAL_TO_INTERNAL, 2, hex(0x053d8555a9979a1c, 0xa13fe8ac5560ce0d)},
      {CANONICAL_TO_INTERNAL, 8, hex(0x1037b7b8bf8d11f6, 0x2439d98237728906)},
      {CANONICAL_TO_INTERNAL, 16, hex(0x59dd36a768d8b329, 0xc4196a58135c73b3)},
      {CANONICAL_TO_INTERNAL, 32, hex(0x24bb382dfc84d33f, 0x3eb915d4cc6c752e)},
      {CANONICAL_TO_INTERNAL, 64, hex(0x18eb63fbf402271f, 0x3da89ebb3d323232)},
      {CANONICAL_TO_INTERNAL, 127, hex(0x6eb6e127845ac2c1, 0xe03b8e06c43e7d5f)},
      {INTERNAL_TO_CANONICAL, 1, hex(0x09f010715928b997, 0xf12f19f0e44dfc3a)},
      {INTERNAL_TO_CANONICAL, 127, hex(0x2b646d648858b8a7, 0xac285c086925fa5e)},
      {SUBFIELD_EMBED_B8, 1, hex(0x0dcb364640a222fe, 0x6b8330483c2e9849)},
      {SUBFIELD_EMBED_B16, 1, hex(0x9bb7574ca400d93a, 0x25ca5048a1fd361d)},
      {SUBFIELD_EMBED_B32, 1, hex(0x8671fa3eed36ddf9, 0xd0b06963df7f2be0)},
      {SUBFIELD_EMBED_B64, 1, hex(0xaa064c331474fde9, 0xf1d9098ae8d84ee8)},
      {SUBFIELD_EMBED_B8, 7, hex(0x93252331bf042b11, 0x512625b1f09fa87e)},
      {SUBFIELD_EMBED_B64, 63, hex(0xe774e554053ecbca, 0xbab5a199c7549a6f)},
  };
  for (const Wide& c : wide) EXPECT_EQ(c.table[c.row], c.value) << "row " << c.row;

  // The two arrays are transposes of each other: bit k of row i in i2c8 is bit i of masks8[k]. Bit
  // 0 is set in rows 0, 1 and 3 (0x01, 0x1b, 0xb3), which gives masks8[0] = 0x0b. A change to one
  // array has to be carried over to the other.
  const uint8_t i2c8[8] = {0x01, 0x1b, 0x5e, 0xb3, 0xe4, 0x94, 0xe8, 0x20};
  const uint8_t masks8[8] = {0x0b, 0x0e, 0x34, 0x46, 0x2e, 0xd8, 0x54, 0x78};
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(INTERNAL_TO_CANONICAL_8[i], i2c8[i]);
    EXPECT_EQ(CANONICAL_BIT_MASKS.b8[i], masks8[i]);
  }
  // Both members are 64 bits wide so that entries of 16-, 32- and 64-bit tables fit in one list. A
  // failure is then identified by its position in that list, not by table and row.
  struct Narrow {
    uint64_t got, want;
  };
  const Narrow narrow[] = {
      {INTERNAL_TO_CANONICAL_16[0], 0x0001},
      {INTERNAL_TO_CANONICAL_16[1], 0x112a},
      {INTERNAL_TO_CANONICAL_16[2], 0x1a45},
      {INTERNAL_TO_CANONICAL_16[3], 0x510b},
      {INTERNAL_TO_CANONICAL_16[15], 0xdadd},
      {INTERNAL_TO_CANONICAL_32[1], 0xf03f2e3b},
      {INTERNAL_TO_CANONICAL_32[31], 0xe62bcc14},
      {CANONICAL_TO_INTERNAL_32[1], 0x40a46afa},
      {CANONICAL_TO_INTERNAL_32[31], 0xc7c7a58a},
      {INTERNAL_TO_CANONICAL_64[2], 0x11c148c5b239a785},
      {INTERNAL_TO_CANONICAL_64[63], 0x38869209014ec5d2},
      {CANONICAL_TO_INTERNAL_64[1], 0x0da5664f2db6075d},
      {CANONICAL_TO_INTERNAL_64[63], 0xca97a1917a714ea7},
      {CANONICAL_BIT_MASKS.b16[0], 0xd21d},
      {CANONICAL_BIT_MASKS.b16[1], 0x0e1a},
      {CANONICAL_BIT_MASKS.b16[15], 0xbb40},
      {CANONICAL_BIT_MASKS.b32[0], 0x554c558b},
      {CANONICAL_BIT_MASKS.b32[31], 0xa63b71f2},
      {CANONICAL_BIT_MASKS.b64[0], 0x5b8a57f91c9b440f},
      {CANONICAL_BIT_MASKS.b64[63], 0x78ccef36de8d9608},
  };
  for (size_t i = 0; i < std::size(narrow); ++i)
    EXPECT_EQ(narrow[i].got, narrow[i].want) << "check value " << i;
}

// Zero and one are fixed by both maps. The round trips show only that the maps undo each other,
// which a wrong but matching pair would also do; the comparison with the reference rules that out.
TEST(BasisMaps, RoundTripAndAgreeWithReference) {
  EXPECT_EQ(to_internal(B128::zero()), B128::zero());
  EXPECT_EQ(to_internal(B128::one()), B128::one());
  EXPECT_EQ(to_canonical(B128::zero()), B128::zero());
  EXPECT_EQ(to_canonical(B128::one()), B128::one());
  Rng rng(1);
  for (int i = 0; i < 200; ++i) {
    const B128 x = rng.b128();
    EXPECT_EQ(to_canonical(to_internal(x)), x);
    EXPECT_EQ(to_internal(to_canonical(x)), x);
    EXPECT_EQ(to_internal(x), ref::to_internal_ref(x));
  }
}

// At every level the canonical value of y * y is that of y + c.
TEST(BasisMaps, TowerLevelEquations) {
  struct Level {
    B128 y, c;
  };
  // For half-widths w = 8, 16, 32 and 64, y is bit w and c is bit w - 3. With w = 8 that is y =
  // 0x100 and c = 0x20, so the canonical square of y has to be 0x120.
  const Level levels[] = {
      {{0x100, 0}, {0x20, 0}},
      {{0x10000, 0}, {0x2000, 0}},
      {{uint64_t{1} << 32, 0}, {0x20000000, 0}},
      {{0, 1}, {0x2000000000000000, 0}},
  };
  for (const Level& l : levels) {
    // The product is computed on internal values, so y goes in through to_internal. The sum on the
    // right can stay canonical because addition is XOR in both bases.
    const B128 y = to_internal(l.y);
    EXPECT_EQ(to_canonical(y * y), l.y + l.c);
  }
  // Ties the reference's top generator to canonical bit 64, so the equation checked in the loop
  // also holds for that constant.
  EXPECT_EQ(to_internal(B128(0, 1)), ref::GENERATORS[4]);
  EXPECT_EQ(to_canonical(ref::GENERATORS[4] * ref::GENERATORS[4]), B128(0x2000000000000000, 1));
  // g^8 = 0x1b, y16^2 = 0x120.
  B128 g8 = to_internal(B128(2, 0));
  // Three squarings raise to the power 2^3 = 8. In the byte field x^8 reduces to x^4 + x^3 + x +
  // 1, which is 0x1b.
  for (int i = 0; i < 3; ++i) g8 = square(g8);
  EXPECT_EQ(to_canonical(g8), B128(0x1b, 0));
  const B128 y16 = to_internal(B128(0x100, 0));
  EXPECT_EQ(to_canonical(y16 * y16), B128(0x120, 0));
}

// Gives the canonical value of v, an element of the (8 << s)-bit field held in that field's own
// basis. s runs from 0 to 3, and v has to be cut to that width by the caller.
uint64_t subtower_map(int s, uint64_t v) {
  return ref::apply_rows_ref(ref::tables().internal_to_canonical_w[s].data(), 8 << s, v);
}

// A lift has to preserve products: lifting both factors and multiplying in GF(2^128) equals
// multiplying in the small field and lifting once. The second group of checks reaches the same
// element by another route, through the sub-tower's canonical value and then to_internal.
TEST(Subfield, LiftsAreHomomorphismsAndMatchSubTowerMaps) {
  Rng rng(2);
  for (int i = 0; i < 100; ++i) {
    const uint64_t u = rng(), v = rng();
    // The narrower operands are the low bits of the same two draws.
    const uint8_t u8 = u, v8 = v;
    const uint16_t u16 = u, v16 = v;
    const uint32_t u32 = u, v32 = v;
    EXPECT_EQ(lift_b8(u8) * lift_b8(v8), lift_b8(ref::mul_b8_ref(u8, v8)));
    EXPECT_EQ(lift_b16(u16) * lift_b16(v16), lift_b16(ref::mul_b16_ref(u16, v16)));
    EXPECT_EQ(lift_b32(u32) * lift_b32(v32), lift_b32(ref::mul_b32_ref(u32, v32)));
    EXPECT_EQ(lift_b64(u) * lift_b64(v), lift_b64(ref::mul_b64_ref(u, v)));
    EXPECT_EQ(lift_b64(u) + lift_b64(v), lift_b64(u ^ v));
    EXPECT_EQ(lift_b8(u8), to_internal(B128(subtower_map(0, u8), 0)));
    EXPECT_EQ(lift_b16(u16), to_internal(B128(subtower_map(1, u16), 0)));
    EXPECT_EQ(lift_b32(u32), to_internal(B128(subtower_map(2, u32), 0)));
    EXPECT_EQ(lift_b64(u), to_internal(B128(subtower_map(3, u), 0)));
  }
  EXPECT_EQ(lift_bit(0), B128::zero());
  EXPECT_EQ(lift_bit(1), B128::one());
}

// Bytes in the B8 basis and canonical bytes name different elements although both use the same
// reduction polynomial. The element written 0x02 in B8 has the canonical form 0x1b, which is the
// 8th power of the canonical 0x02. Passing a B8 byte where a canonical one is expected therefore
// gives a wrong value, not a failure.
TEST(Subfield, B8RootIsNotTheCanonicalGenerator) {
  EXPECT_EQ(lift_b8(0x02), SUBFIELD_EMBED_B8[1]);
  EXPECT_EQ(to_canonical(lift_b8(0x02)), B128(0x1b, 0));
  B128 p = lift_b8(0x02);
  // The 8th power of the B8 root has to be 0x1b in the B8 basis too, which shows that this root
  // satisfies x^8 = x^4 + x^3 + x + 1.
  for (int i = 0; i < 3; ++i) p = square(p);
  EXPECT_EQ(p, lift_b8(0x1b));
  // 0x8d is 0x02^-1 in the B8 basis; its canonical form is the AES inverse of 0x1b.
  ASSERT_EQ(mul_b8(0x02, 0x8d), 1);
  EXPECT_EQ(to_canonical(lift_b8(0x8d)), inv_canonical(B128(0x1b, 0)));
  // The loop starts at 2 because 0 and 1 are the same in both bases. No other byte is: the change
  // of basis acts as x -> x^8, and x^7 = 1 has the single solution 1 in GF(2^8), since 7 and 255
  // share no factor.
  for (int v = 2; v < 256; ++v) EXPECT_NE(to_canonical(lift_b8(v)).lo, uint64_t(v)) << v;
}

// The generator lives outside the lambda and is not reset, so each path sees other operands. Paths
// are compared with the reference and not with one another.
TEST(Subfield, ProductsMatchReference) {
  Rng rng(3);
  ref::for_each_clmul_path([&](IsaPath) {
    for (int i = 0; i < 200; ++i) {
      const uint64_t u = rng(), v = rng();
      EXPECT_EQ(mul_b8(u, v), ref::mul_b8_ref(u, v));
      EXPECT_EQ(mul_b16(u, v), ref::mul_b16_ref(u, v));
      EXPECT_EQ(mul_b32(u, v), ref::mul_b32_ref(u, v));
      EXPECT_EQ(mul_b64(u, v), ref::mul_b64_ref(u, v));
    }
  });
}

// Builds the canonical value one bit at a time at each width and compares it with the whole-word
// map.
TEST(BasisMaps, CanonicalBitReproducesSubTowerMaps) {
  Rng rng(4);
  for (int i = 0; i < 50; ++i) {
    const uint64_t v = rng();
    uint64_t got[4] = {};
    for (unsigned k = 0; k < 8; ++k) got[0] |= uint64_t{canonical_bit(uint8_t(v), k)} << k;
    for (unsigned k = 0; k < 16; ++k) got[1] |= uint64_t{canonical_bit(uint16_t(v), k)} << k;
    for (unsigned k = 0; k < 32; ++k) got[2] |= uint64_t{canonical_bit(uint32_t(v), k)} << k;
    for (unsigned k = 0; k < 64; ++k) got[3] |= uint64_t{canonical_bit(uint64_t(v), k)} << k;
    for (int s = 0; s < 4; ++s) {
      // Width 64 needs its own case because shifting a 64-bit one by 64 is undefined. For s = 0
      // the mask is (1 << 8) - 1 = 0xff.
      const uint64_t narrowed = s == 3 ? v : v & ((uint64_t{1} << (8 << s)) - 1);
      EXPECT_EQ(got[s], subtower_map(s, narrowed)) << "width " << (8 << s);
    }
  }
  // The bit index has to be below the width of the argument's type, so 8 is already out of range
  // for a byte.
  EXPECT_THROW(canonical_bit(uint8_t{1}, 8), Abort);
  EXPECT_THROW(canonical_bit(uint64_t{1}, 64), Abort);
}

// Covers empty input, a short vector and then long ones. The sizes are asserted before the element
// loops because those index both results.
TEST(BasisMaps, VectorForms) {
  EXPECT_TRUE(to_canonical_vec({}).empty());
  EXPECT_TRUE(to_internal_plus_one_x4({}).empty());
  Rng rng(5);
  std::vector<B128> values = {B128::zero()};
  for (int i = 0; i < 5; ++i) values.push_back(rng.b128());
  const std::vector<B128> canon = to_canonical_vec(values);
  const std::vector<B128x4> rows = to_internal_plus_one_x4(values);
  ASSERT_EQ(canon.size(), values.size());
  ASSERT_EQ(rows.size(), values.size());
  // The first value is zero, so to_internal(0) + 1 leaves plain one in each of the four lanes.
  EXPECT_EQ(rows[0], B128x4::broadcast(B128::one()));
  for (size_t j = 0; j < values.size(); ++j) {
    EXPECT_EQ(canon[j], to_canonical(values[j]));
    EXPECT_EQ(rows[j], B128x4::broadcast(to_internal(values[j]) + B128::one()));
  }
  // Long vectors are converted in batches on the pool: one at a time on every pool size,
  // across partial chunks.
  const std::vector<B128> many = rng.b128s(9000);
  // A failed ASSERT inside the lambda returns from the lambda only, so the remaining pool sizes
  // still run.
  test_support::for_each_pool_size([&](size_t) {
    for (const size_t n : {size_t{4095}, size_t{4097}, size_t{9000}}) {
      const std::vector<B128> got = to_canonical_vec(std::span(many).first(n));
      ASSERT_EQ(got.size(), n);
      for (size_t j = 0; j < n; ++j) ASSERT_EQ(got[j], to_canonical(many[j])) << n << " " << j;
    }
  });
}

// The batch form against the table's definition (x^j maps to row j) and against one
// conversion at a time, across block boundaries and partial blocks; the output past the
// input is left alone.
TEST(BasisMaps, Transpose64MovesEveryBit) {
  Rng rng(1);
  uint64_t w[64], before[64];
  for (uint64_t& x : w) x = rng.next();
  // transpose64 works in place, so the input has to be saved before the call.
  std::copy(std::begin(w), std::end(w), before);
  transpose64(w);
  // Bit i of word j has to be what bit j of word i was, for all 4096 positions.
  for (unsigned i = 0; i < 64; ++i)
    for (unsigned j = 0; j < 64; ++j)
      ASSERT_EQ((w[j] >> i) & 1, (before[i] >> j) & 1) << i << " " << j;
  // Transposing twice restores the input.
  transpose64(w);
  EXPECT_TRUE(std::equal(std::begin(w), std::end(w), before));
}

TEST(BasisMaps, BatchConversionMatchesOneAtATime) {
  test_support::for_each_isa_path(canonical_batch_dispatch, [&](IsaPath) {
    std::vector<B128> units;
    // Unit j has only bit j set, in lo for j below 64 and in hi from there on. Its image is row j
    // of the table, so these 128 inputs fix the whole linear map.
    for (unsigned j = 0; j < 128; ++j)
      units.push_back(j < 64 ? B128(uint64_t{1} << j, 0) : B128(0, uint64_t{1} << (j - 64)));
    std::vector<B128> mapped(128);
    to_canonical_batch(units, mapped);
    for (unsigned j = 0; j < 128; ++j) EXPECT_EQ(mapped[j], INTERNAL_TO_CANONICAL[j]) << j;

    Rng rng(17);
    const B128 sentinel(0x5a5a, 0xa5a5);
    // The sizes sit just below, at and just above 32 and 128, and 300 leaves a partial block after
    // two runs of 128. Size 0 checks that nothing is written.
    for (const size_t n : {0, 1, 5, 31, 32, 33, 127, 128, 129, 300}) {
      SCOPED_TRACE(n);
      std::vector<B128> values;
      // Puts a one at indices 3, 10, 17 and so on, so blocks mix a very sparse value with random
      // ones.
      for (size_t i = 0; i < n; ++i) values.push_back(i % 7 == 3 ? B128::one() : rng.b128());
      // The output is one element longer than the input, and out[n] has to keep the sentinel after
      // the call.
      std::vector<B128> out(n + 1, sentinel);
      to_canonical_batch(values, out);
      for (size_t i = 0; i < n; ++i) EXPECT_EQ(out[i], to_canonical(values[i])) << i;
      EXPECT_EQ(out[n], sentinel);
    }
  });
}

}  // namespace
}  // namespace zintra
