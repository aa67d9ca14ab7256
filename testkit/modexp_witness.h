// The modexp chiplet's witness for (n, base): 32 blocks of 32 rows, block j computing
// r_j = a_j b_j mod n with a_0 = b_0 = base, a_(j+1) = b_(j+1) = r_j except b_16 = base, every
// column group filled as the constraints read it (exponent forms, carries, windows, borrow
// bits), block 0's high half taken from block 31 so that row 1023 wraps to row 0. Rows are
// produced on demand as virtual column values in the canonical basis.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "chiplets/modexp/layout.h"
#include "field/b128.h"
#include "multilinear/column_trace.h"
#include "statement/virtual_expander.h"
#include "testkit/bignum.h"

namespace zintra::test {

class ModexpWitness {
 public:
  using u128 = unsigned __int128;

  // n odd or not, n > 1 and base < n; powers[i] = g^(2^i) canonical.
  ModexpWitness(const BigNum& n, const BigNum& base, const ModexpLayout& layout,
                const std::array<B128, 128>& powers);

  // The 8,553 virtual values of row r < 1024.
  std::vector<B128> row(uint64_t r) const;

  const BigNum& result(unsigned block) const { return blocks_[block].r; }
  const BigNum& multiplier(unsigned block) const { return blocks_[block].b; }
  // Replaces b of one block (for tests that break the chain).
  void set_multiplier(unsigned block, const BigNum& b);

 private:
  struct Side {
    std::array<u128, 128> w;         // complete position sums
    std::array<u128, 129> carry_in;  // carry into position p; carry_in[p + 1] the carry out
  };
  struct Block {
    BigNum a, b, q, r, d;
    WideNum c;
    std::array<Side, 2> sides;
  };
  void compute_block(unsigned j);
  B128 form(u128 x) const;

  BigNum n_, base_;
  const ModexpLayout& l_;
  std::array<B128, 128> p_;
  std::array<Block, 32> blocks_;
};

// The physical trace behind the witness's rows: every column a fresh entry of `expander`
// declares, filled so that the expander gives back the rows' values (packed words from their
// bits, pass-through values in their storage type's own basis).
ColumnTrace modexp_trace(const ModexpWitness& w, const VirtualExpander& expander);

}  // namespace zintra::test
