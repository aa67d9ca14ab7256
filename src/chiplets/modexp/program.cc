// The modexp constraints. Integers below 2^128 - 1 are carried as exponent forms <x> = g^x:
// <x><y> = <x + y>, squaring doubles, and 1 + bit (p_i + 1) = <bit 2^i> with p_i = g^(2^i).
// Roots, in order: the two borrow bits; carry-top bits 48..63 zero; ten limb links per limb
// (base and modulus constant, a, b, r, d constant inside a block, the block chain, row 0);
// the digit word and the six limb-pair words selected by phase; the product side and the
// reduction side (digit exponent chain, digit squares, partial products, windows, carry
// links, carry chains with their 2^32 shifts, four position checks); the product-limb and
// limb-pair exponent chains; r + d + 1 = n limb pair by limb pair.
#include <vector>

#include "chiplets/gadgets.h"
#include "chiplets/modexp/modexp_chiplet.h"

namespace zintra {
namespace {

// Holds the circuit, the layout and the shared constants while the methods emit constraints.
// Addition is XOR in this field, so constraining x + y to zero demands x = y, and 1 + flag is the
// complement of a 0/1 flag. q0 and q32 turn a bit into <bit> and <bit 2^32>.
struct ModexpProgram {
  Circuit& c;
  const ModexpLayout& l;
  std::span<const B128, 128> p;
  Expr one;
  Expr x32;
  Expr q0;
  Expr q32;

  Expr at(uint64_t col) const { return c.input(col, false); }
  Expr next(uint64_t col) const { return c.input(col, true); }
  Expr at(ColRange r, uint64_t i) const { return at(r.at(i)); }
  Expr next(ColRange r, uint64_t i) const { return next(r.at(i)); }
  Expr flag(unsigned f) const { return at(l.flags[f]); }
  std::vector<Expr> bits(ColRange r) const { return input_range(c, r.start, r.len); }

  // Sum over k of phase[k] T_k, left-nested.
  template <class Term>
  Expr phase_sum(Term term) const {
    Expr acc = at(l.phase, 0).mul(term(0));
    for (uint64_t k = 1; k < 32; ++k) acc = acc.add(at(l.phase, k).mul(term(k)));
    return acc;
  }

  // Ties bits, lowest first, to the exponent form of their value. When extra is given, that column
  // serves as the last accumulator, which is how a carry's form lands in its own role column;
  // UINT64_MAX means there is none.
  void chain(std::span<const Expr> bit_list, ColRange accs, uint64_t extra = UINT64_MAX) const {
    std::vector<Expr> columns = bits(accs);
    if (extra != UINT64_MAX) columns.push_back(at(extra));
    exp_chain(c, bit_list, columns, p.first(bit_list.size()));
  }

  void limbs() const {
    const Expr bl = flag(BLOCK_LAST);
    const Expr in_block = one.add(bl);
    const Expr chain_last = flag(CHAIN_LAST);
    const Expr first = flag(FIRST_ROW);
    for (uint64_t i = 0; i < MODEXP_LIMBS; ++i) {
      const auto col = [&](unsigned n) { return l.numbers[n].at(i); };
      const Expr e = at(col(BASE));
      const Expr m = at(col(MULTIPLICAND));
      const Expr b = at(col(MULTIPLIER));
      const Expr r = at(col(RESULT));
      // These two links carry no selector, so base and modulus stay fixed across blocks, while the
      // four numbers below may change after a block's last row.
      c.constrain(next(col(BASE)).add(e));
      c.constrain(next(col(MODULUS)).add(at(col(MODULUS))));
      for (unsigned n : {MULTIPLICAND, MULTIPLIER, RESULT, SLACK}) {
        c.constrain(in_block.mul(next(col(n)).add(at(col(n)))));
      }
      c.constrain(chain_last.mul(next(col(MULTIPLICAND)).add(r)));
      // With SQUARE_LAST at 0 the next multiplier is r, so the next block squares the result; at 1
      // the two r terms cancel and the next block multiplies by the base.
      c.constrain(chain_last.mul(next(col(MULTIPLIER)).add(r).add(flag(SQUARE_LAST).mul(r.add(e)))));
      c.constrain(first.mul(m.add(e)));
      c.constrain(first.mul(b.add(e)));
    }
  }

