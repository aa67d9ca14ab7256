/*
 * Constrains binary multiplication, by a second bit vector or by a fixed constant, as a series of
 * carry-chain additions. Both functions add one shifted copy of the operand at a time, and each
 * intermediate sum feeds the next addition until the last one lands in the result. The caller
 * supplies the bits of the sums and carries, and the length checks tie their number to the number
 * of additions.
 */
#include "chiplets/ntt/mul_gadgets.h"

#include <string>

#include "chiplets/gadgets.h"
#include "core/abort.h"

namespace zintra {
namespace {

std::string num(uint64_t v) { return std::to_string(v); }

// x << shift as a list of n expressions, the zero node outside x.
std::vector<Expr> shifted(std::span<const Expr> x, uint64_t shift, uint64_t n, Expr zero) {
  std::vector<Expr> out(n, zero);
  // Bits that would land at place n or beyond are dropped.
  for (uint64_t i = 0; i < x.size() && i + shift < n; ++i) out[i + shift] = x[i];
  return out;
}

// x padded with the zero node up to n entries (a longer x stays whole).
std::vector<Expr> extended(std::span<const Expr> x, uint64_t n, Expr zero) {
  std::vector<Expr> out(x.begin(), x.end());
  while (out.size() < n) out.push_back(zero);
  return out;
}

}  // namespace

void schoolbook_mul(Circuit& c, std::span<const Expr> a, std::span<const Expr> b,
                    std::span<const Expr> pp0, std::span<const std::vector<Expr>> sums,
                    std::span<const std::vector<Expr>> carries, std::span<const Expr> product) {
  check(!a.empty() && !b.empty(), "schoolbook_mul: operand widths must be > 0 (a=" +
                                      num(a.size()) + ", b=" + num(b.size()) + ")");
  check(a.size() == b.size(), "schoolbook_mul: operand widths must match (" + num(a.size()) +
                                  " vs " + num(b.size()) + ")");
  // One addition follows for each bit of b after the first, and each needs its own carries. With
  // 3-bit operands that makes two additions, two carry vectors and one intermediate sum.
  check(carries.size() + 1 == b.size(), "schoolbook_mul: carries length " +
                                            num(carries.size()) + " != b_width-1 (" +
                                            num(b.size() - 1) + ")");
  const uint64_t last = b.size() - 1;
  check(last == 0 || sums.size() + 1 == last, "schoolbook_mul: sums length " +
                                                  num(sums.size()) + " != b_width-2 (" +
                                                  num(last == 0 ? 0 : last - 1) + ")");
  check(last == 0 || !carries[0].empty(), "schoolbook_mul: carries[0] is empty");
  const Expr zero = c.constant(B128::zero());
  for (uint64_t i = 0; i < pp0.size(); ++i) {
    boolean_constraint(c, pp0[i]);
    // Row 0 is b[0] times a, and places beyond a must be zero. Later rows are built as expressions
    // and need no columns.
    c.constrain(i < a.size() ? pp0[i].add(b[0].mul(a[i])) : pp0[i]);
  }
  // One-bit operands need no addition: the product is row 0 padded with zeros.
  if (last == 0) {
    for (uint64_t i = 0; i < product.size(); ++i)
      c.constrain(i < pp0.size() ? product[i].add(pp0[i]) : product[i]);
    return;
  }
  std::span<const Expr> previous = pp0;
  for (uint64_t j = 1; j <= last; ++j) {
    std::span<const Expr> output = j == last ? product : std::span<const Expr>(sums[j - 1]);
    // The first addition takes its width from its carries, which hold one entry more than the sum;
    // later ones use the width of their output.
    const uint64_t n = j == 1 ? carries[0].size() - 1 : output.size();
    std::vector<Expr> row(n, zero);
    for (uint64_t i = 0; i < a.size() && i + j < n; ++i) row[i + j] = b[j].mul(a[i]);
    add_carry_chain(c, extended(previous, n, zero), row, output, carries[j - 1]);
    // The sum just constrained becomes the running total for the next row, so the additions must
    // go from low j to high.
    previous = output;
  }
}

void mul_const(Circuit& c, std::span<const Expr> x, uint32_t constant,
               std::span<const Expr> result, std::span<const std::vector<Expr>> sums,
               std::span<const std::vector<Expr>> carries) {
  check(constant != 0, "mul_const: constant must be > 0");
  // Lists the set bits of the constant in rising order: 3329 gives 0, 8, 10, 11, hence three
  // additions with two intermediate sums.
  std::vector<uint64_t> p;
  for (uint64_t bit = 0; bit < 32; ++bit)
    if ((constant >> bit) & 1) p.push_back(bit);
  const uint64_t k = p.size();
  // A power of two only shifts x, so each result bit equals one bit of x or zero, and sums and
  // carries are not read.
  if (k == 1) {
    for (uint64_t i = 0; i < result.size(); ++i)
      c.constrain(i >= p[0] && i < p[0] + x.size() ? result[i].add(x[i - p[0]]) : result[i]);
    return;
  }
  check(sums.size() == k - 2, "mul_const: scratch_results length " + num(sums.size()) +
                                  " != popcount-2 (" + num(k - 2) + ")");
  check(carries.size() == k - 1, "mul_const: scratch_carries length " + num(carries.size()) +
                                     " != popcount-1 (" + num(k - 1) + ")");
  const Expr zero = c.constant(B128::zero());
  // Room for x shifted by the second set bit, plus one place for the carry: 12 bits times 3329
  // gives 12 + 8 + 1 = 21.
  const uint64_t n1 = x.size() + p[1] + 1;
  check(carries[0].size() == n1 + 1, "mul_const: carry_0 length " + num(carries[0].size()) +
                                         " != width+1 (" + num(n1 + 1) + ")");
  if (k == 2) {
    check(result.size() == n1, "mul_const: result_bits length " + num(result.size()) +
                                   " != expected width " + num(n1));
    add_carry_chain(c, shifted(x, p[0], n1, zero), shifted(x, p[1], n1, zero), result,
                    carries[0]);
    return;
  }
  add_carry_chain(c, shifted(x, p[0], n1, zero), shifted(x, p[1], n1, zero), sums[0],
                  carries[0]);
  // Handles the middle set bits, adding x << p[i] to the previous sum. With three set bits the
  // loop does not run, and the final addition reads sums[0] directly.
  for (uint64_t i = 2; i <= k - 2; ++i) {
    const uint64_t n = sums[i - 1].size();
    check(carries[i - 1].size() == n + 1, "mul_const: carry[" + num(i) + "] length " +
                                              num(carries[i - 1].size()) + " != width+1 (" +
                                              num(n + 1) + ")");
    add_carry_chain(c, extended(sums[i - 2], n, zero), shifted(x, p[i], n, zero), sums[i - 1],
                    carries[i - 1]);
  }
  // The highest set bit is added last, straight into result, so this addition has no entry in
  // sums.
  const uint64_t nf = result.size();
  check(carries[k - 2].size() == nf + 1, "mul_const: final carry length " +
                                             num(carries[k - 2].size()) + " != width+1 (" +
                                             num(nf + 1) + ")");
  add_carry_chain(c, extended(sums[k - 3], nf, zero), shifted(x, p[k - 1], nf, zero), result,
                  carries[k - 2]);
}

}  // namespace zintra
