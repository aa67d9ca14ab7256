// The SHA-256 chiplet's witness for B compressions at R rounds per row in a 2^k-row table:
// block b fills rows (64 / R) b .. (64 / R)(b + 1) - 1, every word stored as the B32 element
// whose canonical form is the word, the schedule run on to W[79], carry bit i of each
// addition the carry out of bit i, the round constants and the three selectors at their
// fixed values on the block rows; the rows after the last block are zero.
//
// Physical columns, for R rounds per row: state_in 0..7, message 8..23, state_out 24..31,
// new_a 32, new_e 32 + R, new_w 32 + 2R, ch 32 + 3R, maj 32 + 4R, carries 32 + 5R (word
// 10j + n: addition n of round j), round_constants 32 + 15R, then the Bit selectors
// block_first, block_not_last and block_last.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "multilinear/column_trace.h"
#include "testkit/sha256_reference.h"

namespace zintra::test {

struct Sha256Witness {
  uint64_t num_rows = 0;
  uint64_t rounds_per_row = 0;
  std::vector<std::vector<uint32_t>> words;  // 32 + 16R B32 columns, the field's own form
  std::vector<std::vector<uint8_t>> selectors;  // block_first, block_not_last, block_last

  // Borrowed views of the 35 + 16R physical columns, in layout order.
  std::vector<ColumnData> columns() const;
  // Canonical word of B32 column `col` on a row.
  uint32_t word(uint64_t row, uint64_t col) const;
  // Flips canonical bit `bit` of B32 column `col` on a row.
  void flip_bit(uint64_t row, uint64_t col, unsigned bit);
};

// blocks.size() compressions in num_rows rows (a power of two holding them), R in 1, 2, 4,
// 8, 16.
Sha256Witness sha256_witness(std::span<const Sha256Compression> blocks, uint64_t rounds_per_row,
                             uint64_t num_rows);

}  // namespace zintra::test
