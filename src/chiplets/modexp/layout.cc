/*
 * States the chiplet's column order twice: as a flat list of physical types, and as builder pushes
 * that record the ids the constraints use. The two must agree in order, type and width, since
 * check_modexp_declaration compares the declared types with those of the finished definition. A
 * group added or moved in one function therefore needs the same change in the other.
 */
#include "chiplets/modexp/layout.h"

namespace zintra {
namespace {

void append(ModexpColumnTypes& out, ColumnType type, uint64_t count) {
  // Taken before the insert, so it is the index of the group's first column: the starts run 0, 1,
  // 2, 66, 130 and so on.
  out.group_starts.push_back(out.types.size());
  out.types.insert(out.types.end(), count, type);
}

}  // namespace

ModexpColumnTypes modexp_column_types() {
  ModexpColumnTypes t;
  append(t, ColumnType::B64, 1);  // digit words
  append(t, ColumnType::B64, 1);
  for (int g = 0; g < 6; ++g) append(t, ColumnType::B32, 64);  // base .. slack
  append(t, ColumnType::B32, 6);                                // limb-pair words
  append(t, ColumnType::B32, 4);                                // product limbs
  append(t, ColumnType::B64, 8);                                // carry words
  append(t, ColumnType::B64, 1);                                // carry tops
  for (int f = 0; f < 7; ++f) append(t, ColumnType::Bit, 1);    // flags
  append(t, ColumnType::Bit, 32);                               // phase
  // Each width comes once per side, side 0 first; 64 comes four times because the low windows of
  // both sides precede the high windows.
  for (uint64_t n : {32, 32, 31, 31, 1024, 1024, 64, 64, 64, 64}) append(t, ColumnType::B128, n);
  for (int c = 0; c < 12; ++c) append(t, ColumnType::B128, 1);  // carries
  for (int i = 0; i < 4; ++i) append(t, ColumnType::B128, 16);  // product limb chains
  for (int w = 0; w < 8; ++w) append(t, ColumnType::B128, 34);  // carry chains
  for (int w = 0; w < 8; ++w) append(t, ColumnType::B128, 16);  // carry shifts
  for (int i = 0; i < 6; ++i) append(t, ColumnType::B128, 16);  // limb-pair chains
  return t;
}

ModexpLayout push_modexp_layout(ColumnLayoutBuilder& b) {
  ModexpLayout l;
  const Packed digits = b.push_packed(2, ColumnType::B64);
  l.numbers[BASE] = b.push_columns(64, ColumnType::B32);
  l.numbers[MULTIPLICAND] = b.push_columns(64, ColumnType::B32);
  l.multiplier_packed = b.push_packed(64, ColumnType::B32);
  l.modulus_packed = b.push_packed(64, ColumnType::B32);
  l.numbers[RESULT] = b.push_columns(64, ColumnType::B32);
  l.numbers[SLACK] = b.push_columns(64, ColumnType::B32);
  l.limb_pairs_packed = b.push_packed(6, ColumnType::B32);
  l.product_limbs_packed = b.push_packed(4, ColumnType::B32);
  l.carry_words_packed = b.push_packed(8, ColumnType::B64);
  const Packed carry_tops = b.push_packed(1, ColumnType::B64);
  // reuse gives words that are already packed virtual ids of their own without adding physical
  // columns. Its 2 + 64 + 64 + 6 = 136 ids, the 5,120 packed bits and the 3,297 plain columns add
  // up to MODEXP_VIRTUAL_COLUMNS, 8,553.
  l.digit_word = b.reuse(digits.word_start, 2).at(0);
  l.numbers[MULTIPLIER] = b.reuse(l.multiplier_packed.word_start, 64);
  l.numbers[MODULUS] = b.reuse(l.modulus_packed.word_start, 64);
  l.limb_pair_words = b.reuse(l.limb_pairs_packed.word_start, 6);
  for (uint64_t& flag : l.flags) flag = b.push_columns(1, ColumnType::Bit).at(0);
  l.phase = b.push_columns(32, ColumnType::Bit);
  const auto b128 = [&](uint64_t n) { return b.push_columns(n, ColumnType::B128); };
  for (ColRange& r : l.digit_chains) r = b128(32);
  for (ColRange& r : l.digit_squares) r = b128(31);
  for (ColRange& r : l.partial_products) r = b128(1024);
  for (ColRange& r : l.low_windows) r = b128(64);
  for (ColRange& r : l.high_windows) r = b128(64);
  // Role is the outer index and side the inner one, so both sides of a role are pushed before the
  // next role.
  for (auto& pair : l.carries)
    for (uint64_t& col : pair) col = b128(1).at(0);
  for (ColRange& r : l.product_limb_chains) r = b128(16);
  for (ColRange& r : l.carry_chains) r = b128(34);
  for (ColRange& r : l.carry_shifts) r = b128(16);
  for (ColRange& r : l.limb_pair_chains) r = b128(16);
  l.digit_bits = {digits.bits(0), digits.bits(1)};
  l.carry_top_bits = carry_tops.bits(0);
  return l;
}

}  // namespace zintra
