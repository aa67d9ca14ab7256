/*
 * Builds the trace of a chain of 32 modular multiplications, each spread over 32 rows. The
 * constructor feeds each block the remainder of the one before, and compute_block derives the
 * quotient, position sums and carries. row() turns these integers into one row of canonical
 * values, pairing the low half of the current block's product with the high half of the previous
 * block's. modexp_trace calls row() for each row, packs bits into words, changes basis and stores
 * the physical columns.
 */
#include "testkit/modexp_witness.h"

#include "core/abort.h"
#include "core/little_endian.h"
#include "field/basis.h"
#include "field/canonical.h"

namespace zintra::test {
namespace {

using u128 = ModexpWitness::u128;

B128 integer(u128 x) { return B128(static_cast<uint64_t>(x), static_cast<uint64_t>(x >> 64)); }
B128 bit(u128 x, unsigned t) { return B128((x >> t) & 1, 0); }

// Joins limbs 2k and 2k + 1 into a 64-bit digit; the upper limb is widened first so the shift by
// 32 keeps its bits.
uint64_t digit(const BigNum& x, uint64_t k) { return x[2 * k] | (uint64_t{x[2 * k + 1]} << 32); }

}  // namespace

// Blocks 0 to 15 square, so block 15 ends at base^(2^16). Block 16 multiplies by base and reaches
// base^65537 mod n, and blocks 17 to 31 go on squaring. Each block reads the remainder before it,
// so they must be computed in order.
ModexpWitness::ModexpWitness(const BigNum& n, const BigNum& base, const ModexpLayout& layout,
                             const std::array<B128, 128>& powers)
    : n_(n), base_(base), l_(layout), p_(powers) {
  check(bignum_less(base, n), "modexp witness: base must be below n");
  check(bignum_less(bignum_from_u64(1), n), "modexp witness: n must exceed 1");
  for (unsigned j = 0; j < 32; ++j) {
    Block& blk = blocks_[j];
    blk.a = j == 0 ? base : blocks_[j - 1].r;
    blk.b = j == 0 || j == 16 ? base : blocks_[j - 1].r;
    compute_block(j);
  }
}

// Recomputes this block alone: later blocks keep the operands they had, even if this remainder
// changes.
void ModexpWitness::set_multiplier(unsigned block, const BigNum& b) {
  blocks_[block].b = b;
  compute_block(block);
}

void ModexpWitness::compute_block(unsigned j) {
  Block& blk = blocks_[j];
  blk.c = bignum_mul(blk.a, blk.b);
  const DivMod qr = bignum_divmod(blk.c, n_);
  blk.q = qr.quotient;
  blk.r = qr.remainder;
  // r is below n, so d = n - r - 1 cannot go negative, and its existence shows r < n. With n = 15
  // and r = 4, d is 10.
  blk.d = bignum_sub(bignum_sub(n_, blk.r), bignum_from_u64(1));
  for (unsigned s = 0; s < 2; ++s) {
    const BigNum& digits = s == 0 ? blk.a : blk.q;
    const BigNum& factor = s == 0 ? blk.b : n_;
    Side& side = blk.sides[s];
    side.w.fill(0);
    for (uint64_t k = 0; k < 32; ++k) {
      // Position 2k + m gathers at most one product per digit, each below 2^96, so 32 of them stay
      // below 2^101 and fit in 128 bits.
      for (uint64_t m = 0; m < 64; ++m) side.w[2 * k + m] += u128{digit(digits, k)} * factor[m];
    }
    side.carry_in[0] = 0;
    // Side 0 checks a b = c and side 1 checks q n + r = c, limb by limb. The low 32 bits of each
    // total must equal the limb of c and the rest moves on: a total of 5 * 2^32 + 7 leaves limb 7
    // and carry 5.
    for (unsigned p = 0; p < 128; ++p) {
      const u128 extra = s == 1 && p < 64 ? blk.r[p] : 0;
      const u128 total = side.w[p] + side.carry_in[p] + extra;
      check(static_cast<uint32_t>(total) == blk.c[p], "modexp witness: position sum");
      side.carry_in[p + 1] = total >> 32;
    }
    check(side.carry_in[128] == 0, "modexp witness: carry out of the product");
  }
}

// Multiplies the powers selected by the set bits of x: x = 5 gives p_[0] p_[2], and x = 0 gives
// one. If each power is the square of the one before, as the squarings in row() require, form(x)
// form(y) equals form(x + y).
B128 ModexpWitness::form(u128 x) const {
  B128 acc = B128::one();
  for (unsigned t = 0; t < 128; ++t) {
    if ((x >> t) & 1) mul_assign_canonical(acc, p_[t]);
  }
  return acc;
}

std::vector<B128> ModexpWitness::row(uint64_t r) const {
  check(r < MODEXP_ROWS, "modexp witness: row out of range");
  const uint64_t j = r / 32;
  const uint64_t k = r % 32;
  const Block& blk = blocks_[j];
  // Block 0 wraps around to block 31. Row 70 is row k = 6 of block 2 and also carries the high
  // half of block 1.
  const Block& prev = blocks_[(j + 31) % 32];
  std::vector<B128> v(MODEXP_VIRTUAL_COLUMNS);
  const auto put_bits = [&](ColRange bits, u128 x) {
    for (uint64_t t = 0; t < bits.len; ++t) v[bits.at(t)] = bit(x, static_cast<unsigned>(t));
  };
  // Exponent chain accumulators over the bits of x, two bits per column.
  const auto put_chain = [&](ColRange accs, u128 x) {
    // Each column holds the product after two more bits: x = 6 puts p_[1] in column 0 and p_[1]
    // p_[2] in column 1. If the columns cover all bits of x, the last one equals form(x).
    B128 acc = B128::one();
    for (uint64_t i = 0; i < accs.len; ++i) {
      for (unsigned t = 2 * i; t < 2 * i + 2; ++t) {
        if ((x >> t) & 1) mul_assign_canonical(acc, p_[t]);
      }
      v[accs.at(i)] = acc;
    }
  };

  const uint64_t a_digit = digit(blk.a, k);
  const uint64_t q_digit = digit(blk.q, k);
  put_bits(l_.digit_bits[0], a_digit);
  put_bits(l_.digit_bits[1], q_digit);
  v[l_.digit_word] = integer(a_digit);
  v[l_.digit_word + 1] = integer(q_digit);
  const std::array<const BigNum*, 6> numbers = {&base_, &blk.a, &blk.b, &n_, &blk.r, &blk.d};
  for (unsigned g = 0; g < 6; ++g) {
    for (uint64_t i = 0; i < 64; ++i) v[l_.numbers[g].at(i)] = integer((*numbers[g])[i]);
  }
  for (uint64_t m = 0; m < 64; ++m) {
    put_bits(l_.multiplier_packed.bits(m), blk.b[m]);
    put_bits(l_.modulus_packed.bits(m), n_[m]);
  }
  const std::array<uint32_t, 6> pair_words = {blk.r[2 * k],     blk.r[2 * k + 1], blk.d[2 * k],
                                              blk.d[2 * k + 1], n_[2 * k],        n_[2 * k + 1]};
  for (uint64_t i = 0; i < 6; ++i) {
    put_bits(l_.limb_pairs_packed.bits(i), pair_words[i]);
    v[l_.limb_pair_words.at(i)] = integer(pair_words[i]);
    put_chain(l_.limb_pair_chains[i], pair_words[i]);
  }
  const std::array<uint32_t, 4> product_limbs = {blk.c[2 * k], blk.c[2 * k + 1], prev.c[64 + 2 * k],
                                                 prev.c[65 + 2 * k]};
  for (uint64_t i = 0; i < 4; ++i) {
    put_bits(l_.product_limbs_packed.bits(i), product_limbs[i]);
    put_chain(l_.product_limb_chains[i], product_limbs[i]);
  }

  for (unsigned s = 0; s < 2; ++s) {
    const Side& cur = blk.sides[s];
    const Side& old = prev.sides[s];
    const BigNum& digits = s == 0 ? blk.a : blk.q;
    const BigNum& factor = s == 0 ? blk.b : n_;
    const uint64_t d = digit(digits, k);
    put_chain(l_.digit_chains[s], d);
    // beta_t = <d 2^t>.
    std::array<B128, 32> beta;
    // Taken from the last column of the digit chain, so the chain has to be written first.
    beta[0] = v[l_.digit_chains[s].at(31)];
    for (uint64_t t = 1; t < 32; ++t) {
      beta[t] = mul_canonical(beta[t - 1], beta[t - 1]);
      v[l_.digit_squares[s].at(t - 1)] = beta[t];
    }
    for (uint64_t m = 0; m < 64; ++m) {
      // Multiplies in beta_t for each set bit of the limb, ending at <d factor[m]>: limb 5 gives
      // beta_0 beta_2, the form of 5d. The value after each second bit is kept, so m = 2 and t = 5
      // land in column 34.
      B128 acc = B128::one();
      for (uint64_t t = 0; t < 32; ++t) {
        if ((factor[m] >> t) & 1) mul_assign_canonical(acc, beta[t]);
        if (t % 2 == 1) v[l_.partial_products[s].at(16 * m + t / 2)] = acc;
      }
    }
    // The window slides by two positions per row, and low is the sum at position 2k + i over
    // digits 0 to k. For i = 0 and 1 later digits start too high to contribute, so the sum is
    // already the full w there. With k = 3 and i = 5, position 11 takes limbs 11, 9, 7 and 5.
    for (uint64_t i = 0; i < 64; ++i) {
      u128 low = 0;
      for (uint64_t kk = 0; kk <= k; ++kk) {
        const uint64_t pos = 2 * k + i;
        if (pos >= 2 * kk && pos - 2 * kk < 64) {
          low += u128{digit(digits, kk)} * factor[pos - 2 * kk];
        }
      }
      v[l_.low_windows[s].at(i)] = form(low);
      const uint64_t high_pos = 64 + 2 * k + i;
      // Picks up where the previous block's low window ended: k = 0 starts at position 64.
      // Positions from 128 on do not exist and take the form of zero.
      v[l_.high_windows[s].at(i)] = form(high_pos < 128 ? old.w[high_pos] : 0);
    }
    // Roles 0 and 1 are the carries into the row's two limb pairs, the low one here and the high
    // one in the previous block. Roles 2 to 5 leave a limb of those pairs and are the ones split
    // into bits below.
    const std::array<u128, 6> carries = {cur.carry_in[2 * k],      old.carry_in[64 + 2 * k],
                                         cur.carry_in[2 * k + 1],  cur.carry_in[2 * k + 2],
                                         old.carry_in[65 + 2 * k], old.carry_in[66 + 2 * k]};
    for (unsigned role = 0; role < 6; ++role) v[l_.carries[role][s]] = form(carries[role]);
    const std::array<unsigned, 4> words = {2 * s, 2 * s + 1, 4 + 2 * s, 5 + 2 * s};
    for (unsigned jw = 0; jw < 4; ++jw) {
      const unsigned w = words[jw];
      const u128 carry = carries[2 + jw];
      // Position sums below 2^101 leave carries below 2^70 after the shift by 32, so 64 low bits
      // and 6 top bits hold the whole value.
      check(carry >> 70 == 0, "modexp witness: carry above 70 bits");
      put_bits(l_.carry_words_packed.bits(w), carry & ~uint64_t{0});
      for (unsigned t = 0; t < 6; ++t) v[l_.carry_top_bits.at(6 * w + t)] = bit(carry, 64 + t);
      B128 acc = B128::one();
      // 34 columns of two bits cover bits 0 to 67, so the last column is the form of the carry's
      // low 68 bits.
      for (uint64_t i = 0; i < 34; ++i) {
        for (unsigned t = 2 * i; t < 2 * i + 2; ++t) {
          if ((carry >> t) & 1) mul_assign_canonical(acc, p_[t]);
        }
        v[l_.carry_chains[w].at(i)] = acc;
      }
      // Each squaring doubles the exponent and each second result is kept. Column 0 is the form of
      // 4 times the carry, and column 15 that of the carry times 2^32, its weight in the position
      // sum.
      B128 y = form(carry);
      for (uint64_t t = 0; t < 16; ++t) {
        y = mul_canonical(y, y);
        y = mul_canonical(y, y);
        v[l_.carry_shifts[w].at(t)] = y;
      }
    }
  }
  // Carry words and tops: bit 48..63 of the tops stay 0.
  // r + d + 1 = n: the carry into limb 2k and into limb 2k + 1.
  uint64_t carry = 1;
  // The carry starts at 1 for the added one and runs through the limbs below 2k, so BORROW_IN is 1
  // when k = 0. Two limbs plus 1 stay below 2^33, which keeps each carry at 0 or 1.
  for (uint64_t i = 0; i < 2 * k; ++i) carry = (uint64_t{blk.r[i]} + blk.d[i] + carry) >> 32;
  v[l_.flags[BORROW_IN]] = B128(carry, 0);
  v[l_.flags[BORROW_MID]] = B128((uint64_t{blk.r[2 * k]} + blk.d[2 * k] + carry) >> 32, 0);
  v[l_.flags[FIRST_ROW]] = B128(r == 0, 0);
  v[l_.flags[BLOCK_LAST]] = B128(k == 31, 0);
  // Not set in the last block, which has no successor.
  v[l_.flags[CHAIN_LAST]] = B128(k == 31 && j < 31, 0);
  // Row 511 is the last row of block 15, just before the multiplication by base.
  v[l_.flags[SQUARE_LAST]] = B128(r == 511, 0);
  v[l_.flags[BUS_ROW]] = B128(r == MODEXP_BUS_ROW, 0);
  for (uint64_t p = 0; p < 32; ++p) v[l_.phase.at(p)] = B128(p == k, 0);
  return v;
}

namespace {

// A canonical value of a sub-field of width 32 or 64 (its low bits) in the type's own basis.
uint64_t own_form(ColumnType type, uint64_t canonical) {
  if (type == ColumnType::B32) {
    return apply_basis_rows(CANONICAL_TO_INTERNAL_32, static_cast<uint32_t>(canonical));
  }
  check(type == ColumnType::B64, "modexp trace: unexpected column type");
  return apply_basis_rows(CANONICAL_TO_INTERNAL_64, canonical);
}

// Stores `own` as element `row` of column `c`.
void store(ColumnData& c, uint64_t row, B128 own) {
  uint8_t* cell = c.mutable_bytes().data() + row * c.width();
  switch (c.col_type()) {
    case ColumnType::Bit:
      *cell = static_cast<uint8_t>(own.lo);
      return;
    case ColumnType::B32:
      store_le(cell, static_cast<uint32_t>(own.lo));
      return;
    case ColumnType::B64:
      store_le(cell, own.lo);
      return;
    case ColumnType::B128:
      store_le(cell, own.lo);
      store_le(cell + 8, own.hi);
      return;
    default:
      abort_with("modexp trace: unexpected column type");
  }
}

}  // namespace

// Works in two passes: the first allocates zeroed columns for entries that are not reused and
// notes where their virtual values begin, the second fills them row by row.
ColumnTrace modexp_trace(const ModexpWitness& w, const VirtualExpander& expander) {
  std::vector<ColumnData> columns;
  struct Fresh {
    const ExpansionEntry* entry;
    uint64_t first_virtual;
  };
  std::vector<Fresh> fresh;
  uint64_t v = 0;
  for (const ExpansionEntry& e : expander.entries) {
    if (!e.reused) {
      // The fill pass finds columns through phy_col_start, so they must be created in that order.
      check(e.phy_col_start == columns.size(), "modexp trace: fresh columns out of order");
      fresh.push_back({&e, v});
      const ColumnType type = e.kind == ExpansionKind::ControlBits ? ColumnType::Bit : e.storage;
      for (uint64_t i = 0; i < e.count; ++i)
        columns.push_back(ColumnData::zeros(type, MODEXP_ROWS));
    }
    // Reused entries get no column but still take up virtual positions, so v moves past them too.
    v += e.virtual_width();
  }
  for (uint64_t r = 0; r < MODEXP_ROWS; ++r) {
    const std::vector<B128> row = w.row(r);
    for (const Fresh& f : fresh) {
      const ExpansionEntry& e = *f.entry;
      const uint64_t width = e.kind == ExpansionKind::ExpandBits ? column_type_bits(e.storage) : 1;
      for (uint64_t i = 0; i < e.count; ++i) {
        ColumnData& c = columns[e.phy_col_start + i];
        const B128* values = row.data() + f.first_virtual + i * width;
        if (e.kind == ExpansionKind::ExpandBits) {
          uint64_t word = 0;
          // Packs canonical bits from the lowest up. For a B32 entry, column i = 1 reads virtual
          // values 32 to 63 after the entry's first.
          for (uint64_t b = 0; b < width; ++b) word |= (values[b].lo & 1) << b;
          store(c, r, B128(own_form(e.storage, word), 0));
        } else if (c.col_type() == ColumnType::B128) {
          store(c, r, to_internal(values[0]));
        } else if (c.col_type() == ColumnType::Bit) {
          // 0 and 1 are the same in both bases, so a bit needs no conversion.
          store(c, r, values[0]);
        } else {
          store(c, r, B128(own_form(e.storage, values[0].lo), 0));
        }
      }
    }
  }
  // 2^10 rows are 32 blocks of 32, which has to match MODEXP_ROWS.
  Result<ColumnTrace> trace = ColumnTrace::create(10);
  check(trace.ok(), "modexp trace: rows");
  for (ColumnData& c : columns)
    check(trace.value().push_column(std::move(c)).ok(), "modexp trace: push");
  return std::move(trace).value();
}

}  // namespace zintra::test
