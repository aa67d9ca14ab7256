// A witness generator for the NTT chiplet: fills every row of its table from the fixed
// columns of the schedule and the input polynomials, running the row datapath (product mod q,
// modular sum and difference, multiplexers, MAC registers) and every gadget intermediate of
// the bit area. Also the honest scratch of the multiplication gadgets and a balance check of
// the "coef" bus over the chiplet's four endpoints.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "chiplets/gadgets.h"
#include "chiplets/ntt/ntt_chiplet.h"
#include "field/b128.h"
#include "statement/fixed_column.h"
#include "testkit/ntt_poly.h"

namespace zintra::test {

using BitVec = std::vector<uint8_t>;

// result + 2^n carries[n] = x + y.
struct ChainBits {
  BitVec result;
  BitVec carries;  // n + 1, carries[0] = 0
};
ChainBits carry_chain_bits(const BitVec& x, const BitVec& y);
BitVec bits_of(uint64_t v, uint64_t n);
// result = (bound - 1) - v and its borrows (n + 1).
ChainBits range_check_bits(const BitVec& v, uint32_t bound);

struct MulScratch {
  BitVec pp0;                  // schoolbook only
  std::vector<BitVec> sums;
  std::vector<BitVec> carries;
  BitVec product;
};
// The columns schoolbook_mul reads for a x b (equal widths), laid out as `layout`.
MulScratch schoolbook_scratch(const BitVec& a, const BitVec& b, const SchoolbookMulLayout& layout);
// The columns mul_const reads for x * constant, laid out as `layout`.
MulScratch mul_const_scratch(const BitVec& x, uint32_t constant, const MulConstLayout& layout);

// The value pinned by a fixed-column shape on a row (Sparse and Segments shapes).
B128 fixed_value(const FixedShape& shape, uint64_t row);

// A filled NTT table: per row the physical columns as integers (bit words, then the
// pass-through columns in order).
struct NttTrace {
  uint64_t bit_words = 0;
  uint64_t physical = 0;
  uint64_t rows = 0;
  std::vector<uint32_t> cells;  // rows x physical

  uint32_t& at(uint64_t row, uint64_t phys) { return cells[row * physical + phys]; }
  uint32_t at(uint64_t row, uint64_t phys) const { return cells[row * physical + phys]; }
  // Virtual column `col` of a row, in canonical form; the row after the last wraps to 0.
  B128 value(uint64_t row, uint64_t col) const;
  void flip(uint64_t row, uint64_t col);  // one bit of a bit column, bit 0 of a value column
  void set_value(uint64_t row, uint64_t col, uint32_t v);
};

// Fills the table of `chip` with num_rows rows. `inputs` gives the polynomials no step writes;
// every polynomial written goes to `outputs` when given.
NttTrace ntt_witness(const NttChiplet& chip, const std::map<uint16_t, Poly>& inputs,
                     std::map<uint16_t, Poly>* outputs = nullptr);

// Row r from its fixed cells, its registers and the two values it reads: every value and
// bit column, and the registers of row r + 1 where the MAC continues.
void fill_ntt_row(const NttChiplet& chip, NttTrace& trace, uint64_t r, uint64_t v1, uint64_t v2);

// One emission on "coef": (label, position, value), +1 for writes and -1 for reads.
struct CoefEmission {
  uint64_t poly, pos, value;
  int side;
};
// Every emission of the four endpoints over the table's rows, selectors from the fixed
// columns.
std::vector<CoefEmission> coef_emissions(const NttChiplet& chip, const NttTrace& trace);

// The balance of "coef" with the table's outside: the polynomials in `inputs` are written once
// outside, every polynomial written and not read in the table is read once outside. Empty when
// every nonzero (label, position) has exactly two emitters, one write and one read of one
// value, and every input position is read; else the first fault found.
std::string coef_bus_imbalance(const NttChiplet& chip, const NttTrace& trace,
                               const std::map<uint16_t, Poly>& inputs);

}  // namespace zintra::test
