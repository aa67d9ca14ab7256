/*
 * Tests the arithmetic gadgets by building their constraints in a Circuit, turning it into an AST
 * and evaluating the roots on concrete rows. Small widths are checked exhaustively: the satisfying
 * rows must be honest, and their number per input must be exactly one or zero. Modular addition
 * and the exponent chain use computed honest rows instead, and then change one column at a time to
 * see that some root fails. Because the evaluator finds a value by column number, a row must be
 * filled in the same order in which the columns were taken. The last tests cover empty and extreme
 * shapes, assertion texts and the width layouts.
 */
#include "chiplets/gadgets.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "field/canonical.h"
#include "support/ast_eval.h"
#include "support/expect_abort.h"

namespace zintra {
namespace {

using test::ast_vanishes;

// Column c of a row holds values[c]; next-row reads are not used by the gadgets.
test::RowValues row_of(const std::vector<B128>& values) {
  // The returned function keeps a reference to the vector, so the row must outlive it. A column
  // beyond the row throws through at() instead of reading stray memory.
  return [&values](uint64_t c, bool) { return values.at(c); };
}

// Lowest bit first: bits_of(5, 4) gives 1, 0, 1, 0, and n = 0 gives an empty vector.
std::vector<B128> bits_of(uint64_t v, uint64_t n) {
  std::vector<B128> out;
  for (uint64_t i = 0; i < n; ++i) out.push_back(B128((v >> i) & 1, 0));
  return out;
}

// Columns first .. first + n - 1 as inputs.
struct Cols {
  // The first column not yet taken, which is also the row length the gadget needs once all takes
  // are done.
  uint64_t next = 0;
  std::vector<Expr> take(Circuit& c, uint64_t n) {
    std::vector<Expr> out = input_range(c, next, n);
    next += n;
    return out;
  }
};

uint64_t count_label(const ConstraintAst& ast, std::string_view label) {
  uint64_t n = 0;
  for (const auto& l : ast.labels) n += l == label;
  return n;
}

// Every assignment of `width` bit columns, in order; the number that satisfy every root
// with the first `lead` bits equal to each prefix value.
std::vector<uint64_t> satisfying_by_prefix(const ConstraintAst& ast, uint64_t width, uint64_t lead,
                                           const std::function<bool(uint64_t)>& expect_ok) {
  // One counter per prefix value. With lead = 0 there is a single counter that takes in all
  // satisfying rows.
  std::vector<uint64_t> per_prefix(uint64_t{1} << lead);
  for (uint64_t a = 0; a < (uint64_t{1} << width); ++a) {
    const std::vector<B128> row = bits_of(a, width);
    if (!ast_vanishes(ast, row_of(row))) continue;
    ++per_prefix[a & ((uint64_t{1} << lead) - 1)];
    // This catches a dishonest row that the roots accept. An honest row that they refuse shows up
    // in the caller's check of the counts, so both halves are needed.
    EXPECT_TRUE(expect_ok(a)) << "assignment " << a;
  }
  return per_prefix;
}

TEST(GadgetsTest, RangeCheckAcceptsExactlyTheHonestDifference) {
  for (uint64_t n = 0; n <= 4; ++n) {
    // The top bound, 2^n, accepts all n-bit values; for n = 0 that leaves bound 1 and value 0.
    for (uint64_t bound = 1; bound <= (uint64_t{1} << n); ++bound) {
      Circuit c;
      Cols cols;
      auto v = cols.take(c, n), r = cols.take(c, n), borrow_bits = cols.take(c, n + 1);
      range_check(c, v, r, borrow_bits, static_cast<uint32_t>(bound));
      const ConstraintAst ast = std::move(c).into_ast();
      // The constant 2 comes from the borrow column at each end, as the n = 0 case in EdgeShapes
      // shows. The other 4n roots grow with the width.
      ASSERT_EQ(ast.roots.size(), 2 + 4 * n);
      EXPECT_EQ(count_label(ast, "boolean"), 2 * n);
      // Value bits first, then the result bits: exactly result = bound - 1 - value.
      auto honest = [&](uint64_t a) {
        // The borrow bits above position 2n are not looked at here. The count of one per value
        // shows that they are fixed too. With n = 2 and bound = 3, value 1 needs result 1, while
        // value 3 matches no row.
        const uint64_t value = a & ((1u << n) - 1), result = (a >> n) & ((1u << n) - 1);
        return value < bound && result == bound - 1 - value;
      };
      const auto per_value = satisfying_by_prefix(ast, 3 * n + 1, n, honest);
      for (uint64_t value = 0; value < per_value.size(); ++value) {
        // Exactly one row per value in range means that the result and borrow bits leave no
        // freedom; zero for the rest means that no choice of them rescues a value that is too
        // large.
        EXPECT_EQ(per_value[value], value < bound ? 1u : 0u) << n << " " << bound << " " << value;
      }
    }
  }
}

TEST(GadgetsTest, AddCarryChainAcceptsExactlyTheSum) {
  for (uint64_t n = 0; n <= 3; ++n) {
    Circuit c;
    Cols cols;
    auto a = cols.take(c, n), b = cols.take(c, n), r = cols.take(c, n), k = cols.take(c, n + 1);
    add_carry_chain(c, a, b, r, k);
    const ConstraintAst ast = std::move(c).into_ast();
    ASSERT_EQ(ast.roots.size(), 1 + 4 * n);
    EXPECT_EQ(count_label(ast, "boolean"), 2 * n);
    const uint64_t mask = (uint64_t{1} << n) - 1;
    auto honest = [&](uint64_t x) {
      const uint64_t a_value = x & mask, b_value = (x >> n) & mask,
                     result_value = (x >> (2 * n)) & mask;
      // Carries occupy columns 3n to 4n, so the carry out is bit 4n. It is part of the sum: for n
      // = 2, 3 + 2 gives result 1 and carry out 1, since 1 + 4 = 5.
      const uint64_t carry_out = (x >> (3 * n + n)) & 1;
      return result_value + (carry_out << n) == a_value + b_value;
    };
    const auto per_operands = satisfying_by_prefix(ast, 4 * n + 1, 2 * n, honest);
    // An overflowing sum is accepted as well, with its carry out set, so no pair of operands has a
    // count of zero.
    for (uint64_t count : per_operands) EXPECT_EQ(count, 1u) << n;
  }
}

TEST(GadgetsTest, BitPackingAcceptsExactlyTheValuesBits) {
  for (uint64_t n = 0; n <= 4; ++n) {
    Circuit c;
    const Expr value = c.input(0, false);
    const auto bits = input_range(c, 1, n);
    bit_packing(c, value, bits);
    const ConstraintAst ast = std::move(c).into_ast();
    ASSERT_EQ(ast.roots.size(), 1u);
    // Values one past the n-bit range match no bits.
    for (uint64_t v = 0; v <= (uint64_t{1} << n); ++v) {
      uint64_t satisfied = 0;
      for (uint64_t a = 0; a < (uint64_t{1} << n); ++a) {
        std::vector<B128> row = bits_of(a, n);
        // The packed value is column 0 and the bits start at column 1, so the value goes in front.
        row.insert(row.begin(), B128(v, 0));
        if (ast_vanishes(ast, row_of(row))) {
          ++satisfied;
          EXPECT_EQ(a, v);
        }
      }
      EXPECT_EQ(satisfied, v < (uint64_t{1} << n) ? 1u : 0u) << n << " " << v;
    }
  }
}

TEST(GadgetsTest, PackBits) {
  Circuit c;
  const Expr empty = pack_bits(c, {});
  ASSERT_EQ(c.nodes().size(), 1u);
  // An empty list still yields a usable expression, and its single node is a zero constant.
  EXPECT_EQ(c.nodes()[empty.index()].as<AstNode::Const>()->value, B128::zero());
  const auto bits = input_range(c, 0, 130);
  const Expr packed = pack_bits(c, bits);
  const ConstraintAst probe = [&] {
    // The evaluator returns root values, so the packed expression is made a root to read its
    // value. It is not expected to vanish here.
    c.constrain(packed);
    return std::move(c).into_ast();
  }();
  EXPECT_TRUE(probe.roots.size() == 1);
  // Bits 2, 64 and 129 (which wraps to e_1) give e_2 + e_64 + e_1.
  std::vector<B128> row(130, B128::zero());
  row[2] = row[64] = row[129] = B128::one();
  const auto roots = test::eval_ast_roots(probe, row_of(row));
  // The low word holds e_1 and e_2, giving 0b110, and the high word holds e_64 as its bit 0.
  EXPECT_EQ(roots[0], B128(0b110, 1));
}

// a + b with ripple carries: n sum bits, n + 1 carries from the carry in 0.
void carry_chain(uint64_t x, uint64_t y, uint64_t n, std::vector<B128>& sum,
                 std::vector<B128>& carries) {
  uint64_t k = 0;
  carries.push_back(B128::zero());
  for (uint64_t i = 0; i < n; ++i) {
    const uint64_t x_bit = (x >> i) & 1, y_bit = (y >> i) & 1;
    sum.push_back(B128(x_bit ^ y_bit ^ k, 0));
    k = (x_bit & y_bit) | (x_bit & k) | (y_bit & k);
    carries.push_back(B128(k, 0));
  }
}

// (top - v) bit by bit with borrows from 0.
void borrow_chain(uint64_t top, uint64_t v, uint64_t n, std::vector<B128>& diff,
                  std::vector<B128>& borrows) {
  uint64_t b = 0;
  borrows.push_back(B128::zero());
  for (uint64_t i = 0; i < n; ++i) {
    const int64_t d = int64_t((top >> i) & 1) - int64_t((v >> i) & 1) - int64_t(b);
    // d lies between -2 and 1. Its lowest bit is the difference bit even when negative: -1 gives 1
    // and -2 gives 0, both with a borrow.
    diff.push_back(B128(uint64_t(d) & 1, 0));
    b = d < 0;
    borrows.push_back(B128(b, 0));
  }
}

TEST(GadgetsTest, ModAddHonestRowsVanishAndEveryBitFlipFails) {
  for (uint32_t m : {3u, 5u, 7u, 13u}) {
    // The width of the largest residue, m - 1: 2 bits for m = 3, 3 for 5 and 7, 4 for 13. The
    // builtin is undefined for zero, so m must be at least 2.
    const uint64_t n = 64 - __builtin_clzll(m - 1);
    Circuit c;
    Cols cols;
    auto a = cols.take(c, n), b = cols.take(c, n), r = cols.take(c, n);
    // Braced initializers run left to right, so the scratch columns are numbered in field order.
    // The row built below must follow that same order.
    ModAddScratch s{cols.take(c, n),     cols.take(c, n + 1), cols.take(c, n),
                    cols.take(c, n + 1), cols.take(c, 1)[0],  cols.take(c, n),
                    cols.take(c, n + 1)};
    mod_add(c, a, b, r, s, m);
    const ConstraintAst ast = std::move(c).into_ast();
    ASSERT_EQ(ast.roots.size(), 13 * n + 6) << m;
    for (uint64_t x = 0; x < m; ++x) {
      for (uint64_t y = 0; y < m; ++y) {
        const uint64_t wrap = x + y >= m, res = (x + y) % m;
        std::vector<B128> row = bits_of(x, n), tail = bits_of(y, n);
        row.insert(row.end(), tail.begin(), tail.end());
        tail = bits_of(res, n);
        row.insert(row.end(), tail.begin(), tail.end());
        std::vector<B128> sum, sum_k, chk, chk_k, diff, borrows;
        carry_chain(x, y, n, sum, sum_k);
        // Adding back the subtracted modulus must reproduce x + y, carry out included. For m = 5
        // and x = y = 4 the result is 3, and both 4 + 4 and 3 + 5 leave 000 with carry 1.
        carry_chain(res, wrap ? m : 0, n, chk, chk_k);
        // Subtracting from m - 1 without a final borrow is what shows the result to be below m.
        borrow_chain(m - 1, res, n, diff, borrows);
        for (auto* part : {&sum, &sum_k, &chk, &chk_k})
          row.insert(row.end(), part->begin(), part->end());
        row.push_back(B128(wrap, 0));
        for (auto* part : {&diff, &borrows}) row.insert(row.end(), part->begin(), part->end());
        // Catches a part left out of the row or given the wrong length, before a wrong column
        // could be blamed on the gadget.
        ASSERT_EQ(row.size(), cols.next);
        ASSERT_TRUE(ast_vanishes(ast, row_of(row))) << m << " " << x << " " << y;
        for (size_t col = 0; col < row.size(); ++col) {
          std::vector<B128> flipped = row;
          // Addition is XOR in this field, so adding one turns 0 into 1 and 1 into 0.
          flipped[col] += B128::one();
          EXPECT_FALSE(ast_vanishes(ast, row_of(flipped)))
              << m << " " << x << " " << y << " " << col;
        }
      }
    }
  }
}

TEST(GadgetsTest, ExpChainFollowsTheProduct) {
  constexpr uint64_t K = 3;
  // None of these is zero or one. With a power of one, flipping its exponent bit would leave the
  // product unchanged and the flip check below would fail.
  const std::vector<B128> powers = {B128(2, 0),      B128(0x1b, 7),
                                    B128(0xdead, 0), B128(5, 0x8000000000000000),
                                    B128(0x77, 0),   B128(9, 9)};
  Circuit c;
  auto bits = input_range(c, 0, 2 * K);
  auto acc = input_range(c, 2 * K, K);
  exp_chain(c, bits, acc, powers);
  const ConstraintAst ast = std::move(c).into_ast();
  ASSERT_EQ(ast.roots.size(), K);
  for (uint64_t e = 0; e < (uint64_t{1} << (2 * K)); ++e) {
    std::vector<B128> row = bits_of(e, 2 * K);
    B128 prod = B128::one();
    for (uint64_t j = 0; j < K; ++j) {
      // Two exponent bits feed each accumulator, which holds the running product after its pair.
      // For e = 6, bits 1 and 2 are set: the first is powers[1], and the second and third are
      // powers[1] times powers[2].
      for (uint64_t t = 2 * j; t < 2 * j + 2; ++t)
        if ((e >> t) & 1) prod = mul_canonical(prod, powers[t]);
      row.push_back(prod);
    }
    ASSERT_TRUE(ast_vanishes(ast, row_of(row))) << e;
    for (size_t col = 0; col < row.size(); ++col) {
      std::vector<B128> flipped = row;
      flipped[col] += B128::one();
      EXPECT_FALSE(ast_vanishes(ast, row_of(flipped))) << e << " " << col;
    }
  }
  // No columns: only the Const one.
  Circuit empty;
  exp_chain(empty, {}, {}, {});
  ASSERT_EQ(empty.nodes().size(), 1u);
  EXPECT_TRUE(empty.roots().empty());
}

TEST(GadgetsTest, EdgeShapes) {
  {  // n = 0: borrow 0 registered first and last.
    Circuit c;
    const auto borrow_bits = input_range(c, 0, 1);
    range_check(c, {}, {}, borrow_bits, 1);
    // The same node is registered twice, so constraining a node again adds another root.
    EXPECT_EQ(c.roots(), (std::vector<uint32_t>{borrow_bits[0].index(), borrow_bits[0].index()}));
  }
  {  // n = 0: only the carry in.
    Circuit c;
    const auto k = input_range(c, 0, 1);
    add_carry_chain(c, {}, {}, {}, k);
    EXPECT_EQ(c.roots(), (std::vector<uint32_t>{k[0].index()}));
  }
  {  // 64 bits are allowed; no bits pin the value to 0.
    Circuit c;
    bit_packing(c, c.input(0, false), input_range(c, 1, 64));
    // The same value column serves both packings, so the first root checks 64 bits and the second
    // is the value itself.
    bit_packing(c, c.input(0, false), {});
    const ConstraintAst ast = std::move(c).into_ast();
    EXPECT_EQ(ast.roots.size(), 2u);
    std::vector<B128> row(65, B128::zero());
    EXPECT_TRUE(ast_vanishes(ast, row_of(row)));
    row[0] = B128::one();
    EXPECT_EQ(test::eval_ast_roots(ast, row_of(row))[1], B128::one());
  }
  {  // m = 3 has no zero bit below n = 2: one Const(0), the pad.
    Circuit c;
    Cols cols;
    auto a = cols.take(c, 2), b = cols.take(c, 2), r = cols.take(c, 2);
    ModAddScratch s{cols.take(c, 2),    cols.take(c, 3), cols.take(c, 2), cols.take(c, 3),
                    cols.take(c, 1)[0], cols.take(c, 2), cols.take(c, 3)};
    mod_add(c, a, b, r, s, 3);
    uint64_t zeros = 0;
    for (const AstNode& node : c.nodes()) {
      const auto* k = node.as<AstNode::Const>();
      zeros += k && k->value.is_zero();
    }
    EXPECT_EQ(zeros, 1u);
  }
}

TEST(GadgetsTest, AssertionTexts) {
  Circuit c;
  const auto x = input_range(c, 0, 70);
  // A view of the first columns of x. x holds 70, so even the over-long request for 65 stays
  // inside it.
  auto n = [&](size_t count) { return std::span<const Expr>(x.data(), count); };
  // The scratch lists are empty, yet the cases with a wrong operand or result length expect
  // mod_add's own texts, so those checks come before the scratch is used.
  ModAddScratch scratch{{}, {}, {}, {}, x[0], {}, {}};
  const std::vector<std::pair<std::function<void()>, std::string>> cases = {
      {[&] { bit_packing(c, x[0], n(65)); }, "bit_packing: bits length 65 exceeds 64-bit limit"},
      {[&] { range_check(c, n(2), n(2), n(3), 0); }, "range_check: bound must be > 0"},
      {[&] { range_check(c, n(2), n(3), n(3), 4); },
       "range_check: result_bits length 3 != value width 2"},
      {[&] { range_check(c, n(2), n(2), n(2), 4); },
       "range_check: borrow_bits length 2 != n+1 (3)"},
      {[&] { add_carry_chain(c, n(2), n(1), n(2), n(3)); },
       "add_carry_chain: b_bits length 1 != a_bits length 2"},
      {[&] { add_carry_chain(c, n(2), n(2), n(4), n(3)); },
       "add_carry_chain: result_bits length 4 != operand width 2"},
      {[&] { add_carry_chain(c, n(2), n(2), n(2), n(2)); },
       "add_carry_chain: carry_bits length 2 != n+1 (3)"},
      {[&] { mod_add(c, n(2), n(3), n(2), scratch, 3); },
       "mod_add: b_bits length 3 != a_bits length 2"},
      {[&] { mod_add(c, n(2), n(2), n(1), scratch, 3); },
       "mod_add: result_bits length 1 != operand width 2"},
      {[&] { mod_add(c, n(2), n(2), n(2), scratch, 3); },  // scratch checked by the chain
       "add_carry_chain: result_bits length 0 != operand width 2"},
      {[&] { exp_chain(c, n(3), n(2), {}); }, "exp chain: 3 bits for 2 columns"},
      {[&] { exp_chain(c, n(4), n(2), std::vector<B128>(3)); },
       "exp chain: 4 bits against 3 powers"},
      {[] { schoolbook_mul_layout(0, 3); },
       "schoolbook_mul_layout: operand widths must be > 0 (a=0, b=3)"},
      {[] { schoolbook_mul_layout(5, 0); },
       "schoolbook_mul_layout: operand widths must be > 0 (a=5, b=0)"},
  };
  // The calls are stored as functions and run here, so the abort happens inside the macro that
  // inspects its text.
  for (const auto& entry : cases) EXPECT_ABORT(entry.first(), entry.second);
}

TEST(GadgetsTest, MultiplicationLayouts) {
  using V = std::vector<uint64_t>;
  const SchoolbookMulLayout l44 = schoolbook_mul_layout(4, 4);
  // A step adds the next shifted copy of the operand and is one bit wider than the wider input:
  // widths 4 and 5 give 6, then 6 and 6 give 7, then 7 and 7 give the 8-bit result, which is not
  // listed. Carries are one wider than their sum.
  EXPECT_EQ(l44.sum_widths, (V{6, 7}));
  EXPECT_EQ(l44.carry_widths, (V{7, 8, 9}));
  EXPECT_EQ(l44.operand_width, 4u);
  EXPECT_EQ(l44.result_width, 8u);
  // Sum widths 13, carry widths 24 and operand width 4 make 41.
  EXPECT_EQ(l44.total_columns, 41u);
  const SchoolbookMulLayout l51 = schoolbook_mul_layout(5, 1);
  EXPECT_TRUE(l51.sum_widths.empty() && l51.carry_widths.empty());
  EXPECT_EQ(l51.result_width, 6u);
  EXPECT_EQ(l51.total_columns, 5u);
  const SchoolbookMulLayout l52 = schoolbook_mul_layout(5, 2);
  EXPECT_TRUE(l52.sum_widths.empty());
  EXPECT_EQ(l52.carry_widths, (V{8}));
  EXPECT_EQ(l52.total_columns, 13u);

  const MulConstPartialWidths q = mul_const_partial_widths(12, 3329);
  // 3329 has bits 0, 8, 10 and 11 set, so the shifted operands are 12, 20, 22 and 23 bits wide.
  // The running sums are 21, 23 and 24 bits, each carry list is one wider, and the last sum is the
  // result.
  EXPECT_EQ(q.carry_widths, (V{22, 24, 25}));
  EXPECT_EQ(q.result_widths, (V{21, 23}));
  EXPECT_EQ(q.result_width, 24u);
  const MulConstPartialWidths zero = mul_const_partial_widths(12, 0);
  EXPECT_TRUE(zero.result_widths.empty() && zero.carry_widths.empty());
  EXPECT_EQ(zero.result_width, 1u);
  const MulConstPartialWidths pow2 = mul_const_partial_widths(12, 1u << 31);
  EXPECT_TRUE(pow2.result_widths.empty() && pow2.carry_widths.empty());
  // A single set bit needs no addition, just a shift: 12 + 31 = 43.
  EXPECT_EQ(pow2.result_width, 43u);
  const MulConstPartialWidths two = mul_const_partial_widths(3, 0b1001);  // bits 0 and 3
  EXPECT_TRUE(two.result_widths.empty());
  EXPECT_EQ(two.carry_widths, (V{8}));
  EXPECT_EQ(two.result_width, 7u);

  const MulConstLayout l = mul_const_layout(12, 3329);
  EXPECT_EQ(l.result_widths, (V{21, 23}));
  EXPECT_EQ(l.carry_widths, (V{22, 24, 25}));
  EXPECT_EQ(l.result_width, 24u);
  EXPECT_EQ(l.result_width_again, 24u);
  EXPECT_EQ(l.result_width_plus_one, 25u);
  EXPECT_EQ(l.operand_width, 12u);
  EXPECT_EQ(l.operand_width_plus_one, 13u);
  EXPECT_EQ(l.total_columns, 21u + 23 + 22 + 24 + 25 + 24 + 48 + 2);
}

}  // namespace
}  // namespace zintra
