/*
 * Ties one row's bit columns to its value columns in a binary field, where equal values add to
 * zero, so constraining x + y to zero states x = y. The arithmetic blocks work on bits and come
 * first; multiplexers then pick, by the inverse flag, which result feeds which block, and the
 * packed bits are last matched with the row's values and the MAC registers. The order of the
 * constrain calls decides which batching coefficient a constraint gets, so calls cannot be moved
 * freely.
 */
#include "chiplets/ntt/ntt_circuit.h"

#include <vector>

#include "chiplets/ntt/mul_gadgets.h"
#include "core/abort.h"

namespace zintra {
namespace {

std::vector<std::vector<Expr>> read_slices(Circuit& c, const std::vector<BitRange>& slices) {
  std::vector<ColRange> ranges;
  ranges.reserve(slices.size());
  for (const BitRange& s : slices) ranges.push_back({s.first, s.width});
  return input_ranges(c, ranges);
}

}  // namespace

ModAddScratch ntt_layout_inputs(Circuit& c, const AddModColumns& block,
                                const std::array<uint64_t, 4>& widths) {
  std::vector<Expr> raw_sum = input_range(c, block.raw_sum, widths[0]);
  std::vector<Expr> raw_carries = input_range(c, block.raw_carries, widths[1]);
  std::vector<Expr> wrapped_sum = input_range(c, block.wrapped_sum, widths[2]);
  std::vector<Expr> wrapped_carries = input_range(c, block.wrapped_carries, widths[3]);
  const Expr wrap = c.input(block.wrap, false);
  std::vector<Expr> check_result = input_range(c, block.check_result, widths[0]);
  std::vector<Expr> check_borrows = input_range(c, block.check_borrows, widths[1]);
  return {std::move(raw_sum),      std::move(raw_carries),  std::move(wrapped_sum),
          std::move(wrapped_carries), wrap, std::move(check_result), std::move(check_borrows)};
}

void build_ntt_circuit(Circuit& c, uint32_t q, const NttLayout& l) {
  const uint64_t w = l.w;
  const std::vector<Expr> lhs = input_range(c, l.lhs_bits, w);
  const std::vector<Expr> rhs = input_range(c, l.rhs_bits, w);
  const std::vector<Expr> factor = input_range(c, l.factor_bits, w);
  const std::vector<Expr> mul_in = input_range(c, l.mul_in_bits, w);
  const std::vector<Expr> addend = input_range(c, l.addend_bits, w);
  const std::vector<Expr> sum = input_range(c, l.sum_bits, w);
  const std::vector<Expr> diff = input_range(c, l.diff_bits, w);
  const std::vector<Expr> quotient = input_range(c, l.quotient_bits, w);
  const std::vector<Expr> remainder = input_range(c, l.remainder_bits, w);
  const std::vector<Expr> product = input_range(c, l.product_bits, l.mul.result_width);
  const ModAddScratch sum_mod = ntt_layout_inputs(c, l.sum_mod, l.add_widths);
  const ModAddScratch diff_mod = ntt_layout_inputs(c, l.diff_mod, l.add_widths);

  mod_add(c, lhs, addend, sum, sum_mod, q);
  // The difference is proven by an addition, d + t = a mod q. For q = 17, a = 3 and t = 5, d is
  // 15, since 15 + 5 = 20 wraps to 3.
  mod_add(c, diff, addend, lhs, diff_mod, q);
  range_check(c, diff, input_range(c, l.diff_check_result, w),
              input_range(c, l.diff_check_borrows, w + 1), q);

  const std::vector<Expr> pp0 = input_range(c, l.pp0_bits, l.mul.operand_width);
  const std::vector<std::vector<Expr>> mul_sums = read_slices(c, l.mul_sums);
  const std::vector<std::vector<Expr>> mul_carries = read_slices(c, l.mul_carries);
  schoolbook_mul(c, factor, mul_in, pp0, mul_sums, mul_carries, product);

  const std::vector<Expr> qmul = input_range(c, l.qmul_bits, l.qmul.result_width);
  const std::vector<std::vector<Expr>> qmul_sums = read_slices(c, l.qmul_sums);
  const std::vector<std::vector<Expr>> qmul_carries = read_slices(c, l.qmul_carries);
  const std::vector<Expr> reduce_carries =
      input_range(c, l.reduce_carries, l.qmul.result_width + 1);
  const std::vector<Expr> rem_result = input_range(c, l.rem_check_result, w);
  const std::vector<Expr> rem_borrows = input_range(c, l.rem_check_borrows, w + 1);
  mul_const(c, quotient, q, qmul, qmul_sums, qmul_carries);
  const Expr zero = c.constant(B128::zero());
  // The remainder is w bits wide while the chain adds operands of the product's width, so its
  // upper bits are filled with the constant zero.
  std::vector<Expr> remainder_wide = remainder;
  while (remainder_wide.size() < product.size()) remainder_wide.push_back(zero);
  add_carry_chain(c, qmul, remainder_wide, product, reduce_carries);
  check(product.size() < reduce_carries.size(), "ntt circuit: reduce carry index");
  // The carry out of the top bit must be zero; otherwise quotient q + remainder would match the
  // product only modulo a power of two.
  c.constrain(reduce_carries[product.size()]);
  // The bound makes the split unique. For q = 17, 40 = 2 * 17 + 6, but without it 1 * 17 + 23
  // would satisfy the sum as well.
  range_check(c, remainder, rem_result, rem_borrows, q);

  const Expr inverse = c.input(l.flag(FLAG_INVERSE), false);
  for (uint64_t i = 0; i < w; ++i) {
    // With inverse = 0 the addend is the reduced product, so the multiplication comes before the
    // sum and difference. With inverse = 1 it is rhs, and the next line feeds diff to the
    // multiplier, so the difference is taken first.
    c.constrain(addend[i].add(remainder[i]).add(inverse.mul(rhs[i].add(remainder[i]))));
    c.constrain(mul_in[i].add(rhs[i]).add(inverse.mul(diff[i].add(rhs[i]))));
  }

  const Expr mac = c.input(l.flag(FLAG_MAC), false);
  const Expr sign = c.input(l.flag(FLAG_SIGN), false);
  const Expr scale_zero = c.input(l.flag(FLAG_SCALE_ZERO), false);
  const Expr value_in1 = c.input(l.value_in1, false);
  const Expr value_in2 = c.input(l.value_in2, false);
  const Expr value_out1 = c.input(l.value_out1, false);
  const Expr value_out2 = c.input(l.value_out2, false);
  const Expr twiddle = c.input(l.twiddle, false);
  const Expr s_packed = pack_bits(c, sum);
  const Expr d_packed = pack_bits(c, diff);
  Expr acc = c.constant(B128::zero());
  for (uint64_t o = 0; o < l.m; ++o)
    acc = acc.add(c.input(l.out_accumulate.at(o), false).mul(c.input(l.mac_acc.at(o), false)));

  c.constrain(value_in2.add(pack_bits(c, rhs)));
  // On a MAC row the factor is twiddle + value_in1, so it equals value_in1 only where the twiddle
  // column is zero.
  c.constrain(pack_bits(c, factor).add(twiddle).add(mac.mul(value_in1)));
  // With mac = 1 value_in1 cancels itself and lhs becomes acc, the running total to add to. With
  // mac = 0 it is value_in1 + acc.
  c.constrain(pack_bits(c, lhs).add(value_in1).add(mac.mul(value_in1)).add(acc), "ntt_acc");
  c.constrain(scale_zero.mul(value_in1), "ntt_scale_zero");
  // With sign = 1 the two copies of s cancel and d is left, which is how a term is subtracted
  // instead of added.
  c.constrain(value_out1.add(s_packed).add(sign.mul(s_packed.add(d_packed))));
  const Expr r_packed = pack_bits(c, remainder);
  c.constrain(value_out2.add(d_packed).add(inverse.mul(d_packed.add(r_packed))));
  const Expr term_hold = c.input(l.flag(FLAG_TERM_HOLD), false);
  c.constrain(term_hold.mul(c.input(l.value_in2, true).add(value_in2)), "ntt_copy");
  const Expr mac_continue = c.input(l.flag(FLAG_MAC_CONTINUE), false);
  for (uint64_t o = 0; o < l.m; ++o) {
    const Expr reg = c.input(l.mac_acc.at(o), false);
    const Expr next = c.input(l.mac_acc.at(o), true);
    const Expr select = c.input(l.out_select.at(o), false);
    // While mac_continue is set, a selected register takes value_out1 in the next row and an
    // unselected one keeps its value. Where the flag is zero the next value is left free.
    c.constrain(mac_continue.mul(next.add(reg).add(select.mul(value_out1.add(reg)))),
                "ntt_register");
  }

  // For 70 used bits in 3 words, columns 70 to 95 are forced to zero.
  for (uint64_t col = l.total_bits; col < 32 * l.bit_words; ++col) c.constrain(c.input(col, false));
}

}  // namespace zintra
