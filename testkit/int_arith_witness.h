// Rows of the integer arithmetic chiplet computed from native uint32_t / uint64_t operations,
// the carries and borrows read off a 128-bit reference sum, and the chiplet's physical columns
// for a table of such rows (words stored in their own basis, as the trace holds them).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "chiplets/arith/arith_chiplet.h"
#include "field/b128.h"
#include "multilinear/column_trace.h"

namespace zintra::test {

// The committed cells of one row as canonical integers: the words a, b, result and carry,
// the operation code, the selector and the six flags.
struct IntArithCells {
  uint64_t words[4] = {};
  uint64_t opcode = 0;
  uint8_t selector = 0;
  uint8_t flags[6] = {};

  // The canonical value the row holds in virtual column `column` of the chiplet's layout.
  B128 virtual_value(const IntArithColumns& columns, uint64_t column) const;
};

// One row as canonical integers.
struct IntArithRow {
  bool active = false;
  IntArithOp op = IntArithOp::Add;
  uint64_t a = 0;
  uint64_t b = 0;
  uint64_t result = 0;
  uint64_t carry = 0;  // carry or borrow out of each bit; 0 for the bitwise operations

  IntArithCells cells() const;
};

// The active row of `op` on the low `bit_width` bits of a and b (bit_width 32 or 64).
IntArithRow int_arith_row(uint64_t bit_width, IntArithOp op, uint64_t a, uint64_t b);
// An inactive row: no flag, code 0, carry word 0; a, b and the result are free.
IntArithRow int_arith_idle_row(uint64_t a = 0, uint64_t b = 0, uint64_t result = 0);

struct IntArithWitness {
  uint64_t bit_width = 0;
  uint64_t num_rows = 0;
  std::vector<uint32_t> words32[4];  // a, b, result, carry when bit_width is 32
  std::vector<uint64_t> words64[4];  // the same when bit_width is 64
  std::vector<uint32_t> opcode;
  std::vector<uint8_t> selector;
  std::vector<uint8_t> flags[6];

  // Borrowed views of the 12 physical columns, in layout order.
  std::vector<ColumnData> columns() const;
};

// rows.size() rows, then idle zero rows up to num_rows.
IntArithWitness int_arith_witness(uint64_t bit_width, std::span<const IntArithRow> rows,
                                  uint64_t num_rows);

}  // namespace zintra::test
