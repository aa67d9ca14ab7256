/*
 * Emits constraints that tie bit columns together for packing, addition, range checks, modular
 * addition and products of selected powers, and computes column widths for two multiplication
 * layouts. A constrained expression must be zero and the field has characteristic 2, so adding two
 * terms states that they are equal, a sum of bits is XOR and a product is AND. Bit lists start at
 * the least significant bit.
 */
#include "chiplets/gadgets.h"

#include <algorithm>
#include <string>

#include "core/abort.h"

namespace zintra {
namespace {

// Aborts with `what` and the two numbers filled into its "{}" placeholders.
void check_len(bool ok, std::string_view what, uint64_t x, uint64_t y) {
  if (ok) return;
  std::string text(what);
  for (uint64_t v : {x, y}) {
    const size_t at = text.find("{}");
    if (at == std::string::npos) break;
    text.replace(at, 2, std::to_string(v));
  }
  abort_with(text);
}

// Bit i of a 32-bit value; 0 from bit 32 on.
bool bit_of(uint32_t v, uint64_t i) { return i < 32 && ((v >> i) & 1) != 0; }

// Const(0), then per bit Const(e_i), Mul(bit, Const), Add(acc, Mul).
Expr packed_sum(Circuit& c, std::span<const Expr> bits) {
  Expr acc = c.constant(B128::zero());
  for (size_t i = 0; i < bits.size(); ++i) {
    Expr unit = c.constant(canonical_unit(static_cast<unsigned>(i % 128)));
    acc = acc.add(bits[i].mul(unit));
  }
  return acc;
}

}  // namespace

// x * x = x has only the roots 0 and 1 in a field.
void boolean_constraint(Circuit& c, Expr x) { c.constrain(x.mul(x).add(x), "boolean"); }

void bit_packing(Circuit& c, Expr value, std::span<const Expr> bits) {
  check_len(bits.size() <= 64, "bit_packing: bits length {} exceeds 64-bit limit", bits.size(), 0);
  Expr acc = packed_sum(c, bits);
  c.constrain(value.add(acc));
}

Expr pack_bits(Circuit& c, std::span<const Expr> bits) { return packed_sum(c, bits); }

// Subtracts the value from bound - 1 bit by bit and requires no final borrow. For bound 6 in 3
// bits, 4 leaves 1 with borrow 0, while 6 ends with borrow 1 and fails the last constraint. The
// value bits need no boolean constraint: r and b are bits, which makes v one.
void range_check(Circuit& c, std::span<const Expr> value_bits, std::span<const Expr> result_bits,
                 std::span<const Expr> borrow_bits, uint32_t bound) {
  const uint64_t n = value_bits.size();
  // With 0, bound - 1 would wrap to the largest 32-bit value.
  check(bound > 0, "range_check: bound must be > 0");
  check_len(result_bits.size() == n, "range_check: result_bits length {} != value width {}",
            result_bits.size(), n);
  check_len(borrow_bits.size() == n + 1, "range_check: borrow_bits length {} != n+1 ({})",
            borrow_bits.size(), n + 1);
  // Bits of top from n on are not read, so bound - 1 has to fit in n bits.
  const uint32_t top = bound - 1;
  c.constrain(borrow_bits[0]);
  for (uint64_t i = 0; i < n; ++i) {
    const Expr v = value_bits[i], r = result_bits[i], b = borrow_bits[i], b1 = borrow_bits[i + 1];
    boolean_constraint(c, r);
    boolean_constraint(c, b1);
    if (bit_of(top, i)) {
      Expr one = c.constant(B128::one());
      c.constrain(r.add(one).add(v).add(b));  // r = 1 + v + b
      c.constrain(b1.add(v.mul(b)));          // b' = v b
    } else {
      c.constrain(r.add(v).add(b));  // r = v + b
      Expr s = b1.add(v).add(b);
      c.constrain(s.add(v.mul(b)));  // b' = v or b
    }
  }
  c.constrain(borrow_bits[n]);
}

// Ripples the carry up from bit 0: 3 + 1 in 2 bits gives result 0 and carry_bits[2] = 1. That last
// carry is left to the caller as the sum's top bit. The a and b bits are not constrained to 0 or 1
// here.
void add_carry_chain(Circuit& c, std::span<const Expr> a_bits, std::span<const Expr> b_bits,
                     std::span<const Expr> result_bits, std::span<const Expr> carry_bits) {
  const uint64_t n = a_bits.size();
  check_len(b_bits.size() == n, "add_carry_chain: b_bits length {} != a_bits length {}",
            b_bits.size(), n);
  check_len(result_bits.size() == n, "add_carry_chain: result_bits length {} != operand width {}",
            result_bits.size(), n);
  check_len(carry_bits.size() == n + 1, "add_carry_chain: carry_bits length {} != n+1 ({})",
            carry_bits.size(), n + 1);
  c.constrain(carry_bits[0]);
  for (uint64_t j = 0; j < n; ++j) {
    const Expr a = a_bits[j], b = b_bits[j], r = result_bits[j];
    const Expr k = carry_bits[j], k1 = carry_bits[j + 1];
    boolean_constraint(c, r);
    boolean_constraint(c, k1);
    c.constrain(r.add(a).add(b).add(k));  // r = a + b + k
    Expr s = k1.add(a.mul(b));
    s = s.add(a.mul(k));
    c.constrain(s.add(b.mul(k)));  // k' = majority(a, b, k)
  }
}

// States a + b = result + wrap * modulus, then result < modulus. With modulus 7 in 3 bits, 5 + 4 =
// 9 needs wrap 1 and result 2. One wrap covers sums below twice the modulus, as when both operands
// are reduced.
void mod_add(Circuit& c, std::span<const Expr> a_bits, std::span<const Expr> b_bits,
             std::span<const Expr> result_bits, const ModAddScratch& scratch, uint32_t modulus) {
  const uint64_t n = a_bits.size();
  check_len(b_bits.size() == n, "mod_add: b_bits length {} != a_bits length {}", b_bits.size(), n);
  check_len(result_bits.size() == n, "mod_add: result_bits length {} != operand width {}",
            result_bits.size(), n);
  boolean_constraint(c, scratch.wrap);
  add_carry_chain(c, a_bits, b_bits, scratch.sum_bits, scratch.sum_carries);
  std::vector<Expr> selected;
  selected.reserve(n);
  for (uint64_t i = 0; i < n; ++i) {
    selected.push_back(bit_of(modulus, i) ? scratch.wrap : c.constant(B128::zero()));
  }
  add_carry_chain(c, result_bits, selected, scratch.check_bits, scratch.check_carries);
  c.constant(B128::zero());  // pads unequal lists, which the checks above exclude
  for (uint64_t j = 0; j < n; ++j) c.constrain(scratch.sum_bits[j].add(scratch.check_bits[j]));
  // Without the top carry, 9 and 1 would agree in 3 bits.
  c.constrain(scratch.sum_carries[n].add(scratch.check_carries[n]));
  range_check(c, result_bits, scratch.range_bits, scratch.range_borrows, modulus);
}

// The factor 1 + bit * (p + 1) is p for bit 1 and 1 for bit 0, so columns[j] is the product of the
// powers selected by bits 0 to 2j + 1. Bits 1, 0, 1, 0 give p0, then p0 * p2.
void exp_chain(Circuit& c, std::span<const Expr> bits, std::span<const Expr> columns,
               std::span<const B128> powers) {
  const uint64_t k = columns.size();
  check_len(bits.size() == 2 * k, "exp chain: {} bits for {} columns", bits.size(), k);
  check_len(powers.size() == bits.size(), "exp chain: {} bits against {} powers", bits.size(),
            powers.size());
  const Expr one = c.constant(B128::one());
  Expr prev = one;
  for (uint64_t j = 0; j < k; ++j) {
    const Expr q0 = c.constant(powers[2 * j] + B128::one());
    const Expr q1 = c.constant(powers[2 * j + 1] + B128::one());
    const Expr t = prev.mul(one.add(bits[2 * j].mul(q0)));
    const Expr u = t.mul(one.add(bits[2 * j + 1].mul(q1)));
    c.constrain(columns[j].add(u));
    // Going on from the column, not from u, stops the degree from growing along the chain.
    prev = columns[j];
  }
}

// For a = 4, b = 3 the sums are {6}, the carries {7, 8} and the total 4 + 6 + 7 + 8 = 25, which
// leaves out result_width 7. Writing k + 2 <= b avoids b - 2, which would wrap for b = 1.
SchoolbookMulLayout schoolbook_mul_layout(uint64_t a, uint64_t b) {
  check_len(a > 0 && b > 0, "schoolbook_mul_layout: operand widths must be > 0 (a={}, b={})", a, b);
  SchoolbookMulLayout l;
  for (uint64_t k = 1; k + 2 <= b; ++k) l.sum_widths.push_back(a + k + 1);
  for (uint64_t k = 1; k + 1 <= b; ++k) l.carry_widths.push_back(a + k + 2);
  l.operand_width = a;
  l.result_width = a + b;
  l.total_columns = a;
  for (uint64_t w : l.sum_widths) l.total_columns += w;
  for (uint64_t w : l.carry_widths) l.total_columns += w;
  return l;
}

// Sizes the chain that adds one shifted operand per set bit. For a = 4 and constant 11 (bits 0, 1,
// 3) the first sum is 6 wide with 7 carries, the second max(6, 7) + 1 = 8 with 9. A single set bit
// is a plain shift with no adder.
MulConstPartialWidths mul_const_partial_widths(uint64_t a, uint32_t constant) {
  std::vector<uint64_t> set;
  for (uint64_t i = 0; i < 32; ++i)
    if (bit_of(constant, i)) set.push_back(i);
  MulConstPartialWidths w;
  if (set.empty()) {
    w.result_width = 1;
    return w;
  }
  if (set.size() == 1) {
    w.result_width = a + set[0];
    return w;
  }
  uint64_t h = a + set[1];
  w.carry_widths.push_back(h + 2);
  uint64_t width = h + 1;
  for (size_t j = 2; j < set.size(); ++j) {
    w.result_widths.push_back(width);  // w_(j-1)
    h = std::max(width, a + set[j]);
    w.carry_widths.push_back(h + 2);
    width = h + 1;
  }
  w.result_width = width;
  return w;
}

MulConstLayout mul_const_layout(uint64_t a, uint32_t constant) {
  MulConstPartialWidths p = mul_const_partial_widths(a, constant);
  MulConstLayout l;
  const uint64_t r = p.result_width;
  l.result_widths = std::move(p.result_widths);
  l.carry_widths = std::move(p.carry_widths);
  l.result_width = r;
  l.result_width_again = r;
  l.result_width_plus_one = r + 1;
  l.operand_width = a;
  l.operand_width_plus_one = a + 1;
  // This part is a + (a + 1) + r + (r + 1). For a = 4 and constant 11, r = 8 gives 26, and the
  // partial widths 6, 7 and 9 bring it to 48.
  l.total_columns = 2 * a + 2 * r + 2;
  for (uint64_t v : l.result_widths) l.total_columns += v;
  for (uint64_t v : l.carry_widths) l.total_columns += v;
  return l;
}

}  // namespace zintra
