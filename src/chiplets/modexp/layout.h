// The column map of the modexp chiplet. Its 1,024 rows are 32 blocks of 32 rows; block j
// computes r_j = a_j b_j mod n on 2048-bit numbers held as 64 limbs of 32 bits, block 0 from
// a = b = base, each next block from a = b = r (b = base after block 15), so r_16 =
// base^65537 mod n, offered on row 543. The row of phase k handles digit k (limbs 2k, 2k + 1)
// of a and of the quotient, product positions 2k, 2k + 1 of its block and 64 + 2k, 65 + 2k of
// the previous block (block 31 before block 0). Side 0 is the product a b, side 1 the
// reduction q n + r. All fields are virtual column ids.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "field/column_type.h"
#include "statement/col_range.h"
#include "statement/column_layout_builder.h"

namespace zintra {

inline constexpr uint64_t MODEXP_ROWS = 1024;
inline constexpr uint64_t MODEXP_BLOCK_ROWS = 32;
inline constexpr uint64_t MODEXP_LIMBS = 64;
inline constexpr uint64_t MODEXP_BUS_ROW = 543;
inline constexpr uint64_t MODEXP_PHYSICAL_COLUMNS = 3446;
inline constexpr uint64_t MODEXP_VIRTUAL_COLUMNS = 8553;
inline constexpr uint64_t MODEXP_CONSTRAINTS = 3684;

// Indices into ModexpLayout::numbers.
enum ModexpNumber : unsigned { BASE = 0, MULTIPLICAND = 1, MULTIPLIER = 2, MODULUS = 3, RESULT = 4, SLACK = 5 };
// Indices into ModexpLayout::carries: the roles of the six carry pairs.
enum ModexpCarry : unsigned {
  CARRY_IN_LOW = 0,
  CARRY_IN_HIGH = 1,
  CARRY_LOW_EVEN = 2,
  CARRY_LOW_ODD = 3,
  CARRY_HIGH_EVEN = 4,
  CARRY_HIGH_ODD = 5,
};
// Indices into ModexpLayout::flags.
enum ModexpFlag : unsigned {
  BORROW_IN = 0,
  BORROW_MID = 1,
  FIRST_ROW = 2,
  BLOCK_LAST = 3,
  CHAIN_LAST = 4,
  SQUARE_LAST = 5,
  BUS_ROW = 6,
};

struct ModexpLayout {
  std::array<ColRange, 8> carry_chains;
  std::array<ColRange, 8> carry_shifts;
  std::array<ColRange, 4> product_limb_chains;
  std::array<ColRange, 6> numbers;  // ModexpNumber order, all as B32 words
  std::array<ColRange, 2> digit_chains;
  std::array<ColRange, 2> digit_squares;
  std::array<ColRange, 2> partial_products;
  std::array<ColRange, 2> low_windows;
  std::array<ColRange, 2> high_windows;
  std::array<ColRange, 6> limb_pair_chains;
  std::array<ColRange, 2> digit_bits;  // the multiplicand digit (side 0), the quotient digit
  ColRange limb_pair_words;            // r, r, d, d, n, n at limbs 2k, 2k + 1
  ColRange carry_top_bits;             // bits 64..69 of carry w at 6w.., bits 48..63 zero
  ColRange phase;
  std::array<std::array<uint64_t, 2>, 6> carries;  // [role][side]
  uint64_t digit_word = 0;                         // the two digits as B64, word 1 next
  Packed multiplier_packed;
  Packed modulus_packed;
  Packed limb_pairs_packed;
  Packed product_limbs_packed;
  Packed carry_words_packed;
  std::array<uint64_t, 7> flags;  // ModexpFlag order

  bool operator==(const ModexpLayout&) const = default;
};

// The declared physical layout: one type per committed column and the first column of each of
// the 68 declared groups.
struct ModexpColumnTypes {
  std::vector<ColumnType> types;
  std::vector<uint64_t> group_starts;
};

ModexpColumnTypes modexp_column_types();

// Pushes the chiplet's column groups in order and records where they landed.
ModexpLayout push_modexp_layout(ColumnLayoutBuilder& builder);

}  // namespace zintra
