#include "testkit/ntt_witness.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "chiplets/ntt/butterflies.h"
#include "field/canonical.h"
#include "support/random.h"

namespace zintra {
namespace {

using test::NttTrace;
using test::Poly;

const NttParams KEM = NTT_REGISTERED_PARAMS[0];
const NttParams DSA = NTT_REGISTERED_PARAMS[1];

// Evaluates the chiplet's roots on rows of a trace. Every product in this circuit has a bit or
// flag operand, which the fast path takes; other products use the canonical multiplication.
class RootEval {
 public:
  explicit RootEval(const ConstraintAst& ast) : ast_(ast), values_(ast.nodes.size()) {
    subtree_.resize(ast.roots.size());
    std::vector<uint8_t> seen(ast.nodes.size());
    for (size_t r = 0; r < ast.roots.size(); ++r) {
      std::fill(seen.begin(), seen.end(), 0);
      std::vector<uint32_t> stack = {ast.roots[r]};
      while (!stack.empty()) {
        const uint32_t n = stack.back();
        stack.pop_back();
        if (seen[n]) continue;
        seen[n] = 1;
        const auto& v = ast.nodes[n].node;
        if (const auto* a = std::get_if<AstNode::Add>(&v)) stack.insert(stack.end(), {a->left, a->right});
        if (const auto* m = std::get_if<AstNode::Mul>(&v)) stack.insert(stack.end(), {m->left, m->right});
        if (const auto* s = std::get_if<AstNode::Scale>(&v)) stack.push_back(s->child);
        if (const auto* s = std::get_if<AstNode::Sum>(&v)) stack.insert(stack.end(), s->children.begin(), s->children.end());
        if (const auto* c = std::get_if<AstNode::Column>(&v)) readers_[{c->col_index, c->next_row}].insert(r);
      }
      for (uint32_t n = 0; n < ast.nodes.size(); ++n)
        if (seen[n]) subtree_[r].push_back(n);
    }
  }

  // Indices of the roots that are not zero on row `row`.
  std::vector<size_t> failing(const NttTrace& t, uint64_t row) {
    for (uint32_t n = 0; n < ast_.nodes.size(); ++n) values_[n] = node_value(t, row, n);
    std::vector<size_t> out;
    for (size_t r = 0; r < ast_.roots.size(); ++r)
      if (values_[ast_.roots[r]] != B128::zero()) out.push_back(r);
    return out;
  }

  // True when some root reading (col, current row) on `row`, or (col, next row) on row - 1,
  // fails: the roots a change of that cell can reach.
  bool cell_breaks(const NttTrace& t, uint64_t row, uint64_t col) {
    for (bool next : {false, true}) {
      if (next && row == 0) continue;
      const uint64_t at = next ? row - 1 : row;
      auto it = readers_.find({col, next});
      if (it == readers_.end()) continue;
      for (size_t r : it->second) {
        for (uint32_t n : subtree_[r]) values_[n] = node_value(t, at, n);
        if (values_[ast_.roots[r]] != B128::zero()) return true;
      }
    }
    return false;
  }

 private:
  B128 node_value(const NttTrace& t, uint64_t row, uint32_t n) const {
    const auto& v = ast_.nodes[n].node;
    if (const auto* c = std::get_if<AstNode::Column>(&v)) return t.value(row + (c->next_row ? 1 : 0), c->col_index);
    if (const auto* k = std::get_if<AstNode::Const>(&v)) return k->value;
    if (const auto* a = std::get_if<AstNode::Add>(&v)) return values_[a->left] + values_[a->right];
    if (const auto* m = std::get_if<AstNode::Mul>(&v)) return mul(values_[m->left], values_[m->right]);
    if (const auto* s = std::get_if<AstNode::Scale>(&v)) return mul_canonical(s->scalar, values_[s->child]);
    B128 acc = B128::zero();
    for (uint32_t c : std::get<AstNode::Sum>(v).children) acc += values_[c];
    return acc;
  }
  static B128 mul(B128 a, B128 b) {
    if (a.hi == 0 && a.lo <= 1) return a.lo ? b : B128::zero();
    if (b.hi == 0 && b.lo <= 1) return b.lo ? a : B128::zero();
    return mul_canonical(a, b);
  }

