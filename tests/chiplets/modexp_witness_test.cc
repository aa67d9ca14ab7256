/*
 * Sets a generated modular exponentiation witness against arithmetic that shares no code with it.
 * mod_mul_slow and pow65537_slow compute the expected power with shifts, additions and
 * subtractions, while ModexpWitness supplies the table rows, which are run through the chiplet's
 * constraint roots in pairs of neighbouring rows. The bus row is then compared with modulus, base
 * and result, tying the table to what leaves the chiplet. The last tests go the other way and
 * damage a witness, expecting a root to notice.
 */
#include "testkit/modexp_witness.h"

#include <gtest/gtest.h>

#include "chiplets/modexp/modexp_chiplet.h"
#include "field/basis.h"
#include "field/canonical.h"
#include "support/ast_eval.h"
#include "support/modexp_rows.h"
#include "support/random.h"

namespace zintra {
namespace {

using test::BigNum;
using test::ModexpWitness;

const ModexpChiplet& chiplet() { return test::modexp_chiplet(); }
std::array<B128, 128> powers() { return test::modexp_powers(); }

// x y mod n by double-and-add over the bits of y, no division.
BigNum mod_mul_slow(const BigNum& x, const BigNum& y, const BigNum& n) {
  // a_top is the carry out of the top limb: when set, a is at least 2^2048 and so above b.
  // Equality counts as true, so a sum equal to n reduces to 0.
  const auto geq = [](const BigNum& a, const BigNum& b, uint32_t a_top) {
    if (a_top) return true;
    for (size_t i = 64; i-- > 0;) {
      if (a[i] != b[i]) return a[i] > b[i];
    }
    return true;
  };
  // Works modulo 2^2048. The borrow out of the last limb is dropped, and it cancels the carry that
  // add_mod never stores.
  const auto sub = [](BigNum& a, const BigNum& b) {
    int64_t borrow = 0;
    for (size_t i = 0; i < 64; ++i) {
      // Signed 64-bit arithmetic makes the borrow visible as a negative t: 0 - 1 gives t = -1,
      // stores 0xffffffff and passes on a borrow of 1.
      int64_t t = int64_t{a[i]} - b[i] - borrow;
      borrow = t < 0;
      a[i] = static_cast<uint32_t>(t);
    }
  };
  // acc + v mod n for acc, v < n.
  const auto add_mod = [&](BigNum& acc, const BigNum& v) {
    // Two 32-bit limbs plus a carry stay below 2^33. As acc + v is below 2n, one subtraction is
    // enough to reduce the sum.
    uint64_t carry = 0;
    for (size_t i = 0; i < 64; ++i) {
      carry += uint64_t{acc[i]} + v[i];
      acc[i] = static_cast<uint32_t>(carry);
      carry >>= 32;
    }
    if (geq(acc, n, static_cast<uint32_t>(carry))) sub(acc, n);
  };
  // Runs from the top bit down, doubling before each conditional addition. For y = 5 the last
  // three steps leave x, 2x and 5x mod n. x must be below n, or add_mod would not fully reduce.
  BigNum acc{};
  for (size_t bit = 64 * 32; bit-- > 0;) {
    const BigNum doubled = acc;
    add_mod(acc, doubled);
    if ((y[bit / 32] >> (bit % 32)) & 1) add_mod(acc, x);
  }
  return acc;
}

// 65537 = 2^16 + 1, so sixteen squarings give base^65536 and one more multiplication by base
// finishes. The base must already be below n.
BigNum pow65537_slow(const BigNum& base, const BigNum& n) {
  BigNum x = base;
  for (int i = 0; i < 16; ++i) x = mod_mul_slow(x, x, n);
  return mod_mul_slow(x, base, n);
}

using test::random_base;
using test::random_modulus;

std::optional<std::pair<uint64_t, uint64_t>> first_failure(const ModexpWitness& w, uint64_t first,
                                                           uint64_t end) {
  return test::first_root_failure(w, first, end);
}

// Keeps the sources that are columns, in bus order, and skips the other kinds, so the result holds
// just the data cells of the bus row.
std::vector<B128> bus_tuple(const ModexpWitness& w) {
  const std::vector<B128> row = w.row(MODEXP_BUS_ROW);
  std::vector<B128> t;
  for (const BusSource& s : chiplet().def.permutation_checks[0].spec.sources) {
    if (const auto* c = s.source.as<SourceKind::Column>()) t.push_back(row[c->col]);
  }
  return t;
}

// One field element per 32-bit limb, lowest limb first, with the numbers one after another: three
// numbers give 192 values.
std::vector<B128> as_values(std::initializer_list<const BigNum*> nums) {
  std::vector<B128> v;
  for (const BigNum* x : nums)
    for (uint32_t l : *x) v.push_back(B128(l, 0));
  return v;
}

TEST(ModexpWitnessTest, BignumAgainstDoubleAndAdd) {
  test_support::Rng rng(7);
  const BigNum n = random_modulus(rng);
  BigNum x, y;
  for (uint32_t& l : x) l = static_cast<uint32_t>(rng.next());
  for (uint32_t& l : y) l = static_cast<uint32_t>(rng.next());
  // With bit 2047 cleared, x is below every modulus that has its top bit set, which mod_mul_slow
  // relies on.
  x[63] &= 0x7fffffffu;
  y[63] &= 0x7fffffffu;
  const test::DivMod qr = test::bignum_divmod(test::bignum_mul(x, y), n);
  EXPECT_EQ(qr.remainder, mod_mul_slow(x, y, n));
  // Known answers: (n - 1)^65537 = n - 1; 2^k with n = 2^2048 - 1 gives 2^(65537k mod 2048).
  const BigNum minus_one = test::bignum_sub(n, test::bignum_from_u64(1));
  EXPECT_EQ(pow65537_slow(minus_one, n), minus_one);
}

// Rows around the block boundaries and the wrap (every row: the slow suite), then the bus
// tuple against a computation without division.
TEST(ModexpWitnessTest, HonestRowsSatisfyEveryRootAtTheBoundaries) {
  test_support::Rng rng(2048);
  const BigNum n = random_modulus(rng);
  const BigNum base = random_base(rng);
  const ModexpWitness w(n, base, chiplet().layout, powers());
  // Each call covers the rows first and first + 1 with their successors. Blocks have 32 rows, so
  // row 31 closes block 0, row 511 block 15 and row 543 block 16, while row 1023 is followed by
  // row 0.
  for (uint64_t first : {0, 30, 510, 542, 990, 1022}) {
    EXPECT_EQ(first_failure(w, first, first + 2), std::nullopt) << "rows from " << first;
  }
  const BigNum result = pow65537_slow(base, n);
  EXPECT_EQ(w.result(16), result);
  EXPECT_EQ(bus_tuple(w), as_values({&n, &base, &result}));
}

TEST(ModexpWitnessTest, KnownAnswers) {
  BigNum all_ones;
  all_ones.fill(0xffffffffu);
  BigNum two_k{};
  two_k[3] = 1u << 5;  // 2^101
  // Modulo 2^2048 - 1 a squaring only doubles the exponent modulo 2048. From 101, eleven squarings
  // reach 101 * 2048 = 0, so the value is 1 and stays 1 through the other five, and block 16
  // multiplies it by the base again.
  const ModexpWitness w(all_ones, two_k, chiplet().layout, powers());
  // 2^2048 = 1 mod n, so (2^k)^65537 = 2^(65537 k mod 2048) = 2^k since 65536 k = 0 mod 2048.
  EXPECT_EQ(w.result(16), two_k);
  EXPECT_EQ(first_failure(w, 542, 544), std::nullopt);

  test_support::Rng rng(3);
  const BigNum n = random_modulus(rng);
  const BigNum minus_one = test::bignum_sub(n, test::bignum_from_u64(1));
  const ModexpWitness v(n, minus_one, chiplet().layout, powers());
  EXPECT_EQ(v.result(16), minus_one);
}

TEST(ModexpWitnessTest, BaseOneAndAChainBrokenAfterBlock15) {
  test_support::Rng rng(11);
  const BigNum n = random_modulus(rng);
  const BigNum one = test::bignum_from_u64(1);
  ModexpWitness w(n, one, chiplet().layout, powers());
  for (uint64_t first : {0, 510, 1022}) {
    EXPECT_EQ(first_failure(w, first, first + 2), std::nullopt) << "rows from " << first;
  }
  EXPECT_EQ(bus_tuple(w), as_values({&n, &one, &one}));

  // Block 16 taking b = r of block 15 instead of the base.
  test_support::Rng rng2(12);
  const BigNum base = random_base(rng2);
  ModexpWitness broken(n, base, chiplet().layout, powers());
  // Block 16 should multiply by the base; with the result of block 15 it squares once more
  // instead. The link is read on row 511, whose next row opens block 16, so that single row is
  // enough to check.
  broken.set_multiplier(16, broken.result(15));
  const auto fail = first_failure(broken, 511, 512);
  ASSERT_TRUE(fail);
  EXPECT_EQ(fail->first, 511u);
  // The expected root index is 18 + 10 * limb + 7: eighteen roots come first, then ten for each
  // limb. For limb 2 that is 45.
  EXPECT_GE(fail->second, 18u);
  EXPECT_EQ((fail->second - 18) % 10, 7u) << "root 8 of a limb";
}

// On sampled rows, flipping the low bit of any committed cell outside the fixed columns breaks
// a root on the row pair that reads it as the current or as the next row.
TEST(ModexpWitnessTest, EveryCommittedCellIsPinned) {
  test_support::Rng rng(99);
  const BigNum n = random_modulus(rng);
  const BigNum base = random_base(rng);
  const ModexpWitness w(n, base, chiplet().layout, powers());
  const ChipletDef& d = chiplet().def;
  // Physical column -> the virtual columns showing its low bit or its whole value.
  std::vector<std::vector<uint64_t>> views(d.column_layout.size());
  // virt walks the virtual columns in expander order. A bit-expanded entry of count 2 over a
  // 32-bit type records virt and virt + 32, the two lowest bits, and advances by 64.
  uint64_t virt = 0;
  for (const ExpansionEntry& e : d.virtual_expander->entries) {
    const uint64_t per = e.kind == ExpansionKind::ExpandBits ? column_type_bits(e.storage) : 1;
    for (uint64_t i = 0; i < e.count; ++i, virt += per) views[e.phy_col_start + i].push_back(virt);
  }
  ASSERT_EQ(virt, d.num_columns);
  const ConstraintAst& ast = d.constraint_ast;
  // The roots reading each virtual column, at either row.
  std::vector<std::vector<uint32_t>> readers(d.num_columns);
  // Holds the last root that visited each node, so shared subtrees are walked once per root
  // without clearing the vector between roots.
  std::vector<uint32_t> seen(ast.nodes.size(), UINT32_MAX);
  for (uint32_t root = 0; root < ast.roots.size(); ++root) {
    std::vector<uint32_t> stack = {ast.roots[root]};
    while (!stack.empty()) {
      const uint32_t i = stack.back();
      stack.pop_back();
      if (seen[i] == root) continue;
      seen[i] = root;
      const AstNode& node = ast.nodes[i];
      if (const auto* c = node.as<AstNode::Column>()) {
        // A column can be reached through separate current-row and next-row nodes. Roots are
        // processed in ascending order, so a duplicate could only be the last entry.
        if (readers[c->col_index].empty() || readers[c->col_index].back() != root) {
          readers[c->col_index].push_back(root);
        }
      } else if (const auto* a = node.as<AstNode::Add>()) {
        stack.insert(stack.end(), {a->left, a->right});
      } else if (const auto* m = node.as<AstNode::Mul>()) {
        stack.insert(stack.end(), {m->left, m->right});
      }
    }
  }
  // Takes itself as an argument in order to recurse. It expects nothing but Column, Const, Add and
  // Mul nodes, and falls through to Mul.
  const auto eval = [&](auto& self, uint32_t i, const std::vector<B128>& cur,
                        const std::vector<B128>& next) -> B128 {
    const AstNode& node = ast.nodes[i];
    if (const auto* c = node.as<AstNode::Column>()) return c->next_row ? next[c->col_index] : cur[c->col_index];
    if (const auto* k = node.as<AstNode::Const>()) return k->value;
    if (const auto* a = node.as<AstNode::Add>()) {
      return self(self, a->left, cur, next) + self(self, a->right, cur, next);
    }
    const auto* m = node.as<AstNode::Mul>();
    return mul_canonical(self(self, m->left, cur, next), self(self, m->right, cur, next));
  };
  const auto breaks_roots = [&](const std::vector<uint32_t>& roots, const std::vector<B128>& cur,
                                const std::vector<B128>& next) {
    for (uint32_t root : roots) {
      if (!eval(eval, ast.roots[root], cur, next).is_zero()) return true;
    }
    return false;
  };
  const auto breaks = [&](const std::vector<B128>& cur, const std::vector<B128>& next) {
    for (const B128& v : test::eval_ast_roots(
             ast, [&](uint64_t c, bool nx) { return nx ? next[c] : cur[c]; })) {
      if (!v.is_zero()) return true;
    }
    return false;
  };
  // The skipped columns are one half-open range, from the first-row flag through the 32 phase
  // columns, so the layout must keep them contiguous.
  const uint64_t fixed_first = chiplet().layout.flags[FIRST_ROW];
  const uint64_t fixed_end = chiplet().layout.phase.start + 32;
  for (uint64_t r : {uint64_t{37}, uint64_t{1023}}) {
    const std::vector<B128> before = w.row((r + MODEXP_ROWS - 1) % MODEXP_ROWS);
    const std::vector<B128> here = w.row(r);
    const std::vector<B128> after = w.row((r + 1) % MODEXP_ROWS);
    // The untouched rows must satisfy every root first, otherwise a flip could seem detected when
    // the failure was there before.
    ASSERT_FALSE(breaks(before, here) || breaks(here, after));
    for (uint64_t p = 0; p < views.size(); ++p) {
      if (views[p].front() >= fixed_first && views[p].front() < fixed_end) continue;
      std::vector<B128> changed = here;
      std::vector<uint32_t> roots;
      for (uint64_t col : views[p]) {
        // Adding one in characteristic two flips the low bit. All views of the physical column
        // change together, as they would if the stored cell changed.
        changed[col] += B128::one();
        roots.insert(roots.end(), readers[col].begin(), readers[col].end());
      }
      EXPECT_TRUE(breaks_roots(roots, before, changed) || breaks_roots(roots, changed, after))
          << "row " << r << " physical column " << p;
    }
  }
}

}  // namespace
}  // namespace zintra
