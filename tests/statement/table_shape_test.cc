/*
 * Checks the analysis of constraint trees and the table shape derived from it. AstBuilder appends
 * nodes to an arena and returns their indices, so children come before parents unless a test edits
 * the arena by hand. Most cases pass such a tree through shape(), which pairs it with a
 * four-column table, and compare either the degree or the exact error pair. Several inputs break
 * two rules at once, which fixes the order of the checks: width first, then column reads, then
 * buses.
 */
#include "statement/table_shape.h"

#include <gtest/gtest.h>

#include "statement_builders.h"
#include "support/ast_builder.h"

namespace zintra {
namespace {

using statement_test::Outcome;
using statement_test::outcome;
using test::AstBuilder;

// Both the component and the message are compared in full, so rewording an error breaks these
// tests.
const Outcome TOO_DEEP{"air", "sumcheck degree exceeds the interpolation stack bound"};
const Outcome BAD_ORDER{"constraint_ast", "child does not precede its node"};
const Outcome BAD_ROOT{"constraint_ast", "root outside the arena"};
const Outcome BAD_WIDTH{"air", "num_columns does not match the virtual column layout"};

// A main table of `width` B32 columns with no expander.
Program table(uint64_t width) {
  Program p;
  p.num_columns = width;
  p.column_layout.assign(width, ColumnType::B32);
  // Without an expander the physical and the virtual layout are the same, so the width check
  // passes as long as num_columns is left alone.
  p.virtual_column_layout.assign(width, ColumnType::B32);
  return p;
}

Result<TableShape> shape(const ConstraintAst& ast, uint64_t buses = 0, uint64_t boundaries = 0) {
  // The constraints only hold spans into these vectors. Being static, they outlive each call, and
  // their four entries are the limit for both count arguments.
  static const std::vector<PermutationCheck> checks(4);
  static const std::vector<BoundaryConstraint> bounds(
      4, BoundaryConstraint{0, 0, {BoundaryTarget::PublicInput{0}}});
  TableConstraints constraints{
      &ast, std::span(checks).first(buses), {}, std::span(bounds).first(boundaries)};
  return TableShape::create(table(4), constraints);
}

// Reports a failure without stopping the test.
uint64_t degree_of(const ConstraintAst& ast, uint64_t buses = 0, uint64_t boundaries = 0) {
  auto r = shape(ast, buses, boundaries);
  EXPECT_TRUE(r.ok()) << r.error().message();
  // The value 0 cannot pass for a real result, since even a table without any constraint has
  // degree 1.
  return r.ok() ? r->degree : 0;
}

// A product of k distinct column factors.
uint32_t product(AstBuilder& b, uint64_t k) {
  // The result has degree k, and k of 1 is the bare column. Indices wrap modulo 4 to stay inside
  // the table used by shape(): the fifth factor reads column 0 again.
  uint32_t n = b.col(0);
  for (uint64_t i = 1; i < k; ++i) n = b.mul(n, b.col(i % 4));
  return n;
}

// A column counts 1 whether or not it reads the next row, and a constant counts 0. Multiplication
// adds the degrees of its children, sums take the largest, and scaling changes nothing. An empty
// sum has degree 0.
TEST(AstAnalysisTest, NodeDegrees) {
  AstBuilder b;
  const uint32_t c = b.col(0), next = b.col(1, true), k = b.cnst(B128(5, 0));
  const uint32_t m = b.mul(next, c);  // 2
  const uint32_t m3 = b.mul(m, c);    // 3
  struct Case {
    uint32_t node;
    uint64_t degree;
  } cases[] = {
      {c, 1},
      {next, 1},
      {k, 0},
      {m, 2},
      {b.scale(B128(3, 0), m3), 3},
      {b.sum({}), 0},
      {b.sum({k, m3, c}), 3},
      {b.add(k, c), 1},
  };
  for (const Case& cs : cases) {
    // Each case works on its own copy with a single root. Roots collected in one builder would
    // make max_degree return the largest seen so far.
    AstBuilder one = b;
    one.root(cs.node);
    EXPECT_EQ(max_degree(one.ast), cs.degree) << "node " << cs.node;
  }
  EXPECT_EQ(max_degree(ConstraintAst{}), 0u);
  // The arena holds a node of degree 3, but without a root nothing counts.
  EXPECT_EQ(max_degree(b.ast), 0u);  // no roots
}

TEST(AstAnalysisTest, ReachabilityAndMulCount) {
  AstBuilder b;
  const uint32_t a = b.col(0), c = b.col(1);
  // Takes indices 2 and 3, between the columns and the nodes that the root uses.
  const uint32_t unused = b.mul(b.mul(a, c), c);  // degree 3, reached by no root
  const uint32_t m = b.mul(a, c);
  b.root(b.add(m, b.sum({a})));
  // The root is node 6, an add of node 4 (the product) and node 5 (the sum), which lead to columns
  // 0 and 1. Nodes 2 and 3 stay unmarked, so the multiplication count is 1 and the degree is 2,
  // not 3.
  EXPECT_EQ(mark_reachable(b.ast), (std::vector<uint8_t>{1, 1, 0, 0, 1, 1, 1}));
  EXPECT_EQ(count_mul_nodes(b.ast), 1u);
  EXPECT_EQ(max_degree(b.ast), 2u);
  EXPECT_NE(unused, m);
}

// The bound is the largest of several parts: 1 at least, the root degree plus one, 2 with a
// boundary and 3 with a bus. Four factors give 5 whatever else is present, while one factor with a
// bus gives 3.
TEST(TableShapeTest, DegreeBound) {
  struct Case {
    int factors;  // -1: no root
    uint64_t buses, boundaries, degree;
  } cases[] = {
      {-1, 0, 0, 1}, {-1, 0, 1, 2}, {-1, 1, 0, 3}, {-1, 1, 1, 3}, {1, 0, 0, 2},
      {1, 1, 0, 3},  {1, 0, 2, 2},  {4, 0, 0, 5},  {4, 2, 3, 5},  {14, 1, 1, 15},
  };
  for (const Case& c : cases) {
    AstBuilder b;
    // A count of -1 leaves the tree without a root, which differs from a root of degree 0.
    if (c.factors >= 0) b.root(product(b, c.factors));
    EXPECT_EQ(degree_of(b.ast, c.buses, c.boundaries), c.degree) << c.factors;
  }
  AstBuilder b;
  // Fourteen factors gave the accepted degree 15, so one more is the first refused value.
  b.root(product(b, 15));
  EXPECT_EQ(outcome(shape(b.ast)), TOO_DEEP);
}

TEST(TableShapeTest, SelfMultiplyingChainDoesNotWrapToAcceptedDegree) {
  // Degree 2^64 would wrap to 0 in 64-bit arithmetic.
  AstBuilder b;
  uint32_t n = b.col(0);
  // Each step uses the same child twice and doubles the degree, so 64 small nodes are enough to
  // reach 2^64.
  for (int i = 0; i < 64; ++i) n = b.mul(n, n);
  b.root(n);
  EXPECT_EQ(max_degree(b.ast), DEGREE_SATURATION);
  EXPECT_EQ(outcome(shape(b.ast)), TOO_DEEP);
}

TEST(TableShapeTest, DeepChainNeedsNoStack) {
  AstBuilder b;
  uint32_t n = b.col(0);
  // The tree is a million levels deep, and a recursive walk would need a stack frame for each.
  // Additions keep the degree at 1, so the bound is 2.
  for (int i = 0; i < 1000000; ++i) n = b.add(n, b.col(i % 4));
  b.root(n);
  auto r = shape(b.ast);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->degree, 2u);
  EXPECT_EQ(r->mul_node_count, 0u);
}

TEST(TableShapeTest, ArenaErrors) {
  AstBuilder self;
  self.col(0);
  self.ast.nodes.push_back({AstNode::Add{0, 1}});  // names itself
  self.ast.roots = {7};                            // also out of range: order is checked first
  EXPECT_EQ(outcome(shape(self.ast)), BAD_ORDER);

  AstBuilder later;
  // Node 0 names node 1, which is only added afterwards.
  later.ast.nodes.push_back({AstNode::Sum{{1}}});
  later.col(0);
  EXPECT_EQ(outcome(shape(later.ast)), BAD_ORDER);

  AstBuilder root;
  root.col(0);
  root.col(1);
  // The arena has nodes 0 and 1, so 2 is the first index outside it. The valid root in front must
  // not hide the bad one.
  root.ast.roots = {0, 2};
  EXPECT_EQ(outcome(shape(root.ast)), BAD_ROOT);
}

TEST(TableShapeTest, WidthAndPlan) {
  const ConstraintAst empty;
  TableConstraints constraints{&empty, {}, {}, {}};

  Program main = table(3);
  main.num_columns = 4;
  EXPECT_EQ(outcome(TableShape::create(main, constraints)), BAD_WIDTH);
  main.num_columns = 3;
  // The buses read below the width, checked after it.
  const std::vector<PermutationCheck> far_bus = {
      statement_test::endpoint("b", {statement_test::column_source(3)}, BusKind::Lookup)};
  // The bus reads column 3 of a table with three columns, the first index out of range.
  const TableConstraints with_bus{&empty, far_bus, {}, {}};
  EXPECT_EQ(outcome(TableShape::create(main, with_bus)),
            (Outcome{"circuit", "bus source column out of range"}));
  main.num_columns = 4;
  // At width 4 the bus would be in range, but the declared layout still has three entries, so the
  // width error is reported.
  EXPECT_EQ(outcome(TableShape::create(main, with_bus)), BAD_WIDTH);
  main.num_columns = 3;
  // Every Column node reads below the width, reached by a root or not, before the buses.
  const Outcome BAD_COLUMN{"air", "constraint column index outside the table's columns"};
  test::AstBuilder reads;
  reads.root(reads.col(2));
  // Added after the root was set, so no root leads to this node, yet its index is checked.
  const uint32_t stray = reads.col(3);
  // The bus is out of range as well, so this also shows that column nodes are checked before it.
  EXPECT_EQ(outcome(TableShape::create(main, {&reads.ast, far_bus, {}, {}})), BAD_COLUMN);
  reads.ast.nodes[stray] = AstNode{AstNode::Column{2, true}};
  EXPECT_TRUE(TableShape::create(main, {&reads.ast, {}, {}, {}}).ok());
  // Reading the next row does not widen the range: column 3 is refused here just as it is for the
  // current row.
  reads.ast.nodes[0] = AstNode{AstNode::Column{3, true}};
  EXPECT_EQ(outcome(TableShape::create(main, {&reads.ast, {}, {}, {}})), BAD_COLUMN);
  // The main table compares with its declared layout even with an expander.
  main.virtual_expander = VirtualExpanderBuilder()
                              .expand_bits(1, ColumnType::B8)
                              .pass_through(2, ColumnType::B32)
                              .build()
                              .value();
  main.column_layout = {ColumnType::B8, ColumnType::B32, ColumnType::B32};
  main.virtual_column_layout.assign(3, ColumnType::B32);
  auto m = TableShape::create(main, constraints);
  ASSERT_TRUE(m.ok());
  EXPECT_TRUE(m->has_packed_units);
  EXPECT_EQ(m->num_columns, 3u);

  ChipletDef chip;
  // Unlike the main table, a chiplet is measured against its expander. One B8 column gives 8 bits
  // and two columns pass through, so 10 is right and 3 is refused below, although its virtual
  // layout has three entries.
  chip.num_columns = 10;  // 8 bits and 2 pass-through columns
  chip.column_layout = main.column_layout;
  chip.virtual_expander = main.virtual_expander;
  chip.virtual_column_layout.assign(3, ColumnType::B32);
  auto c = TableShape::create(chip, constraints);
  ASSERT_TRUE(c.ok());
  EXPECT_TRUE(c->has_packed_units);
  chip.num_columns = 3;
  EXPECT_EQ(outcome(TableShape::create(chip, constraints)), BAD_WIDTH);

  // An expander that leaves a physical column uncovered cannot be planned.
  chip.num_columns = 10;
  // The expander still yields 10 columns, so the width check passes and the error comes from
  // building the plan.
  chip.column_layout.push_back(ColumnType::B32);
  EXPECT_EQ(
      outcome(TableShape::create(chip, constraints)),
      (Outcome{"ring_switch_plan", "expansion entries do not cover the physical column layout"}));

  ChipletDef plain;
  plain.num_columns = 2;
  plain.column_layout.assign(2, ColumnType::B64);
  plain.virtual_column_layout.assign(2, ColumnType::B64);
  auto p = TableShape::create(plain, constraints);
  ASSERT_TRUE(p.ok());
  // Two columns, the minimum degree of 1 and no packed units.
  EXPECT_EQ(*p, (TableShape{2, 1, 0, 0, false}));
}

}  // namespace
}  // namespace zintra
