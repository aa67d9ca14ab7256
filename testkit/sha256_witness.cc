/*
 * Wraps the chiplet's columns so that they are stored in the field's internal basis while single
 * words are read and bits flipped in canonical terms.
 */
#include "testkit/sha256_witness.h"

#include "field/basis.h"
#include "testkit/sha256_host.h"

namespace zintra::test {

Sha256Witness sha256_witness(std::span<const Sha256Compression> blocks, uint64_t r,
                             uint64_t num_rows) {
  Sha256ChipletColumns columns = sha256_chiplet_columns(blocks, r, num_rows);
  Sha256Witness w;
  w.num_rows = num_rows;
  w.rounds_per_row = r;
  w.words = std::move(columns.words);
  for (std::vector<uint32_t>& c : w.words)
    for (uint32_t& x : c) x = apply_basis_rows(CANONICAL_TO_INTERNAL_32, x);
  w.selectors = std::move(columns.selectors);
  return w;
}

std::vector<ColumnData> Sha256Witness::columns() const {
  std::vector<ColumnData> cols;
  // The views point into words and selectors, so they last only while this witness lives and its
  // vectors are not resized.
  for (const auto& c : words) cols.push_back(ColumnData::borrowed(ColumnType::B32, c.data(), num_rows));
  for (const auto& c : selectors) cols.push_back(ColumnData::borrowed(ColumnType::Bit, c.data(), num_rows));
  return cols;
}

uint32_t Sha256Witness::word(uint64_t row, uint64_t col) const {
  return apply_basis_rows(INTERNAL_TO_CANONICAL_32, words.at(col).at(row));
}

void Sha256Witness::flip_bit(uint64_t row, uint64_t col, unsigned bit) {
  // The basis change is linear over XOR, so flipping one canonical bit means XORing in that bit's
  // image.
  words.at(col).at(row) ^= CANONICAL_TO_INTERNAL_32[bit];
}

}  // namespace zintra::test
