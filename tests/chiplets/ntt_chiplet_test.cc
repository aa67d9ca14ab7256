/*
 * Pins down the structure of the NTT chiplet for each registered parameter set, without evaluating
 * any witness. Chiplets are built from parameters, and their sizes, label numbering, bus endpoints
 * and constraint roots are compared with values worked out by hand. Several tests find a root by
 * its index, computed from the sizes of the constraint groups before it, so reordering or resizing
 * a group shows up as a mismatch. The last test lowers each definition to compiled constraints to
 * show that it stays within the lowering's limits.
 */
#include "chiplets/ntt/ntt_chiplet.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "chiplets/fingerprint.h"
#include "chiplets/ntt/coef_bus.h"
#include "multilinear/poly_variant.h"
#include "statement/bus_rules.h"
#include "statement/lowering.h"
#include "support/expect_abort.h"

namespace zintra {
namespace {

const NttParams KEM = NTT_REGISTERED_PARAMS[0];
const NttParams DSA = NTT_REGISTERED_PARAMS[1];

// The builder returns an empty optional when it refuses. Throwing here fails the calling test at
// once instead of letting it read a missing chiplet.
NttChiplet built(const NttParams& p, uint64_t k) {
  std::optional<NttChiplet> c = NttChiplet::build(p, k);
  if (!c) throw std::runtime_error("NttChiplet::build failed");
  return std::move(*c);
}

TEST(NttChipletTest, SizesOfTheRegisteredSets) {
  struct Case {
    NttParams p;
    uint64_t rows, num_rows, m, fixed, roots, virtual_cols, physical;
  };
  // Rows are 256 * m, padded to a power of two: 1536 becomes 2048, and a chiplet without rows
  // still has a table of one. In the three larger sets each further output adds one root and three
  // columns, two of which are fixed.
  const std::vector<Case> cases = {
      {NTT_REGISTERED_PARAMS[0], 0, 1, 0, 16, 1712, 948, 49},
      {NTT_REGISTERED_PARAMS[1], 1024, 1024, 4, 24, 5928, 3136, 129},
      {NTT_REGISTERED_PARAMS[2], 1536, 2048, 6, 28, 5930, 3142, 135},
      {NTT_REGISTERED_PARAMS[3], 2048, 2048, 8, 32, 5932, 3148, 141},
  };
  for (const Case& c : cases) {
    const NttChiplet chip = built(c.p, c.p.k);
    EXPECT_EQ(chip.wiring.row_count(), c.rows);
    EXPECT_EQ(chip.num_rows, c.num_rows);
    EXPECT_EQ(chip.layout.m, c.m);
    EXPECT_EQ(chip.def.name, "NttChiplet");
    EXPECT_EQ(chip.def.fixed_columns.size(), c.fixed);
    EXPECT_EQ(chip.def.constraint_ast.roots.size(), c.roots);
    EXPECT_EQ(chip.def.num_columns, c.virtual_cols);
    EXPECT_EQ(chip.def.column_layout.size(), c.physical);
    EXPECT_TRUE(chip.def.virtual_expander.has_value());
    for (const WiringStep& s : chip.wiring.steps) {
      // The built-in steps are all multiply-accumulate specs. With m = 4 the matrix takes labels 1
      // to 4, the term 5 and the outputs 6 to 9.
      const MacSpec* mac = s.as<MacSpec>();
      ASSERT_NE(mac, nullptr);
      // a = [[1] .. [k]], term k + 1, outputs k + 2 .. 2k + 1; no intermediate labels.
      for (uint64_t o = 0; o < c.m; ++o) {
        EXPECT_EQ(mac->a[o], (std::vector<PolyLabel>{static_cast<PolyLabel>(o + 1)}));
        EXPECT_EQ(mac->outputs[o], c.m + 2 + o);
      }
      EXPECT_EQ(mac->terms, (std::vector<PolyLabel>{static_cast<PolyLabel>(c.m + 1)}));
    }
  }
}

TEST(NttChipletTest, LabelCounterLimits) {
  struct Case {
    uint64_t k;
    bool built;
    uint32_t counter;
  };
  // 2k + 1 labels from 1: k = 32,767 ends at label 65,535; one more output runs out; with
  // the matrix ending at 65,534 the term and first output cannot both be taken.
  for (const Case& c : std::vector<Case>{{0, true, 1}, {4, true, 10}, {32767, true, 65536},
                                         {32768, false, 65536}, {65534, false, 65535}}) {
    // The counter is wider than a label, so 65,536 can mean that all are used. k = 4 takes labels
    // 1 to 9 and leaves 10. On refusal it stays where allocation stopped.
    uint32_t next = 1;
    const auto steps = ntt_builtin_steps(c.k, next);
    EXPECT_EQ(steps.has_value(), c.built) << c.k;
    EXPECT_EQ(next, c.counter) << c.k;
  }
  // 40,000 would need 80,001 labels, so the refusal has to come through the full builder as well.
  EXPECT_FALSE(NttChiplet::build(DSA, 40000).has_value());
}

TEST(NttChipletTest, CoefBusEndpoints) {
  const NttChiplet chip = built(DSA, 4);
  const NttLayout& l = chip.layout;
  const std::vector<PermutationCheck>& buses = chip.def.permutation_checks;
  ASSERT_EQ(buses.size(), 4u);
  // Each row lists polynomial, position, value and selector. Inputs and outputs share the two
  // positions, and both outputs go to the same polynomial, while the two inputs have separate
  // polynomial columns.
  const uint64_t expected[4][4] = {
      {l.poly_in1, l.pos1, l.value_in1, l.flag(FLAG_SEL_IN1)},
      {l.poly_in2, l.pos2, l.value_in2, l.flag(FLAG_SEL_IN2)},
      {l.poly_out, l.pos1, l.value_out1, l.flag(FLAG_SEL_OUT1)},
      {l.poly_out, l.pos2, l.value_out2, l.flag(FLAG_SEL_OUT2)},
  };
  const char* labels[3] = {"kappa_coef_poly", "kappa_coef_pos", "kappa_coef_val"};
  for (size_t e = 0; e < 4; ++e) {
    const PermutationCheck& b = buses[e];
    EXPECT_EQ(b.bus_id, "coef");
    ASSERT_EQ(b.spec.sources.size(), 3u);
    for (size_t s = 0; s < 3; ++s) {
      const SourceKind::Column* col = b.spec.sources[s].source.as<SourceKind::Column>();
      ASSERT_NE(col, nullptr);
      EXPECT_EQ(col->col, expected[e][s]) << e << " " << s;
      EXPECT_EQ(b.spec.sources[s].challenge_label, labels[s]);
    }
    EXPECT_EQ(b.spec.selector, expected[e][3]);
    EXPECT_FALSE(b.spec.recv_selector.has_value());
    EXPECT_EQ(b.spec.clock_waiver,
              std::string("see zintra-pqc/src/census: every nonzero (poly, pos) has exactly two "
                          "emitters, and the table that produces it is one of them"));
    EXPECT_EQ(b.spec.kind, BusKind::Permutation);
  }
  // The waiver is what lets an endpoint without a clock through.
  PermutationCheckSpec spec = coef_bus_endpoint(1, 2, 3, 4);
  EXPECT_TRUE(check_bus_clock(spec).ok());
  // Each copy changes one thing about an accepted spec: a waiver of 31 bytes, a waiver without its
  // leading "see ", a waiver next to an emit-rank source, and no waiver at all.
  std::vector<PermutationCheckSpec> refused(4, spec);
  refused[0].clock_waiver = "see zintra-pqc/src/census: short";  // 32 bytes would pass
  refused[0].clock_waiver->pop_back();
  refused[1].clock_waiver = refused[1].clock_waiver->substr(4);
  refused[2].sources.push_back({{SourceKind::EmitRank{EmitSide::Requester}}, "kappa_emit_rank"});
  refused[3].clock_waiver.reset();
  for (size_t i = 0; i < refused.size(); ++i)
    EXPECT_FALSE(check_bus_clock(refused[i]).ok()) << i;
}

// Walks the tree of a node.
void visit(const ConstraintAst& ast, uint32_t node, const std::function<void(const AstNode&)>& f) {
  // An explicit stack keeps deep sums off the call stack. A shared node is visited once for each
  // path that reaches it.
  std::vector<uint32_t> stack = {node};
  while (!stack.empty()) {
    // The reference points into ast.nodes, not the stack, so it survives the pop and the
    // insertions below.
    const AstNode& n = ast.nodes[stack.back()];
    stack.pop_back();
    f(n);
    if (const auto* a = std::get_if<AstNode::Add>(&n.node)) stack.insert(stack.end(), {a->left, a->right});
    if (const auto* m = std::get_if<AstNode::Mul>(&n.node)) stack.insert(stack.end(), {m->left, m->right});
    if (const auto* s = std::get_if<AstNode::Scale>(&n.node)) stack.push_back(s->child);
    if (const auto* s = std::get_if<AstNode::Sum>(&n.node))
      stack.insert(stack.end(), s->children.begin(), s->children.end());
  }
}

TEST(NttChipletTest, LabelsAndNextRowReads) {
  for (const NttParams& p : NTT_REGISTERED_PARAMS) {
    const NttChiplet chip = built(p, p.k);
    const ConstraintAst& ast = chip.def.constraint_ast;
    const uint64_t n = ast.roots.size();
    // Group 6 starts after 13w+6, 13w+6, 4w+2, the product, the reduction and 2w roots; its
    // roots are at the end, before the zero-held spare bits.
    const uint64_t spare = 32 * chip.layout.bit_words - chip.layout.total_bits;
    // For q = 8380417 with m = 4 there are 5,928 roots, 25 of them for spare bits, so group 6
    // starts at 5,928 - 25 - 7 - 4 = 5,892.
    const uint64_t g6 = n - spare - 7 - chip.layout.m;
    std::vector<std::string> got;
    for (uint64_t r = 0; r < n; ++r) {
      const std::optional<std::string_view>& l = ast.labels.at(r);
      if (l && *l != "boolean") got.push_back(std::to_string(r - g6) + " " + std::string(*l));
      if (l) {
        EXPECT_TRUE(*l == "boolean" || r >= g6) << r;
      }
      bool next = false;
      // Records whether the root reads the next row anywhere. Only the copy and register roots
      // may, so the others depend on a single row.
      visit(ast, ast.roots[r], [&](const AstNode& node) {
        if (const auto* c = std::get_if<AstNode::Column>(&node.node)) next = next || c->next_row;
      });
      EXPECT_EQ(next, l && (*l == "ntt_copy" || *l == "ntt_register")) << r;
    }
    std::vector<std::string> expected = {"2 ntt_acc", "3 ntt_scale_zero", "6 ntt_copy"};
    for (uint64_t o = 0; o < chip.layout.m; ++o) expected.push_back(std::to_string(7 + o) + " ntt_register");
    EXPECT_EQ(got, expected) << p.k;
    // The last roots are the spare bits themselves.
    for (uint64_t i = 0; i < spare; ++i) {
      // Each of these roots is a bare column node, which forces that unused bit of the last word
      // to zero.
      const auto* c = std::get_if<AstNode::Column>(&ast.nodes[ast.roots[n - spare + i]].node);
      ASSERT_NE(c, nullptr);
      EXPECT_EQ(c->col_index, chip.layout.total_bits + i);
    }
  }
}

// pack(bits) written out: Const(0), then Add(acc, Mul(bit_i, Const(e_i))).
Expr packed(Circuit& c, uint64_t first, uint64_t width) {
  // The leading zero constant has to stay even though it adds nothing: the comparison is by digest
  // of the expression, so the shape matters as well as the value.
  Expr acc = c.constant(B128::zero());
  for (uint64_t i = 0; i < width; ++i)
    acc = acc.add(c.input(first + i, false).mul(c.constant(canonical_unit(static_cast<unsigned>(i)))));
  return acc;
}

TEST(NttChipletTest, HandWrittenRootsHashLikeTheBuiltOnes) {
  const NttChiplet chip = built(DSA, 4);
  const NttLayout& l = chip.layout;
  const ConstraintAst& ast = chip.def.constraint_ast;
  const uint64_t w = l.w;
  // With w = 23 the terms are 13w + 6 twice, 4w + 2, the product and the reduction, 5,846 in all.
  const uint64_t g5 = 305 + 305 + 94 + 3192 + 1950;
  Circuit c;
  auto col = [&](uint64_t id, bool next = false) { return c.input(id, next); };
  const Expr inverse = col(l.flag(FLAG_INVERSE));
  // Group 5, bit 3, second root: (x_3 + b_3) + inverse (d_3 + b_3).
  const Expr mux = col(l.mul_in_bits + 3).add(col(l.rhs_bits + 3)).add(
      inverse.mul(col(l.diff_bits + 3).add(col(l.rhs_bits + 3))));
  // "ntt_acc": ((A + value_in1) + mac value_in1) + acc.
  Expr acc = c.constant(B128::zero());
  for (uint64_t o = 0; o < 4; ++o) acc = acc.add(col(l.out_accumulate.start + o).mul(col(l.mac_acc.start + o)));
  const Expr v1 = col(l.value_in1);
  // The mac flag cancels value_in1: without it A must equal value_in1 plus the selected
  // accumulators, with it A must equal the accumulators alone.
  const Expr ntt_acc = packed(c, l.lhs_bits, w).add(v1).add(col(l.flag(FLAG_MAC)).mul(v1)).add(acc);
  // "ntt_register" for output 2.
  const Expr reg = col(l.mac_acc.start + 2);
  // While the continue flag is set, the next row's register keeps its value if out_select is 0 and
  // takes value_out1 if it is 1.
  const Expr ntt_register = col(l.flag(FLAG_MAC_CONTINUE)).mul(
      col(l.mac_acc.start + 2, true).add(reg).add(col(l.out_select.start + 2).mul(col(l.value_out1).add(reg))));
  c.constrain(mux);
  c.constrain(ntt_acc);
  c.constrain(ntt_register);
  const ConstraintAst hand = std::move(c).into_ast();
  // One memo per tree, because equal node indices stand for different nodes in the two.
  AstDigestMemo hand_memo, built_memo;
  // These are the indices 5,853, 5,894 and 5,901: group 5 has two roots per bit, and group 6
  // follows after 2w = 46 of them.
  const uint64_t roots[3] = {g5 + 2 * 3 + 1, g5 + 2 * w + 2, g5 + 2 * w + 7 + 2};
  for (size_t i = 0; i < 3; ++i) {
    const auto want = hash_ast_node(hand, hand.roots[i], hand_memo, 0);
    const auto have = hash_ast_node(ast, ast.roots[roots[i]], built_memo, 0);
    ASSERT_TRUE(want && have);
    EXPECT_EQ(*want, *have) << i;
  }
}

TEST(NttChipletTest, GroupFiveStartsWhereTheGroupSizesSay) {
  // Group 5 starts at 1,668 for q = 3329 and 5,846 for q = 8380417: its second root for bit 0
  // is (x_0 + b_0) + inverse (d_0 + b_0).
  for (const auto& [p, start] : {std::pair<NttParams, uint64_t>{KEM, 1668}, {DSA, 5846}}) {
    const NttChiplet chip = built(p, p.k);
    const NttLayout& l = chip.layout;
    Circuit c;
    const Expr b0 = c.input(l.rhs_bits, false);
    c.constrain(c.input(l.mul_in_bits, false).add(b0).add(
        c.input(l.flag(FLAG_INVERSE), false).mul(c.input(l.diff_bits, false).add(b0))));
    const ConstraintAst hand = std::move(c).into_ast();
    AstDigestMemo hand_memo, built_memo;
    const ConstraintAst& ast = chip.def.constraint_ast;
    EXPECT_EQ(hash_ast_node(hand, hand.roots[0], hand_memo, 0),
              hash_ast_node(ast, ast.roots[start + 1], built_memo, 0)) << p.q;
  }
}

TEST(NttChipletTest, UnregisteredParameters) {
  // A q with one set bit makes quotient * q narrower than the product: the reduction's carry
  // chain refuses it.
  NttParams pow2 = DSA;
  // 4096 needs 13 bits, so a product of two residues has 26. A 13-bit quotient shifted by 12 has
  // only 25, and the chain wants equal lengths.
  pow2.q = 4096;
  EXPECT_ABORT(NttChiplet::build(pow2, 0), "add_carry_chain: b_bits length 26 != a_bits length 25");
  // One layer: a forward step has no intermediate label, an inverse step one.
  NttParams one = DSA;
  one.log_n = 1;
  const std::optional<NttChiplet> chip = NttChiplet::from_steps(
      one, {WiringStep{NttStep{std::nullopt, 1, 2, false, false}},
            WiringStep{NttStep{std::nullopt, 3, 4, true, false}}}, 10);
  ASSERT_TRUE(chip.has_value());
  EXPECT_EQ(chip->wiring.labels, (std::vector<std::vector<PolyLabel>>{{}, {10}}));
  // The forward step has one layer of 128 rows; the inverse has 128 plus 256 scaling rows. Its
  // label 10, the first free one passed in, names the polynomial between those two passes.
  EXPECT_EQ(chip->wiring.row_count(), 128u + 384u);
  EXPECT_EQ(chip->num_rows, 512u);
}

TEST(NttChipletTest, DefinitionsValidateLowerAndRebuildIdentically) {
  for (const NttParams& p : NTT_REGISTERED_PARAMS) {
    const std::optional<ChipletDef> def = ntt_chiplet_factory(p);
    ASSERT_TRUE(def.has_value());
    const std::optional<ChipletDef> again = ntt_chiplet_factory(p);
    // Equal fingerprints from two builds show that the definition depends on the parameters alone.
    EXPECT_EQ(chiplet_fingerprint(*def), chiplet_fingerprint(*again));
    EXPECT_EQ(def->fixed_columns.size(), again->fixed_columns.size());
    // Lowered over two-row columns: within the lowering's caps.
    const std::vector<B128> zeros(2, B128::zero());
    std::vector<PolyVariant> sources;
    // Lowering wants one source per virtual column. Zeros will do, as the checks below look only
    // at the shape of the result.
    for (uint64_t i = 0; i < def->num_columns; ++i) sources.push_back(PolyVariant::Values(zeros));
    const Result<CompiledConstraints> lowered =
        compile_constraints(def->constraint_ast, sources, {B128::one(), {B128(3, 0)}}, B128(5, 0));
    ASSERT_TRUE(lowered.ok()) << lowered.error().message();
    // There is one more offset than there are roots, so the terms of root r run from offset r up
    // to offset r + 1, the last root included.
    EXPECT_EQ(lowered->root_term_offsets.size(), def->constraint_ast.roots.size() + 1);
    std::printf("NTT k=%llu: %zu roots, %zu terms\n", static_cast<unsigned long long>(p.k),
                def->constraint_ast.roots.size(), lowered->problem.terms.size());
  }
}

}  // namespace
}  // namespace zintra