  void words() const {
    const ColRange mult = l.numbers[MULTIPLICAND];
    // Phase k picks limbs 2k and 2k + 1, and x32 keeps the odd limb apart from the even one: phase
    // 3 packs limbs 6 and 7.
    c.constrain(at(l.digit_word)
                    .add(phase_sum([&](uint64_t k) {
                      return at(mult, 2 * k).add(x32.mul(at(mult, 2 * k + 1)));
                    })));
    const std::array<ColRange, 3> sources = {l.numbers[RESULT], l.numbers[SLACK],
                                             l.numbers[MODULUS]};
    // The words come out as r, r, d, d, n, n, even limb first, so i = 3 reads SLACK at limb 2k +
    // 1. side and borrows index limb_pair_chains in this order.
    for (uint64_t i = 0; i < 6; ++i) {
      const ColRange src = sources[i / 2];
      c.constrain(at(l.limb_pair_words, i).add(
          phase_sum([&](uint64_t k) { return at(src, 2 * k + i % 2); })));
    }
  }

  // Side 0 multiplies by the multiplier; side 1 multiplies by the modulus and adds r. Both must
  // match the same product_limb_chains, which forces a b = q n + r with side 1's digits acting as
  // q.
  void side(unsigned s) const {
    const ColRange chains = l.digit_chains[s];
    const ColRange squares = l.digit_squares[s];
    const ColRange pp = l.partial_products[s];
    const ColRange lw = l.low_windows[s];
    const ColRange hw = l.high_windows[s];
    const Packed& factor = s == 0 ? l.multiplier_packed : l.modulus_packed;
    const auto carry = [&](unsigned role) { return l.carries[role][s]; };

    chain(bits(l.digit_bits[s]), chains);
    const Expr z = at(chains, 31);
    c.constrain(at(squares, 0).add(z.mul(z)));
    for (uint64_t t = 1; t < 31; ++t) {
      const Expr sq = at(squares, t - 1);
      c.constrain(at(squares, t).add(sq.mul(sq)));
    }
    // beta_t + 1 for the bases beta_0 = <D>, beta_t = <D 2^t>.
    std::vector<Expr> base_plus_one;
    base_plus_one.push_back(z.add(one));
    for (uint64_t t = 1; t < 32; ++t) base_plus_one.push_back(at(squares, t - 1).add(one));
    for (uint64_t m = 0; m < MODEXP_LIMBS; ++m) {
      const ColRange f = factor.bits(m);
      // Each step takes in two factor bits, a set bit contributing beta_t and a clear one 1, so
      // the last step holds <D f>. For f = 5, step 0 gives <D> and step 1 multiplies by <4D>,
      // giving <5D>.
      Expr prev = one;
      for (uint64_t i = 0; i < 16; ++i) {
        const Expr lo = one.add(at(f, 2 * i).mul(base_plus_one[2 * i]));
        const Expr hi = one.add(at(f, 2 * i + 1).mul(base_plus_one[2 * i + 1]));
        const Expr acc = at(pp, 16 * m + i);
        c.constrain(acc.add(prev.mul(lo).mul(hi)));
        prev = acc;
      }
    }
    const Expr bl = flag(BLOCK_LAST);
    const Expr in_block = one.add(bl);
    for (uint64_t i = 0; i < 64; ++i) {
      const Expr product = next(pp, 16 * i + 15);
      if (i < 62) {
        // Inside a block the low window slides down two limbs per row and takes in the next row's
        // products; after the block's last row it restarts from products alone.
        c.constrain(next(lw, i).add(in_block.mul(at(lw, i + 2)).add(bl).mul(product)));
        // What the low window still holds on a block's last row is the upper half of the product,
        // so it moves to the high window and drains during the following block.
        c.constrain(next(hw, i).add(in_block.mul(at(hw, i + 2)).add(bl.mul(at(lw, i + 2)))));
      } else {
        c.constrain(next(lw, i).add(one.mul(product)));
        c.constrain(next(hw, i).add(one));
      }
    }
    const Expr c_lo = at(carry(CARRY_LOW_ODD));
    const Expr c_ho = at(carry(CARRY_HIGH_ODD));
    // An odd limb's carry enters the next row's even limb. At a block boundary the low carry
    // continues into the high half, the new low half starts from 1 = <0>, and the old high half
    // must end without a carry.
    c.constrain(in_block.mul(next(carry(CARRY_IN_LOW)).add(c_lo)));
    c.constrain(bl.mul(next(carry(CARRY_IN_HIGH)).add(c_lo)));
    c.constrain(bl.mul(next(carry(CARRY_IN_LOW)).add(one)));
    c.constrain(in_block.mul(next(carry(CARRY_IN_HIGH)).add(c_ho)));
    c.constrain(bl.mul(c_ho.add(one)));

    const std::array<unsigned, 4> words = {2 * s, 2 * s + 1, 4 + 2 * s, 5 + 2 * s};
    const std::array<unsigned, 4> roles = {CARRY_LOW_EVEN, CARRY_LOW_ODD, CARRY_HIGH_EVEN,
                                           CARRY_HIGH_ODD};
    for (unsigned j = 0; j < 4; ++j) {
      const unsigned w = words[j];
      std::vector<Expr> carry_bits = bits(l.carry_words_packed.bits(w));
      // Six top bits extend each carry word: word 5 takes bits 30 to 35.
      for (uint64_t t = 0; t < 6; ++t) carry_bits.push_back(at(l.carry_top_bits, 6 * w + t));
      chain(carry_bits, l.carry_chains[w], carry(roles[j]));
      const Expr k = at(carry(roles[j]));
      Expr prev = k;
      for (uint64_t t = 0; t < 16; ++t) {
        const Expr y = at(l.carry_shifts[w], t);
        // A fourth power turns <x> into <4x>, so sixteen of them give <2^32 x>, because 4^16 =
        // 2^32.
        c.constrain(y.add(prev.mul(prev).mul(prev.mul(prev))));
        prev = y;
      }
    }
    const auto shifted = [&](unsigned j) { return at(l.carry_shifts[words[j]], 15); };
    const auto limb_form = [&](uint64_t i) { return at(l.product_limb_chains[i], 15); };
    const Expr r0 = s == 0 ? one : at(l.limb_pair_chains[0], 15);
    const Expr r1 = s == 0 ? one : at(l.limb_pair_chains[1], 15);
    // Each check states window + carry in = limb + 2^32 carry out, in exponents; a total of 3 *
    // 2^32 + 7 needs limb 7 and carry 3. r joins only the low half.
    c.constrain(at(lw, 0).mul(at(carry(CARRY_IN_LOW))).mul(r0).add(limb_form(0).mul(shifted(0))));
    c.constrain(at(lw, 1).mul(at(carry(CARRY_LOW_EVEN))).mul(r1).add(limb_form(1).mul(shifted(1))));
    c.constrain(at(hw, 0).mul(at(carry(CARRY_IN_HIGH))).add(limb_form(2).mul(shifted(2))));
    c.constrain(at(hw, 1).mul(at(carry(CARRY_HIGH_EVEN))).add(limb_form(3).mul(shifted(3))));
  }

