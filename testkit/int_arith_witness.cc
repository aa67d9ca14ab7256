/*
 * Computes rows of integer operations with their carries and lays them out as trace columns.
 * int_arith_row derives result and carry from the operands, cells turns a row into canonical cell
 * values, and int_arith_witness stores those cells column by column, words and opcode in the
 * internal basis, for columns to list. virtual_value reads the same kind of cells one virtual
 * column at a time.
 */
#include "testkit/int_arith_witness.h"

#include <stdexcept>

#include "field/basis.h"

namespace zintra::test {
namespace {

using u128 = unsigned __int128;

// A shift by 64 would be undefined, hence the separate case.
uint64_t mask_of(uint64_t n) { return n == 64 ? ~uint64_t{0} : (uint64_t{1} << n) - 1; }

// Carry (or borrow) out of bit i is the carry into bit i + 1: bit i + 1 of s ^ a ^ b, s the
// full-width sum (or difference) of a and b.
uint64_t carries_out(u128 s, uint64_t a, uint64_t b, uint64_t n) {
  // For a = 3 and b = 1 the sum is 4 and 4 ^ 3 ^ 1 = 6; shifted down, 3 marks carries out of bits
  // 0 and 1.
  const u128 into = s ^ a ^ b;
  return static_cast<uint64_t>(into >> 1) & mask_of(n);
}

}  // namespace

IntArithRow int_arith_row(uint64_t bit_width, IntArithOp op, uint64_t a, uint64_t b) {
  if (bit_width != 32 && bit_width != 64) throw std::invalid_argument("int_arith_row: width");
  const uint64_t m = mask_of(bit_width);
  IntArithRow row;
  row.active = true;
  row.op = op;
  row.a = a & m;
  row.b = b & m;
  const u128 sum = u128{row.a} + row.b;
  const u128 diff = u128{row.a} - row.b;  // wraps modulo 2^128: borrows run to the top
  switch (op) {
    case IntArithOp::Add:
      row.result = static_cast<uint64_t>(sum) & m;
      row.carry = carries_out(sum, row.a, row.b, bit_width);
      break;
    case IntArithOp::Sub:
      row.result = static_cast<uint64_t>(diff) & m;
      row.carry = carries_out(diff, row.a, row.b, bit_width);
      break;
    case IntArithOp::And:
      row.result = row.a & row.b;
      break;
    case IntArithOp::Xor:
      row.result = row.a ^ row.b;
      break;
    case IntArithOp::Not:
      row.result = ~row.a & m;
      break;
    case IntArithOp::LessThan:
      row.result = row.a < row.b ? 1 : 0;
      // The borrow out of the top bit is the comparison itself: at width 32, 1 < 2 gives carry
      // 0xfffffffe, whose bit 31 is set, and result 1.
      row.carry = carries_out(diff, row.a, row.b, bit_width);
      break;
  }
  return row;
}

// The values are stored as given, neither masked nor checked against each other, and op and active
// keep their defaults.
IntArithRow int_arith_idle_row(uint64_t a, uint64_t b, uint64_t result) {
  IntArithRow row;
  row.a = a;
  row.b = b;
  row.result = result;
  return row;
}

IntArithCells IntArithRow::cells() const {
  IntArithCells c;
  c.words[0] = a;
  c.words[1] = b;
  c.words[2] = result;
  c.words[3] = carry;
  if (active) {
    c.opcode = static_cast<uint64_t>(op);
    c.selector = 1;
    // The operation's numeric value serves both as the opcode and as the index of the flag to set.
    c.flags[static_cast<unsigned>(op)] = 1;
  }
  return c;
}

B128 IntArithCells::virtual_value(const IntArithColumns& c, uint64_t column) const {
  const uint64_t n = c.bit_width;
  // The first 4n columns are the bits of a, b, result and carry, lowest first: at width 32, column
  // 37 is bit 5 of b.
  if (column < 4 * n) return B128((words[column / n] >> (column % n)) & 1, 0);
  if (column < c.opcode_col) return B128(words[column - c.a_word], 0);
  if (column == c.opcode_col) return B128(opcode, 0);
  if (column == c.selector_col) return B128(selector, 0);
  if (column < c.virtual_width) return B128(flags[column - c.op_flags], 0);
  throw std::out_of_range("IntArithCells::virtual_value: column");
}

IntArithWitness int_arith_witness(uint64_t bit_width, std::span<const IntArithRow> rows,
                                  uint64_t num_rows) {
  if ((bit_width != 32 && bit_width != 64) || rows.size() > num_rows) {
    throw std::invalid_argument("int_arith_witness: width or rows");
  }
  IntArithWitness w;
  w.bit_width = bit_width;
  w.num_rows = num_rows;
  for (unsigned k = 0; k < 4; ++k) {
    if (bit_width == 32) w.words32[k].assign(num_rows, 0);
    if (bit_width == 64) w.words64[k].assign(num_rows, 0);
  }
  w.opcode.assign(num_rows, 0);
  w.selector.assign(num_rows, 0);
  for (auto& f : w.flags) f.assign(num_rows, 0);
  // Rows past the given ones keep the zeros assigned above, selector included.
  for (size_t i = 0; i < rows.size(); ++i) {
    const IntArithCells cells = rows[i].cells();
    for (unsigned k = 0; k < 4; ++k) {
      if (bit_width == 32) {
        w.words32[k][i] =
            apply_basis_rows(CANONICAL_TO_INTERNAL_32, static_cast<uint32_t>(cells.words[k]));
      } else {
        w.words64[k][i] = apply_basis_rows(CANONICAL_TO_INTERNAL_64, cells.words[k]);
      }
    }
    w.opcode[i] = apply_basis_rows(CANONICAL_TO_INTERNAL_32, static_cast<uint32_t>(cells.opcode));
    w.selector[i] = cells.selector;
    for (unsigned g = 0; g < 6; ++g) w.flags[g][i] = cells.flags[g];
  }
  return w;
}

// The list is built on pointers into this object's vectors, so the witness must stay alive and its
// vectors unresized while the list is used.
std::vector<ColumnData> IntArithWitness::columns() const {
  std::vector<ColumnData> cols;
  for (unsigned k = 0; k < 4; ++k) {
    cols.push_back(bit_width == 32
                       ? ColumnData::borrowed(ColumnType::B32, words32[k].data(), num_rows)
                       : ColumnData::borrowed(ColumnType::B64, words64[k].data(), num_rows));
  }
  cols.push_back(ColumnData::borrowed(ColumnType::B32, opcode.data(), num_rows));
  cols.push_back(ColumnData::borrowed(ColumnType::Bit, selector.data(), num_rows));
  for (const auto& f : flags)
    cols.push_back(ColumnData::borrowed(ColumnType::Bit, f.data(), num_rows));
  return cols;
}

}  // namespace zintra::test
