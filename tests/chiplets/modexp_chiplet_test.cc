/*
 * Pins down the modular exponentiation chiplet: the field generator it uses and the exact position
 * and type of its columns. The generator tests check primitivity conditions and the table of
 * repeated squares by which integers are turned into powers of g, so that adding exponents becomes
 * multiplying field elements. The layout tests compare one shared chiplet, built once, with
 * literal numbers and with the separately declared column types, so a shifted or retyped column
 * fails here.
 */
#include "chiplets/modexp/modexp_chiplet.h"

#include <gtest/gtest.h>

#include "chiplets/fingerprint.h"
#include "chiplets/modexp/generator.h"
#include "chiplets/registry.h"
#include "field/basis.h"
#include "field/canonical.h"
#include "statement/fixed_column_rules.h"
#include "support/random.h"

namespace zintra {
namespace {

using u128 = unsigned __int128;

const ModexpChiplet& chiplet() {
  static const ModexpChiplet c = std::move(build_modexp_chiplet()).value();
  return c;
}

// Square and multiply from the lowest bit up; exponent 0 gives one. For e = 5 (binary 101) the
// result is x * x^4.
B128 pow_canonical(B128 x, u128 e) {
  B128 acc = B128::one();
  for (; e != 0; e >>= 1, x = mul_canonical(x, x)) {
    if (e & 1) acc = mul_canonical(acc, x);
  }
  return acc;
}

// <x> from the square table: the product of g^(2^i) over the set bits of x.
B128 exp_form(const std::array<B128, 128>& table, u128 x) {
  B128 acc = B128::one();
  for (unsigned i = 0; i < 128; ++i) {
    if ((x >> i) & 1) acc *= table[i];
  }
  return acc;
}

TEST(ModexpGeneratorTest, FirstPrimitiveCandidateAndItsSquares) {
  const B128 g = std::move(find_modexp_generator()).value();
  EXPECT_EQ(g, B128(2, 1));
  // The nonzero elements of the field form a group of order 2^128 - 1, which is divisible by 3.
  // Candidates 0 and 1 already reach one at a third of that order, so neither is primitive, and
  // candidate 2 is the first one left.
  const u128 order = ~u128{0};
  for (uint64_t k : {0, 1}) EXPECT_EQ(pow_canonical(B128(k, 1), order / 3), B128::one()) << k;
  EXPECT_EQ(pow_canonical(g, order), B128::one());

  const std::array<B128, 128> t = modexp_square_table(g);
  EXPECT_EQ(t[0], to_internal(g));
  // Squaring 64 times sends g to g + 1. Squaring is additive in characteristic 2, so the same
  // relation holds for each later pair of entries.
  for (unsigned i = 0; i < 64; ++i) EXPECT_EQ(t[i + 64], t[i] + B128::one()) << i;
  // One more squaring after the last entry gives g^(2^128), which is g again.
  EXPECT_EQ(t[127] * t[127], t[0]);

  test_support::Rng rng(25);
  // Both exponents stay below 2^100, so x + y cannot overflow 128 bits and the product rule is
  // tested on the true sum.
  const u128 mask = (u128{1} << 100) - 1;
  for (int trial = 0; trial < 8; ++trial) {
    const u128 x = ((u128{rng.next()} << 64) | rng.next()) & mask;
    const u128 y = ((u128{rng.next()} << 64) | rng.next()) & mask;
    EXPECT_EQ(exp_form(t, x) * exp_form(t, y), exp_form(t, x + y));
  }
  EXPECT_EQ(to_canonical(exp_form(t, 12345)), pow_canonical(g, 12345));
}

TEST(ModexpLayoutTest, EveryColumnGroup) {
  ModexpLayout want;
  // The groups follow each other without gaps: eight chains of 34 from 8057 end just before 8329,
  // and eight shifts of 16 from there end just before 8457, where the limb pair chains start.
  for (uint64_t w = 0; w < 8; ++w) {
    want.carry_chains[w] = {8057 + 34 * w, 34};
    want.carry_shifts[w] = {8329 + 16 * w, 16};
  }
  for (uint64_t i = 0; i < 4; ++i) want.product_limb_chains[i] = {7993 + 16 * i, 16};
  want.numbers = {ColRange{128, 64}, {192, 64}, {5378, 64}, {5442, 64}, {4352, 64}, {4416, 64}};
  want.digit_chains = {ColRange{5551, 32}, {5583, 32}};
  want.digit_squares = {ColRange{5615, 31}, {5646, 31}};
  want.partial_products = {ColRange{5677, 1024}, {6701, 1024}};
  want.low_windows = {ColRange{7725, 64}, {7789, 64}};
  want.high_windows = {ColRange{7853, 64}, {7917, 64}};
  for (uint64_t i = 0; i < 6; ++i) want.limb_pair_chains[i] = {8457 + 16 * i, 16};
  want.digit_bits = {ColRange{0, 64}, {64, 64}};
  want.limb_pair_words = {5506, 6};
  want.carry_top_bits = {5312, 64};
  want.phase = {5519, 32};
  for (uint64_t p = 0; p < 6; ++p) want.carries[p] = {7981 + 2 * p, 7982 + 2 * p};
  want.digit_word = 5376;
  // First virtual column, virtual count, first physical column, word count and bits per word: 64
  // words of 32 bits make the 2048 bit columns.
  want.multiplier_packed = {256, 2048, 130, 64, 32};
  want.modulus_packed = {2304, 2048, 194, 64, 32};
  want.limb_pairs_packed = {4480, 192, 386, 6, 32};
  want.product_limbs_packed = {4672, 128, 392, 4, 32};
  want.carry_words_packed = {4800, 512, 396, 8, 64};
  want.flags = {5512, 5513, 5514, 5515, 5516, 5517, 5518};
  EXPECT_TRUE(chiplet().layout == want);
  // 8457 + 16 * 5 + 15 = 8552, the last of the 8553 virtual columns.
  EXPECT_EQ(chiplet().layout.limb_pair_chains[5].at(15), 8552u);

  const ChipletDef& d = chiplet().def;
  EXPECT_EQ(d.column_layout.size(), 3446u);
  EXPECT_EQ(d.num_columns, 8553u);
  ASSERT_TRUE(d.virtual_expander);
  const VirtualExpander& e = *d.virtual_expander;
  // A Bit column takes a whole byte: 11 * 8 + 394 * 4 + 39 + 3002 * 16 = 49735.
  EXPECT_EQ(e.row_bytes, 49735u);
  EXPECT_EQ(e.virtual_count, 8553u);
  using K = ExpansionKind;
  using T = ColumnType;
  struct Entry {
    K kind;
    T storage;
    uint64_t count, first;
    bool reused;
  };
  // Reused entries read physical columns that an earlier entry has already expanded, so a word is
  // available both as bits and whole. Without them the counts add up to the 3446 physical columns.
  const Entry entries[] = {
      {K::ExpandBits, T::B64, 2, 0, false},      {K::PassThrough, T::B32, 128, 2, false},
      {K::ExpandBits, T::B32, 64, 130, false},   {K::ExpandBits, T::B32, 64, 194, false},
      {K::PassThrough, T::B32, 128, 258, false}, {K::ExpandBits, T::B32, 6, 386, false},
      {K::ExpandBits, T::B32, 4, 392, false},    {K::ExpandBits, T::B64, 8, 396, false},
      {K::ExpandBits, T::B64, 1, 404, false},    {K::PassThrough, T::B64, 2, 0, true},
      {K::PassThrough, T::B32, 64, 130, true},   {K::PassThrough, T::B32, 64, 194, true},
      {K::PassThrough, T::B32, 6, 386, true},    {K::ControlBits, T::Bit, 39, 405, false},
      {K::PassThrough, T::B128, 3002, 444, false}};
  ASSERT_EQ(e.entries.size(), std::size(entries));
  for (size_t i = 0; i < std::size(entries); ++i) {
    const ExpansionEntry& got = e.entries[i];
    EXPECT_EQ(got.kind, entries[i].kind) << i;
    EXPECT_EQ(got.storage, entries[i].storage) << i;
    EXPECT_EQ(got.count, entries[i].count) << i;
    EXPECT_EQ(got.phy_col_start, entries[i].first) << i;
    EXPECT_EQ(got.reused, entries[i].reused) << i;
  }
  // Virtual type runs.
  const std::pair<T, uint64_t> runs[] = {{T::Bit, 128}, {T::B32, 128},  {T::Bit, 4096},
                                         {T::B32, 128}, {T::Bit, 896},  {T::B64, 2},
                                         {T::B32, 134}, {T::Bit, 39},   {T::B128, 3002}};
  // Neighbouring entries of equal type merge into one run; the 896 bits, for example, are 192 +
  // 128 + 512 + 64.
  uint64_t col = 0;
  for (const auto& [type, n] : runs) {
    for (uint64_t i = 0; i < n; ++i, ++col) ASSERT_EQ(d.virtual_column_layout.at(col), type) << col;
  }
  EXPECT_EQ(col, d.virtual_column_layout.size());
}

TEST(ModexpLayoutTest, DeclaredColumnTypes) {
  const ModexpColumnTypes t = modexp_column_types();
  ASSERT_EQ(t.types.size(), 3446u);
  ASSERT_EQ(t.group_starts.size(), 68u);
  const std::vector<uint64_t> head = {0, 1, 2, 66, 130};
  EXPECT_EQ(std::vector<uint64_t>(t.group_starts.begin(), t.group_starts.begin() + 5), head);
  EXPECT_EQ(t.group_starts[66], 3414u);
  EXPECT_EQ(t.group_starts[67], 3430u);
  EXPECT_EQ(t.group_starts[19], 412u);  // phase
  EXPECT_EQ(t.group_starts[24], 570u);  // partial products side 0
  // Type runs: 2 B64, 394 B32, 9 B64, 39 Bit, 3,002 B128.
  const std::pair<ColumnType, uint64_t> runs[] = {{ColumnType::B64, 2},
                                                  {ColumnType::B32, 394},
                                                  {ColumnType::B64, 9},
                                                  {ColumnType::Bit, 39},
                                                  {ColumnType::B128, 3002}};
  uint64_t col = 0;
  for (const auto& [type, n] : runs) {
    for (uint64_t i = 0; i < n; ++i, ++col) ASSERT_EQ(t.types[col], type) << col;
  }
  EXPECT_EQ(chiplet().def.column_layout, t.types);
  EXPECT_TRUE(check_modexp_declaration(chiplet().def, t).ok());

  // The first column, the first Bit column (2 + 394 + 9 = 405) and the last column. Each gets a
  // type it does not have, so a single difference must be reported.
  for (uint64_t at : {uint64_t{0}, uint64_t{405}, uint64_t{3445}}) {
    ModexpColumnTypes changed = t;
    changed.types[at] = changed.types[at] == ColumnType::B128 ? ColumnType::B64 : ColumnType::B128;
    const Status s = check_modexp_declaration(chiplet().def, changed);
    ASSERT_FALSE(s.ok());
    EXPECT_TRUE(s.error().is_protocol("modexp_chiplet",
                                      "physical layout diverged from the circuit declaration"));
  }
  ModexpColumnTypes shorter = t;
  shorter.types.pop_back();
  EXPECT_FALSE(check_modexp_declaration(chiplet().def, shorter).ok());
}

}  // namespace
}  // namespace zintra
