/*
 * Runs the reference permutation on each input and records the state before each round and after
 * the last. Lanes are converted to the column's own basis as they are written; the accessors
 * convert back, or flip one canonical bit of a stored cell in place.
 */
#include "testkit/keccak_witness.h"

#include <stdexcept>

#include "field/basis.h"

namespace zintra::test {
namespace {

uint64_t lane_to_own(uint64_t canonical) {
  return apply_basis_rows(CANONICAL_TO_INTERNAL_64, canonical);
}
uint64_t lane_to_canonical(uint64_t own) { return apply_basis_rows(INTERNAL_TO_CANONICAL_64, own); }

}  // namespace

KeccakWitness keccak_witness(std::span<const KeccakState> inputs, uint64_t num_rows) {
  // Three inputs need 75 rows, so 64 is refused and 128 accepted.
  if (num_rows == 0 || (num_rows & (num_rows - 1)) != 0 || 25 * inputs.size() > num_rows) {
    throw std::invalid_argument("keccak_witness: rows");
  }
  KeccakWitness w;
  w.num_rows = num_rows;
  w.lanes.assign(25, std::vector<uint64_t>(num_rows, 0));
  w.selector.assign(num_rows, 0);
  w.round_active.assign(num_rows, 0);
  w.link_row.assign(num_rows, 0);
  for (size_t b = 0; b < inputs.size(); ++b) {
    KeccakState s = inputs[b];
    for (unsigned i = 0; i < 25; ++i) {
      const uint64_t row = 25 * b + i;
      // Written before the round runs, so row i holds the input of round i and row 24 the output.
      for (unsigned l = 0; l < 25; ++l) w.lanes[l][row] = lane_to_own(s[l]);
      if (i < 24) {
        w.selector[row] = CANONICAL_TO_INTERNAL_32[i];
        w.round_active[row] = 1;
        reference_keccak_round(s, i);
      }
      w.link_row[row] = (i == 0 || i == 24) ? 1 : 0;
    }
  }
  return w;
}

// The views point into this object's vectors, which must outlive them and not be resized.
std::vector<ColumnData> KeccakWitness::columns() const {
  std::vector<ColumnData> cols;
  for (const auto& l : lanes)
    cols.push_back(ColumnData::borrowed(ColumnType::B64, l.data(), num_rows));
  cols.push_back(ColumnData::borrowed(ColumnType::B32, selector.data(), num_rows));
  cols.push_back(ColumnData::borrowed(ColumnType::Bit, round_active.data(), num_rows));
  cols.push_back(ColumnData::borrowed(ColumnType::Bit, link_row.data(), num_rows));
  return cols;
}

uint64_t KeccakWitness::lane(uint64_t row, unsigned l) const {
  return lane_to_canonical(lanes.at(l).at(row));
}

void KeccakWitness::flip_state_bit(uint64_t row, unsigned l, unsigned z) {
  // The basis change is linear over bits, so flipping canonical bit z means XORing in the image of
  // that bit; z must be below 64.
  lanes.at(l).at(row) ^= CANONICAL_TO_INTERNAL_64[z];
}

void KeccakWitness::flip_selector_bit(uint64_t row, unsigned t) {
  selector.at(row) ^= CANONICAL_TO_INTERNAL_32[t];
}

}  // namespace zintra::test