  const ConstraintAst& ast_;
  std::vector<B128> values_;
  std::vector<std::vector<uint32_t>> subtree_;
  std::map<std::pair<uint64_t, bool>, std::set<size_t>> readers_;
};

Poly random_poly(test_support::Rng& rng, uint32_t q) {
  Poly f{};
  for (uint32_t& c : f) c = static_cast<uint32_t>(rng.below(q));
  return f;
}

WiringStep ntt(PolyLabel in, PolyLabel out, bool inverse, std::optional<PolyLabel> addend = {},
               bool sign = false) {
  return {NttStep{addend, in, out, inverse, sign}};
}
WiringStep mac(PolyLabel a, PolyLabel term, uint8_t sign, PolyLabel out) {
  return {MacSpec::create({{a}}, {term}, {sign}, {out}).value()};
}

NttChiplet chiplet_of(const NttParams& p, std::vector<WiringStep> steps) {
  std::optional<NttChiplet> c = NttChiplet::from_steps(p, std::move(steps), 100);
  if (!c) throw std::runtime_error("from_steps failed");
  return std::move(*c);
}

void expect_census(const NttChiplet& chip, const NttTrace& t, const std::map<uint16_t, Poly>& inputs) {
  EXPECT_EQ(test::coef_bus_imbalance(chip, t, inputs), "");
}

void expect_roots_vanish(RootEval& ev, const NttTrace& t, const char* what) {
  for (uint64_t r = 0; r < t.rows; ++r) {
    const std::vector<size_t> bad = ev.failing(t, r);
    ASSERT_TRUE(bad.empty()) << what << " row " << r << " root " << bad[0];
  }
}

// Registers the circuit leaves free on a row: no MAC continues into or across the row, or the
// row writes the register anew, and the accumulator does not read it.
bool register_free(const NttChiplet& chip, const NttTrace& t, uint64_t r, uint64_t o) {
  const NttLayout& l = chip.layout;
  const bool into = r > 0 && t.value(r - 1, l.flag(FLAG_MAC_CONTINUE)).lo;
  const bool kept = t.value(r, l.flag(FLAG_MAC_CONTINUE)).lo && !t.value(r, l.out_select.at(o)).lo;
  return !into && !kept && !t.value(r, l.out_accumulate.at(o)).lo;
}

// On each sampled row every bit-area bit and every value column, changed alone, breaks a root.
void expect_flips_break(const NttChiplet& chip, NttTrace t, RootEval& ev,
                        const std::vector<uint64_t>& rows, const char* what) {
  const NttLayout& l = chip.layout;
  std::vector<uint64_t> cols;
  for (uint64_t c = 0; c < 32 * l.bit_words; ++c) cols.push_back(c);
  for (uint64_t c : {l.value_in1, l.value_in2, l.value_out1, l.value_out2}) cols.push_back(c);
  for (uint64_t r : rows) {
    for (uint64_t c : cols) {
      t.flip(r, c);
      EXPECT_TRUE(ev.cell_breaks(t, r, c)) << what << " row " << r << " column " << c;
      t.flip(r, c);
    }
    for (uint64_t o = 0; o < l.m; ++o) {
      const uint64_t c = l.mac_acc.at(o);
      t.flip(r, c);
      EXPECT_EQ(ev.cell_breaks(t, r, c), !register_free(chip, t, r, o)) << what << " row " << r << " register " << o;
      t.flip(r, c);
    }
  }
}

TEST(NttWitnessTest, KemForwardThenInverseRoundTrips) {
  test_support::Rng rng(1);
  const NttChiplet chip = chiplet_of(KEM, {ntt(1, 2, false), ntt(2, 3, true)});
  ASSERT_EQ(chip.num_rows, 2048u);
  const std::map<uint16_t, Poly> inputs = {{1, random_poly(rng, KEM.q)}};
  std::map<uint16_t, Poly> out;
  const NttTrace t = test::ntt_witness(chip, inputs, &out);
  EXPECT_EQ(out.at(3), inputs.at(1));
  RootEval ev(chip.def.constraint_ast);
  expect_roots_vanish(ev, t, "kem");
  expect_census(chip, t, inputs);
  // A forward butterfly, a layer boundary, an inverse butterfly, scale rows.
  expect_flips_break(chip, t, ev, {0, 127, 128, 895, 896, 1500, 1791, 1792, 2047}, "kem");
}

// out = h - f g through forward f and g, one MAC and an inverse step with addend h.
TEST(NttWitnessTest, DsaProductThroughRows) {
  test_support::Rng rng(2);
  const Poly f = random_poly(rng, DSA.q), g = random_poly(rng, DSA.q), h = random_poly(rng, DSA.q);
  const Poly expected = test::poly_sub(h, test::negacyclic_product(f, g, DSA.q), DSA.q);
  for (const auto& [mac_sign, inv_sign] : {std::pair<uint8_t, bool>{1, false}, {0, true}}) {
    const NttChiplet chip = chiplet_of(
        DSA, {ntt(1, 3, false), ntt(2, 4, false), mac(3, 4, mac_sign, 5), ntt(5, 7, true, 6, inv_sign)});
    ASSERT_EQ(chip.num_rows, 4096u);
    const std::map<uint16_t, Poly> inputs = {{1, f}, {2, g}, {6, h}};
    std::map<uint16_t, Poly> out;
    const NttTrace t = test::ntt_witness(chip, inputs, &out);
    EXPECT_EQ(out.at(7), expected) << int{mac_sign};
    RootEval ev(chip.def.constraint_ast);
    expect_roots_vanish(ev, t, "dsa");
    expect_census(chip, t, inputs);
    // Padding rows hold zeros, so their range checks' results are q - 1.
    uint64_t diff_check = 0;
    for (uint64_t i = 0; i < chip.layout.w; ++i)
      diff_check |= t.value(4095, chip.layout.diff_check_result + i).lo << i;
    EXPECT_EQ(diff_check, DSA.q - 1);
    // Forward rows, MAC rows (first, middle, last), inverse butterflies, scale rows, padding.
    expect_flips_break(chip, t, ev, {0, 1023, 2048, 2049, 2303, 2304, 3000, 3584 - 1, 3584, 4095}, "dsa");
  }
}

TEST(NttWitnessTest, KemProductWithBaseCaseMultiplication) {
  test_support::Rng rng(3);
  const uint32_t q = KEM.q;
  const Poly f = random_poly(rng, q), g = random_poly(rng, q);
  const NttChiplet chip = chiplet_of(KEM, {ntt(1, 3, false), ntt(2, 4, false), ntt(5, 6, true)});
  std::map<uint16_t, Poly> inputs = {{1, f}, {2, g}, {5, Poly{}}};
  std::map<uint16_t, Poly> out;
  (void)test::ntt_witness(chip, inputs, &out);
  // The pairwise products mod X^2 - gamma_i, gamma_i = zeta^(2 bitrev7(i) + 1).
  const std::vector<uint32_t> first_gammas = {17, 3312, 2761, 568};
  Poly prod{};
  for (uint64_t i = 0; i < 128; ++i) {
    const uint32_t gamma = test::mod_pow(KEM.zeta, 2 * test::bit_reverse(i, 7) + 1, q);
    if (i < 4) {
      EXPECT_EQ(gamma, first_gammas[i]);
    }
    const uint32_t a0 = out.at(3)[2 * i], a1 = out.at(3)[2 * i + 1];
    const uint32_t b0 = out.at(4)[2 * i], b1 = out.at(4)[2 * i + 1];
    prod[2 * i] = test::mod_add(test::mod_mul(a0, b0, q), test::mod_mul(test::mod_mul(a1, b1, q), gamma, q), q);
    prod[2 * i + 1] = test::mod_add(test::mod_mul(a0, b1, q), test::mod_mul(a1, b0, q), q);
  }
  inputs[5] = prod;
  const NttTrace t = test::ntt_witness(chip, inputs, &out);
  EXPECT_EQ(out.at(6), test::negacyclic_product(f, g, q));
  RootEval ev(chip.def.constraint_ast);
  expect_roots_vanish(ev, t, "kem product");
  expect_census(chip, t, inputs);
}

TEST(NttWitnessTest, RegisteredMacTable) {
  test_support::Rng rng(4);
  const NttChiplet chip = *NttChiplet::build(DSA, 4);
  std::map<uint16_t, Poly> inputs;
  for (uint16_t l = 1; l <= 5; ++l) inputs[l] = random_poly(rng, DSA.q);
  std::map<uint16_t, Poly> out;
  const NttTrace t = test::ntt_witness(chip, inputs, &out);
  for (uint16_t o = 0; o < 4; ++o)
    for (uint64_t p = 0; p < 256; ++p)
      ASSERT_EQ(out.at(6 + o)[p], test::mod_mul(inputs[1 + o][p], inputs[5][p], DSA.q)) << o << " " << p;
  RootEval ev(chip.def.constraint_ast);
  expect_roots_vanish(ev, t, "mac");
  expect_census(chip, t, inputs);
  expect_flips_break(chip, t, ev, {0, 1, 3, 4, 513, 1022, 1023}, "mac");
}

TEST(NttWitnessTest, SpecificFaultsBreakTheirRoots) {
  test_support::Rng rng(5);
  const NttChiplet chip = chiplet_of(DSA, {ntt(1, 2, true)});
  const std::map<uint16_t, Poly> inputs = {{1, random_poly(rng, DSA.q)}};
  NttTrace t = test::ntt_witness(chip, inputs);
  RootEval ev(chip.def.constraint_ast);
  const ConstraintAst& ast = chip.def.constraint_ast;
  // A scale row without addend reading a nonzero value, the rest of the row consistent.
  const uint64_t row = 1100;
  ASSERT_EQ(t.value(row, chip.layout.flag(FLAG_SCALE_ZERO)).lo, 1u);
  test::fill_ntt_row(chip, t, row, 5, t.value(row, chip.layout.value_in2).lo);
  const std::vector<size_t> bad = ev.failing(t, row);
  ASSERT_EQ(bad.size(), 1u);
  EXPECT_EQ(ast.labels[bad[0]], std::optional<std::string_view>("ntt_scale_zero"));
  // The census sees a written value that the next layer does not read.
  t = test::ntt_witness(chip, inputs);
  t.set_value(0, chip.layout.value_out1, t.value(0, chip.layout.value_out1).lo ^ 1);
  EXPECT_EQ(test::coef_bus_imbalance(chip, t, inputs), "read and write of 100 position 0 differ");
  EXPECT_EQ(test::coef_bus_imbalance(chip, test::ntt_witness(chip, inputs), {}),
            "1 emitters of 1 position 0");
  // A spare bit set: only its own root fails.
  t = test::ntt_witness(chip, inputs);
  t.flip(10, chip.layout.total_bits + 3);
  EXPECT_EQ(ev.failing(t, 10), (std::vector<size_t>{ast.roots.size() - (32 * chip.layout.bit_words - chip.layout.total_bits) + 3}));
}

}  // namespace
}  // namespace zintra
