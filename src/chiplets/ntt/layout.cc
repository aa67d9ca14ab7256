/*
 * Assigns each value of the NTT datapath a place in the chiplet's columns. compute first sizes the
 * multiplier layouts from the width of q, then a Cursor deals out bit offsets one after another;
 * push later turns the totals into real columns and records their ids. push relies on the
 * bit_words and m that compute sets, so compute must come first.
 */
#include "chiplets/ntt/layout.h"

#include <bit>

namespace zintra {
namespace {

// Hands out consecutive bit offsets.
struct Cursor {
  uint64_t next = 0;
  // Returns the first offset of the slice and moves past it, so slices never overlap and the order
  // of calls fixes the layout.
  uint64_t take(uint64_t width) {
    const uint64_t first = next;
    next += width;
    return first;
  }
  std::vector<BitRange> take_all(const std::vector<uint64_t>& widths) {
    std::vector<BitRange> out;
    for (uint64_t width : widths) out.push_back({take(width), width});
    return out;
  }
  AddModColumns take_add_mod(uint64_t w) {
    AddModColumns a;
    a.raw_sum = take(w);
    a.raw_carries = take(w + 1);
    a.wrapped_sum = take(w);
    a.wrapped_carries = take(w + 1);
    a.wrap = take(1);
    a.check_result = take(w);
    a.check_borrows = take(w + 1);
    return a;
  }
};

}  // namespace

// Gives 12 for q = 3329, and 0 for q = 0, since countl_zero then returns 32.
uint64_t ntt_bit_width(uint32_t q) { return 32 - std::countl_zero(q); }

NttLayout NttLayout::compute(uint32_t q, const PqcWiring& wiring) {
  NttLayout l;
  l.m = wiring.max_mac_outputs();
  l.w = ntt_bit_width(q);
  const uint64_t w = l.w;
  l.mul = schoolbook_mul_layout(w, w);
  l.qmul = mul_const_layout(w, q);
  Cursor c;
  l.lhs_bits = c.take(w);
  l.rhs_bits = c.take(w);
  l.factor_bits = c.take(w);
  l.mul_in_bits = c.take(w);
  l.addend_bits = c.take(w);
  l.sum_bits = c.take(w);
  l.sum_mod = c.take_add_mod(w);
  l.diff_bits = c.take(w);
  l.diff_mod = c.take_add_mod(w);
  l.diff_check_result = c.take(w);
  l.diff_check_borrows = c.take(w + 1);
  l.pp0_bits = c.take(l.mul.operand_width);
  l.mul_sums = c.take_all(l.mul.sum_widths);
  l.mul_carries = c.take_all(l.mul.carry_widths);
  l.product_bits = c.take(l.mul.result_width);
  l.quotient_bits = c.take(w);
  l.remainder_bits = c.take(w);
  l.qmul_bits = c.take(l.qmul.result_width);
  l.qmul_sums = c.take_all(l.qmul.result_widths);
  l.qmul_carries = c.take_all(l.qmul.carry_widths);
  l.reduce_carries = c.take(l.qmul.result_width + 1);
  l.rem_check_result = c.take(w);
  l.rem_check_borrows = c.take(w + 1);
  l.total_bits = c.next;
  // Rounds up to whole 32-bit words, so 33 bits take 2 words.
  l.bit_words = (l.total_bits + 31) / 32;
  l.add_widths = {w, w + 1, w, w + 1};
  // Sums the seven slices of take_add_mod: three of w, three of w + 1 and the wrap bit.
  l.add_block_width = 6 * w + 4;
  return l;
}

// The ids follow the order of these calls, so moving one shifts the ids of the groups after it.
// The fixed groups add 5 + 5 + 10 columns and the three MAC groups 3m, matching virtual_width.
void NttLayout::push(ColumnLayoutBuilder& builder) {
  builder.push_packed_words(bit_words);
  const ColRange values = builder.push_columns(5, ColumnType::B32);
  value_in1 = values.at(0);
  value_in2 = values.at(1);
  value_out1 = values.at(2);
  value_out2 = values.at(3);
  twiddle = values.at(4);
  mac_acc = builder.push_columns(m, ColumnType::B32);
  const ColRange labels = builder.push_columns(5, ColumnType::B16);
  poly_in1 = labels.at(0);
  poly_in2 = labels.at(1);
  poly_out = labels.at(2);
  pos1 = labels.at(3);
  pos2 = labels.at(4);
  const ColRange flag_cols = builder.push_columns(NTT_FLAG_COUNT, ColumnType::Bit);
  for (uint64_t f = 0; f < NTT_FLAG_COUNT; ++f) flags[f] = flag_cols.at(f);
  out_select = builder.push_columns(m, ColumnType::Bit);
  out_accumulate = builder.push_columns(m, ColumnType::Bit);
}

}  // namespace zintra
