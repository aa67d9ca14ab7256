// The SHA-256 chiplet: one block of 64 / R rows per compression, R rounds per row. Each row
// holds the working state before its rounds, the 16-word schedule window, the state after
// round 63 (constant over the block), and per round the new a, e and schedule word, Ch, Maj,
// the carry words of its ten additions and its round constant, all as B32 words read bit by
// bit. The first row of a block offers (state_in, message, state_out) on "sha256_rounds"; the
// feed-forward of the input state is left to the requester.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "chiplets/circuit.h"
#include "core/result.h"
#include "field/column_type.h"
#include "statement/col_range.h"
#include "statement/column_layout_builder.h"
#include "statement/program.h"
#include "statement/service.h"

namespace zintra {

inline constexpr std::string_view SHA256_BUS_ID = "sha256_rounds";

// "sha256_rounds": 8 input state words, 16 message words, 8 output words, then the rank clock.
Service sha256_rounds_schema();

// The physical columns for one rounds_per_row R: 32 + 16R B32 words, then 3 Bit selectors.
struct Sha256Layout {
  std::vector<ColumnType> column_types;
  uint64_t rounds_per_row = 0;
  // Physical column of each group's first column.
  uint64_t state_in = 0;
  uint64_t message = 0;
  uint64_t state_out = 0;
  uint64_t new_a = 0;
  uint64_t new_e = 0;
  uint64_t new_w = 0;
  uint64_t ch = 0;
  uint64_t maj = 0;
  uint64_t carries = 0;  // word 10j + n: addition n of round j
  uint64_t round_constants = 0;
  uint64_t block_first = 0;
  uint64_t block_not_last = 0;
  uint64_t block_last = 0;

  // R must divide 64 and be at most 16.
  static Result<Sha256Layout> compute(uint64_t rounds_per_row);
};

// Virtual column groups of one built definition.
struct Sha256Values {
  ColRange state_in, message, state_out, new_a, new_e, new_w, round_constants;
};
struct Sha256Bits {
  Packed state_in, message, new_a, new_e, new_w, ch, maj, carries, round_constants;
};

// The virtual columns of one definition: its groups and its three selectors.
struct Sha256Columns {
  Sha256Values values;
  Sha256Bits bits;
  uint64_t block_first = 0;
  uint64_t block_not_last = 0;
  uint64_t block_last = 0;
};

// Declares the definition's columns on `lb`, in the definition's order.
Sha256Columns declare_sha256_columns(ColumnLayoutBuilder& lb, const Sha256Layout& layout);

struct Sha256Chiplet {
  ChipletDef def;
  Sha256Layout layout;
  Sha256Values values;
  Sha256Bits bits;
  uint64_t block_first = 0;  // virtual columns of the selectors
  uint64_t block_not_last = 0;
  uint64_t block_last = 0;
  uint64_t num_rows = 0;
  uint64_t num_blocks = 1;

  // num_rows a power of two of at least 64 / R rows; the fixed columns cover one block.
  static Result<Sha256Chiplet> build(uint64_t num_rows, uint64_t rounds_per_row);
};

// Bit i: x[i + r] + x[i + s] + x[i + t] (indices mod 32) while i + t < 32, then the shifted-out
// third term dropped. No constraint.
std::vector<Expr> sigma_word(std::span<const Expr> x, uint64_t r, uint64_t s, uint64_t t,
                             Circuit& circuit);
std::vector<Expr> small_sigma0(std::span<const Expr> w, Circuit& circuit);
std::vector<Expr> small_sigma1(std::span<const Expr> w, Circuit& circuit);
// Rotations only, always three terms per bit.
std::vector<Expr> big_sigma0(std::span<const Expr> a, Circuit& circuit);
std::vector<Expr> big_sigma1(std::span<const Expr> e, Circuit& circuit);

// x + y (+ carry_in) mod 2^32 with carry bit i of the word k the carry out of bit i: 32
// unlabelled constraints k[i] = carry out, in bit order. Returns the sum bits.
std::vector<Expr> add_word32(std::optional<Expr> carry_in, std::span<const Expr> x,
                             std::span<const Expr> y, Circuit& circuit, std::span<const Expr> k);
// a[i] + b[i] for i = 0..31, unlabelled.
void constrain_words_equal(Circuit& circuit, std::span<const Expr> a, std::span<const Expr> b);

// The canonical one-block definition for R, validated, or none.
std::optional<ChipletDef> sha256_chiplet_factory(uint64_t rounds_per_row);

}  // namespace zintra
