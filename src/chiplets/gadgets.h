// Circuit gadgets: the bit-level building blocks of the built-in chiplets' integer arithmetic.
// A bit vector x[0..n) stands for the integer sum x[i] 2^i, least significant bit first; in
// the field, x + y of bits is their exclusive or and x y their conjunction. Each gadget checks
// the lengths of its operand and scratch lists (an abort naming the gadget: they guard the
// builders' own layouts, no bundle input reaches them), then pushes its nodes and registers
// its constraints in a fixed order. Unlabelled constraints carry no label; bit constraints
// carry "boolean".
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "chiplets/circuit.h"
#include "field/b128.h"

namespace zintra {

// Scratch columns of mod_add, n the operand width.
struct ModAddScratch {
  std::vector<Expr> sum_bits;       // n
  std::vector<Expr> sum_carries;    // n + 1
  std::vector<Expr> check_bits;     // n
  std::vector<Expr> check_carries;  // n + 1
  Expr wrap;
  std::vector<Expr> range_bits;     // n
  std::vector<Expr> range_borrows;  // n + 1
};

struct SchoolbookMulLayout {
  std::vector<uint64_t> sum_widths;
  std::vector<uint64_t> carry_widths;
  uint64_t operand_width = 0;
  uint64_t result_width = 0;
  uint64_t total_columns = 0;
};

struct MulConstPartialWidths {
  std::vector<uint64_t> result_widths;
  std::vector<uint64_t> carry_widths;
  uint64_t result_width = 0;
};

struct MulConstLayout {
  std::vector<uint64_t> result_widths;
  std::vector<uint64_t> carry_widths;
  uint64_t result_width = 0;
  uint64_t result_width_again = 0;
  uint64_t result_width_plus_one = 0;
  uint64_t operand_width = 0;
  uint64_t operand_width_plus_one = 0;
  uint64_t total_columns = 0;
};

// x x + x = 0: x is 0 or 1.
void boolean_constraint(Circuit& c, Expr x);
// value = sum bits[i] e_i, at most 64 bits.
void bit_packing(Circuit& c, Expr value, std::span<const Expr> bits);
// sum bits[i] e_(i mod 128), no constraint; Const(0) for no bits.
Expr pack_bits(Circuit& c, std::span<const Expr> bits);
// value < bound, through result = (bound - 1) - value with a borrow chain and no borrow out.
// Constraints: 2 + 4n.
void range_check(Circuit& c, std::span<const Expr> value_bits, std::span<const Expr> result_bits,
                 std::span<const Expr> borrow_bits, uint32_t bound);
// result + 2^n carry_bits[n] = a + b, no carry in; the carry out is left to the caller.
// Constraints: 1 + 4n.
void add_carry_chain(Circuit& c, std::span<const Expr> a_bits, std::span<const Expr> b_bits,
                     std::span<const Expr> result_bits, std::span<const Expr> carry_bits);
// result = (a + b) mod m for a, b < m: a + b = result + wrap m and result < m.
// Constraints: 13n + 6.
void mod_add(Circuit& c, std::span<const Expr> a_bits, std::span<const Expr> b_bits,
             std::span<const Expr> result_bits, const ModAddScratch& scratch, uint32_t modulus);
// columns[j] = columns[j - 1] P_2j^bits[2j] P_(2j+1)^bits[2j+1], starting from one; powers
// canonical. Constraints: one per column.
void exp_chain(Circuit& c, std::span<const Expr> bits, std::span<const Expr> columns,
               std::span<const B128> powers);

SchoolbookMulLayout schoolbook_mul_layout(uint64_t a, uint64_t b);
MulConstPartialWidths mul_const_partial_widths(uint64_t a, uint32_t constant);
MulConstLayout mul_const_layout(uint64_t a, uint32_t constant);

}  // namespace zintra
