// The Keccak chiplet's witness for B permutations in a 2^k-row table: block b fills rows
// 25b .. 25b + 24 (the state before each round, then the output), every lane stored as the B64
// element whose canonical form is the lane, the round selector and the two control bits as
// their fixed patterns; the rows after the last block are zero.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "multilinear/column_trace.h"
#include "testkit/keccak_reference.h"

namespace zintra::test {

struct KeccakWitness {
  uint64_t num_rows = 0;
  std::vector<std::vector<uint64_t>> lanes;  // 25 columns
  std::vector<uint32_t> selector;
  std::vector<uint8_t> round_active;
  std::vector<uint8_t> link_row;

  // Borrowed views of the 28 physical columns, in layout order.
  std::vector<ColumnData> columns() const;
  // Canonical lane L on a row.
  uint64_t lane(uint64_t row, unsigned l) const;
  // Flips canonical bit z of lane L on a row.
  void flip_state_bit(uint64_t row, unsigned l, unsigned z);
  // Flips canonical bit t of the round selector on a row.
  void flip_selector_bit(uint64_t row, unsigned t);
};

// inputs.size() blocks in num_rows rows (a power of two holding them).
KeccakWitness keccak_witness(std::span<const KeccakState> inputs, uint64_t num_rows);

}  // namespace zintra::test
