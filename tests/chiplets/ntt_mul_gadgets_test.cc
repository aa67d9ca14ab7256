/*
 * Checks the two bit-level multiplication gadgets, a product of two w-bit values and a product
 * with a constant, against honest scratch values from the test witness code. Each case lays
 * operands, scratch and result into consecutive columns, lets the gadget add its constraints to a
 * circuit, compares the product with ordinary integer arithmetic and evaluates the constraints.
 * Further tests take columns without values to pin the number of constraints, and pass lists of
 * wrong length to pin the abort messages.
 */
#include "chiplets/ntt/mul_gadgets.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "chiplets/gadgets.h"
#include "support/ast_eval.h"
#include "support/expect_abort.h"
#include "testkit/ntt_witness.h"

namespace zintra {
namespace {

using Bits = test::BitVec;
using test::bits_of;

// Columns handed out in order, with their honest values.
struct Table {
  Circuit c;
  std::vector<B128> values;
  uint64_t operands = 0;  // columns before the first gadget-written one
  std::vector<Expr> take(const Bits& bits) {
    std::vector<Expr> out;
    for (uint8_t b : bits) {
      // The id is taken before the push, so column i is values[i] and the evaluator can look
      // values up by column id.
      out.push_back(c.input(values.size(), false));
      values.push_back(B128(b, 0));
    }
    return out;
  }
  std::vector<std::vector<Expr>> take_all(const std::vector<Bits>& lists) {
    std::vector<std::vector<Expr>> out;
    for (const Bits& b : lists) out.push_back(take(b));
    return out;
  }
};

// Every root vanishes on the honest values, and flipping any gadget-written bit breaks one.
void expect_sound(Table& t, const std::string& what) {
  ConstraintAst ast = std::move(t.c).into_ast();
  std::vector<B128> v = t.values;
  const test::RowValues row = [&v](uint64_t col, bool) { return v.at(col); };
  ASSERT_TRUE(test::ast_vanishes(ast, row)) << what;
  for (uint64_t col = t.operands; col < v.size(); ++col) {
    // Adding one flips a bit in a field of characteristic 2, and adding it again puts the honest
    // value back before the next column. The row function refers to v, so it sees each flip.
    // Operand columns are skipped.
    v[col] = v[col] + B128::one();
    EXPECT_FALSE(test::ast_vanishes(ast, row)) << what << " column " << col;
    v[col] = v[col] + B128::one();
  }
}

void schoolbook_case(uint64_t w, uint64_t a, uint64_t b, bool flips) {
  const SchoolbookMulLayout lay = schoolbook_mul_layout(w, w);
  const Bits ab = bits_of(a, w), bb = bits_of(b, w);
  const test::MulScratch m = test::schoolbook_scratch(ab, bb, lay);
  const Bits& pp0 = m.pp0;
  const std::vector<Bits>& sums = m.sums;
  const std::vector<Bits>& carries = m.carries;
  const Bits& product = m.product;
  Table t;
  const std::vector<Expr> ae = t.take(ab), be = t.take(bb);
  // Set after a and b only: the columns taken from here on count as gadget-written and are the
  // ones expect_sound flips.
  t.operands = t.values.size();
  const std::vector<Expr> pe = t.take(pp0);
  const auto se = t.take_all(sums);
  const auto ce = t.take_all(carries);
  const std::vector<Expr> re = t.take(product);
  schoolbook_mul(t.c, ae, be, pe, se, ce, re);
  uint64_t got = 0;
  for (size_t i = 0; i < product.size(); ++i) got |= uint64_t{product[i]} << i;
  ASSERT_EQ(got, a * b);
  if (flips) {
    expect_sound(t, "schoolbook " + std::to_string(a) + " x " + std::to_string(b));
  } else {
    ConstraintAst ast = std::move(t.c).into_ast();
    const std::vector<B128>& v = t.values;
    ASSERT_TRUE(test::ast_vanishes(ast, [&v](uint64_t col, bool) { return v.at(col); }));
  }
}

TEST(NttMulGadgetsTest, SchoolbookExhaustiveSmallWidths) {
  // All 4^w operand pairs run, 1,364 in total, but flipping costs one evaluation per written
  // column, so only about every eleventh pair does it, for example a = 1, b = 5 with 7 + 15 = 22.
  for (uint64_t w = 1; w <= 5; ++w)
    for (uint64_t a = 0; a < (uint64_t{1} << w); ++a)
      for (uint64_t b = 0; b < (uint64_t{1} << w); ++b)
        schoolbook_case(w, a, b, (a * 7 + b * 3) % 11 == 0);
}

void mul_const_case(uint64_t w, uint32_t k, uint64_t x) {
  const MulConstLayout lay = mul_const_layout(w, k);
  const Bits xb = bits_of(x, w);
  const test::MulScratch m = test::mul_const_scratch(xb, k, lay);
  const std::vector<Bits>& sums = m.sums;
  const std::vector<Bits>& carries = m.carries;
  const Bits& result = m.product;
  Table t;
  const std::vector<Expr> xe = t.take(xb);
  t.operands = t.values.size();
  const auto se = t.take_all(sums);
  const auto ce = t.take_all(carries);
  const std::vector<Expr> re = t.take(result);
  mul_const(t.c, xe, k, re, se, ce);
  uint64_t got = 0;
  for (size_t i = 0; i < result.size(); ++i) got |= uint64_t{result[i]} << i;
  ASSERT_EQ(got, x * k);
  expect_sound(t, "mul_const " + std::to_string(x) + " x " + std::to_string(k));
}

TEST(NttMulGadgetsTest, MulConstExhaustiveSmallWidths) {
  // The constants cover one set bit (1, 4), two (5, 10), three (7, 13) and four (3329), because
  // the number of sums and carries follows from the set bits; with one bit the product is a plain
  // shift.
  for (uint32_t k : {1u, 4u, 5u, 10u, 7u, 13u, 3329u})
    for (uint64_t w = 1; w <= 5; ++w)
      for (uint64_t x = 0; x < (uint64_t{1} << w); ++x) mul_const_case(w, k, x);
}

// Consecutive columns as circuit inputs.
struct Columns {
  // No values are kept, as the number of roots depends only on the widths and the constant.
  Circuit c;
  uint64_t next = 0;
  std::vector<Expr> take(uint64_t n) {
    std::vector<Expr> e = input_range(c, next, n);
    next += n;
    return e;
  }
  std::vector<std::vector<Expr>> take_all(const std::vector<uint64_t>& widths) {
    std::vector<std::vector<Expr>> out;
    for (uint64_t n : widths) out.push_back(take(n));
    return out;
  }
};

uint64_t roots_of_schoolbook(uint64_t w) {
  const SchoolbookMulLayout lay = schoolbook_mul_layout(w, w);
  Columns t;
  const auto a = t.take(w), b = t.take(w), pp0 = t.take(lay.operand_width);
  const auto sums = t.take_all(lay.sum_widths), carries = t.take_all(lay.carry_widths);
  schoolbook_mul(t.c, a, b, pp0, sums, carries, t.take(lay.result_width));
  return t.c.roots().size();
}

uint64_t roots_of_mul_const(uint64_t w, uint32_t k) {
  const MulConstLayout lay = mul_const_layout(w, k);
  Columns t;
  const auto x = t.take(w);
  const auto sums = t.take_all(lay.result_widths), carries = t.take_all(lay.carry_widths);
  mul_const(t.c, x, k, t.take(lay.result_width), sums, carries);
  return t.c.roots().size();
}

TEST(NttMulGadgetsTest, ConstraintCounts) {
  EXPECT_EQ(roots_of_schoolbook(12), 871u);
  EXPECT_EQ(roots_of_schoolbook(23), 3192u);
  EXPECT_EQ(roots_of_mul_const(12, 3329), 275u);
  EXPECT_EQ(roots_of_mul_const(23, 8380417), 1670u);
  // 3329 has bits 0, 8, 10 and 11, and each step after bit 0 needs w + p + 1 sum bits for its bit
  // p and one carry bit more. With w = 12 that is 21, 23 and 24, with carries 22, 24 and 25; the
  // 24-bit sum is the result itself, so it is not listed here.
  EXPECT_EQ(mul_const_layout(12, 3329).result_widths, (std::vector<uint64_t>{21, 23}));
  EXPECT_EQ(mul_const_layout(12, 3329).carry_widths, (std::vector<uint64_t>{22, 24, 25}));
  // A single set bit: a shift, every result bit constrained once.
  EXPECT_EQ(roots_of_mul_const(5, 8), mul_const_layout(5, 8).result_width);
}

TEST(NttMulGadgetsTest, LengthChecksAbortWithTheirMessages) {
  Circuit c;
  const std::vector<Expr> e = input_range(c, 0, 40);
  // The same leading inputs are handed out again for each list, which is enough because only
  // lengths matter here; n may not exceed the 40 inputs.
  auto bits = [&](uint64_t n) { return std::vector<Expr>(e.begin(), e.begin() + n); };
  auto lists = [&](std::vector<uint64_t> widths) {
    std::vector<std::vector<Expr>> out;
    for (uint64_t n : widths) out.push_back(bits(n));
    return out;
  };
  // Widths 0 and 2 also differ, so this case shows that a zero width is reported before a
  // mismatch.
  EXPECT_ABORT(schoolbook_mul(c, bits(0), bits(2), bits(0), {}, lists({1}), bits(2)),
               "schoolbook_mul: operand widths must be > 0 (a=0, b=2)");
  EXPECT_ABORT(schoolbook_mul(c, bits(3), bits(2), bits(3), {}, lists({1}), bits(5)),
               "schoolbook_mul: operand widths must match (3 vs 2)");
  EXPECT_ABORT(schoolbook_mul(c, bits(3), bits(3), bits(3), lists({5}), lists({6}), bits(6)),
               "schoolbook_mul: carries length 1 != b_width-1 (2)");
  EXPECT_ABORT(mul_const(c, bits(3), 0, bits(3), {}, {}), "mul_const: constant must be > 0");
  // 7 = bits 0, 1, 2: one running sum, two carries; operand width 3 gives n_1 = 5.
  EXPECT_ABORT(mul_const(c, bits(3), 7, bits(6), {}, lists({6, 7})),
               "mul_const: scratch_results length 0 != popcount-2 (1)");
  EXPECT_ABORT(mul_const(c, bits(3), 7, bits(6), lists({5}), lists({6})),
               "mul_const: scratch_carries length 1 != popcount-1 (2)");
  EXPECT_ABORT(mul_const(c, bits(3), 7, bits(6), lists({5}), lists({5, 7})),
               "mul_const: carry_0 length 5 != width+1 (6)");
  // 5 has bits 0 and 2, so the expected width is 3 + 2 + 1 = 6, and there is no running sum to
  // pass.
  EXPECT_ABORT(mul_const(c, bits(3), 5, bits(5), {}, lists({7})),
               "mul_const: result_bits length 5 != expected width 6");
  // 15 = four set bits: step 2 checks its carry.
  EXPECT_ABORT(mul_const(c, bits(3), 15, bits(7), lists({5, 6}), lists({6, 6, 8})),
               "mul_const: carry[2] length 6 != width+1 (7)");
  // The last step, at bit 2, has 3 + 2 + 1 = 6 result bits, hence a carry of 7.
  EXPECT_ABORT(mul_const(c, bits(3), 7, bits(6), lists({5}), lists({6, 6})),
               "mul_const: final carry length 6 != width+1 (7)");
}

}  // namespace
}  // namespace zintra
