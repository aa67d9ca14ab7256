#include "testkit/sha256_witness.h"

#include <array>
#include <stdexcept>

#include "field/basis.h"

namespace zintra::test {
namespace {

uint32_t to_own(uint32_t canonical) { return apply_basis_rows(CANONICAL_TO_INTERNAL_32, canonical); }
uint32_t rotr(uint32_t x, unsigned n) { return (x >> n) | (x << (32 - n)); }

// Carry bit i of x + y: the carry out of bit i, bit 31 the overflow.
uint32_t carry_word(uint32_t x, uint32_t y) {
  const uint64_t s = uint64_t{x} + y;
  return static_cast<uint32_t>((s ^ x ^ y) >> 1);
}

}  // namespace

Sha256Witness sha256_witness(std::span<const Sha256Compression> blocks, uint64_t r,
                             uint64_t num_rows) {
  if (r == 0 || r > 16 || 64 % r != 0) throw std::invalid_argument("sha256_witness: rounds_per_row");
  const uint64_t rows_per_block = 64 / r;
  if (num_rows == 0 || (num_rows & (num_rows - 1)) != 0 ||
      rows_per_block * blocks.size() > num_rows) {
    throw std::invalid_argument("sha256_witness: rows");
  }
  Sha256Witness w;
  w.num_rows = num_rows;
  w.rounds_per_row = r;
  w.words.assign(32 + 16 * r, std::vector<uint32_t>(num_rows, 0));
  w.selectors.assign(3, std::vector<uint8_t>(num_rows, 0));
  const uint64_t new_a = 32, new_e = 32 + r, new_w = 32 + 2 * r, ch_col = 32 + 3 * r,
                 maj_col = 32 + 4 * r, carries = 32 + 5 * r, k_col = 32 + 15 * r;

  for (size_t b = 0; b < blocks.size(); ++b) {
    std::array<uint32_t, 80> sched{};
    for (unsigned t = 0; t < 80; ++t) {
      if (t < 16) {
        sched[t] = blocks[b].message[t];
        continue;
      }
      const uint32_t x = sched[t - 15], y = sched[t - 2];
      sched[t] = (rotr(y, 17) ^ rotr(y, 19) ^ (y >> 10)) + sched[t - 7] +
                 (rotr(x, 7) ^ rotr(x, 18) ^ (x >> 3)) + sched[t - 16];
    }
    const Sha256State out = reference_sha256_rounds(blocks[b].state_in, blocks[b].message);
    Sha256State st = blocks[b].state_in;
    for (uint64_t s = 0; s < rows_per_block; ++s) {
      const uint64_t row = b * rows_per_block + s, t0 = s * r;
      auto put = [&w, row](uint64_t col, uint32_t v) { w.words[col][row] = to_own(v); };
      for (unsigned k = 0; k < 8; ++k) put(k, st[k]);
      for (unsigned i = 0; i < 16; ++i) put(8 + i, sched[t0 + i]);
      for (unsigned k = 0; k < 8; ++k) put(24 + k, out[k]);
      for (uint64_t j = 0; j < r; ++j) {
        const uint64_t t = t0 + j;
        const uint32_t a = st[0], bb = st[1], c = st[2], d = st[3], e = st[4], f = st[5],
                       g = st[6], h = st[7];
        const uint32_t big1 = rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25);
        const uint32_t big0 = rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22);
        const uint32_t ch = (e & f) ^ (~e & g), maj = (a & bb) ^ (a & c) ^ (bb & c);
        const uint32_t k = reference_sha256_k(static_cast<unsigned>(t));
        const uint32_t s1 = h + big1, s2 = s1 + ch, s3 = s2 + k, t1 = s3 + sched[t];
        const uint32_t t2 = big0 + maj;
        const uint32_t x = sched[t + 1], y = sched[t + 14];
        const uint32_t sig1 = rotr(y, 17) ^ rotr(y, 19) ^ (y >> 10), u1 = sig1 + sched[t + 9];
        const uint32_t sig0 = rotr(x, 7) ^ rotr(x, 18) ^ (x >> 3);
        const std::array<uint32_t, 10> cw = {
            carry_word(h, big1), carry_word(s1, ch),   carry_word(s2, k),
            carry_word(s3, sched[t]), carry_word(big0, maj), carry_word(d, t1),
            carry_word(t1, t2), carry_word(sig1, sched[t + 9]),
            carry_word(u1, sig0), carry_word(u1 + sig0, sched[t])};
        for (unsigned n = 0; n < 10; ++n) put(carries + 10 * j + n, cw[n]);
        st = {t1 + t2, a, bb, c, d + t1, e, f, g};
        put(new_a + j, st[0]);
        put(new_e + j, st[4]);
        put(new_w + j, sched[t + 16]);
        put(ch_col + j, ch);
        put(maj_col + j, maj);
        put(k_col + j, k);
      }
      w.selectors[0][row] = s == 0;
      w.selectors[1][row] = s + 1 < rows_per_block;
      w.selectors[2][row] = s + 1 == rows_per_block;
    }
    if (st != out) throw std::logic_error("sha256_witness: rounds diverged from the reference");
  }
  return w;
}

std::vector<ColumnData> Sha256Witness::columns() const {
  std::vector<ColumnData> cols;
  for (const auto& c : words) cols.push_back(ColumnData::borrowed(ColumnType::B32, c.data(), num_rows));
  for (const auto& c : selectors) cols.push_back(ColumnData::borrowed(ColumnType::Bit, c.data(), num_rows));
  return cols;
}

uint32_t Sha256Witness::word(uint64_t row, uint64_t col) const {
  return apply_basis_rows(INTERNAL_TO_CANONICAL_32, words.at(col).at(row));
}

void Sha256Witness::flip_bit(uint64_t row, uint64_t col, unsigned bit) {
  words.at(col).at(row) ^= CANONICAL_TO_INTERNAL_32[bit];
}

}  // namespace zintra::test