  void limb_chains() const {
    for (uint64_t i = 0; i < 4; ++i) {
      chain(bits(l.product_limbs_packed.bits(i)), l.product_limb_chains[i]);
    }
    for (uint64_t i = 0; i < 6; ++i) {
      chain(bits(l.limb_pairs_packed.bits(i)), l.limb_pair_chains[i]);
    }
  }

  void borrows() const {
    const auto form = [&](uint64_t i) { return at(l.limb_pair_chains[i], 15); };
    const Expr bin = flag(BORROW_IN);
    const Expr bmid = flag(BORROW_MID);
    const Expr bl = flag(BLOCK_LAST);
    const Expr bin_next = next(l.flags[BORROW_IN]);
    c.constrain(form(0).mul(form(2)).mul(one.add(bin.mul(q0))).add(
        form(4).mul(one.add(bmid.mul(q32)))));
    // The factor 1 + bl removes the carry out of a block's last row, so r + d + 1 cannot spill
    // past the top limb of n.
    c.constrain(form(1).mul(form(3)).mul(one.add(bmid.mul(q0))).add(
        form(5).mul(one.add(one.add(bl).mul(bin_next).mul(q32)))));
    // A carry of 1 into each following block supplies the + 1 of the sum. A fitting d then exists
    // only if r < n: for n = 7, r = 6 leaves d = 0.
    c.constrain(bl.mul(bin_next.add(one)));
  }
};

}  // namespace

void write_modexp_program(Circuit& c, const ModexpLayout& layout,
                          std::span<const B128, 128> powers) {
  const Expr one = c.constant(B128::one());
  const Expr x32 = c.constant(canonical_unit(32));
  const Expr q0 = c.constant(powers[0] + B128::one());
  const Expr q32 = c.constant(powers[32] + B128::one());
  const ModexpProgram prog{c, layout, powers, one, x32, q0, q32};
  boolean_constraint(c, prog.flag(BORROW_IN));
  boolean_constraint(c, prog.flag(BORROW_MID));
  // The eight carry words use six top bits each, 0 to 47, so the rest are pinned to zero.
  for (uint64_t t = 48; t < 64; ++t) c.constrain(prog.at(layout.carry_top_bits, t));
  prog.limbs();
  prog.words();
  prog.side(0);
  prog.side(1);
  prog.limb_chains();
  prog.borrows();
}

}  // namespace zintra
