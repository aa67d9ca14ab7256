/*
 * Builds small constraint circuits and checks the nodes, roots and labels they leave behind.
 * Expressions act as handles into the circuit's node list, so the tests compare indices to see
 * when a node is shared and when one is appended. into_ast() consumes the circuit and ends the
 * building; the AST is then read through those same indices. The last test carries a built AST on
 * through validation and compilation.
 */
#include "chiplets/circuit.h"

#include <gtest/gtest.h>

#include <vector>

#include "chiplets/gadgets.h"
#include "statement/lowering.h"
#include "statement/program.h"

namespace zintra {
namespace {

using Kind = AstNode::Kind;

std::vector<Kind> kinds(const Circuit& c) {
  std::vector<Kind> out;
  for (const AstNode& n : c.nodes()) out.push_back(n.kind());
  return out;
}

TEST(CircuitTest, ColumnsAreInternedPerRow) {
  Circuit c;
  const Expr a = c.input(3, false);
  const Expr b = c.input(3, true);
  EXPECT_NE(a.index(), b.index());
  EXPECT_EQ(c.input(3, false).index(), a.index());
  EXPECT_EQ(c.input(3, true).index(), b.index());
  EXPECT_EQ(c.nodes().size(), 2u);
  // A run over interned columns adds nothing; an empty run adds nothing either.
  const std::vector<Expr> run = input_range(c, 2, 3);
  ASSERT_EQ(run.size(), 3u);
  EXPECT_EQ(run[1].index(), a.index());
  // The run covers columns 2, 3 and 4 of the current row. Column 3 was already there, so two nodes
  // become four.
  EXPECT_EQ(c.nodes().size(), 4u);
  EXPECT_TRUE(input_range(c, 9, 0).empty());
  const std::vector<ColRange> ranges = {{2, 2}, {7, 0}, {4, 1}};
  const auto lists = input_ranges(c, ranges);
  ASSERT_EQ(lists.size(), 3u);
  EXPECT_EQ(lists[0][1].index(), a.index());
  EXPECT_TRUE(lists[1].empty());
  EXPECT_EQ(lists[2][0].index(), run[2].index());
  EXPECT_EQ(c.nodes().size(), 4u);
}

TEST(CircuitTest, NodesKeepOperandOrderAndConstants) {
  Circuit c;
  const B128 k(0x1234, 0x8000000000000000);
  const Expr x = c.input(0, false), y = c.input(1, false);
  // Even an empty sum takes a node, and a sum of one child is not folded into that child. The
  // fixed indices used below rely on both.
  const Expr sum0 = Expr::sum(c, std::vector<Expr>{});
  const Expr sum1 = Expr::sum(c, std::vector<Expr>{y});
  const Expr mul = y.mul(x);
  const Expr add = mul.add(c.constant(k));
  const Expr scaled = add.scale(k);
  c.constrain(scaled);
  c.constrain(scaled, "again");  // registered twice: two roots
  c.zero_when(y, x);
  EXPECT_EQ(kinds(c),
            (std::vector<Kind>{Kind::Column, Kind::Column, Kind::Sum, Kind::Sum, Kind::Mul,
                               Kind::Const, Kind::Add, Kind::Scale, Kind::Mul}));
  const ConstraintAst ast = std::move(c).into_ast();
  EXPECT_TRUE(ast.nodes[sum0.index()].as<AstNode::Sum>()->children.empty());
  EXPECT_EQ(ast.nodes[sum1.index()].as<AstNode::Sum>()->children, std::vector<uint32_t>{1});
  // The left operand is y (node 1) although x has the lower index: operands are not sorted.
  EXPECT_EQ(ast.nodes[mul.index()].as<AstNode::Mul>()->left, y.index());
  EXPECT_EQ(ast.nodes[5].as<AstNode::Const>()->value, k);  // stored as given: canonical
  EXPECT_EQ(ast.nodes[scaled.index()].as<AstNode::Scale>()->scalar, k);
  const auto& gate = *ast.nodes[8].as<AstNode::Mul>();
  EXPECT_EQ(gate.left, y.index());
  EXPECT_EQ(gate.right, x.index());
  // Node 7 is the scaled sum, registered twice, and node 8 the product that zero_when added. Each
  // root has one label, empty when none was given.
  EXPECT_EQ(ast.roots, (std::vector<uint32_t>{7, 7, 8}));
  ASSERT_EQ(ast.labels.size(), 3u);
  EXPECT_EQ(ast.labels[0], std::nullopt);
  EXPECT_EQ(ast.labels[1], "again");
  EXPECT_EQ(ast.labels[2], "zero_when");
}

TEST(CircuitTest, OperandsOfTwoCircuitsAbort) {
  Circuit a, b;
  // Both handles have index 0, so the index cannot tell them apart; the abort has to come from
  // knowing which circuit each belongs to.
  const Expr x = a.input(0, false), y = b.input(0, false);
  EXPECT_THROW(x.add(y), Abort);
  EXPECT_THROW(x.mul(y), Abort);
  EXPECT_THROW(Expr::sum(a, std::vector<Expr>{y}), Abort);
  EXPECT_THROW(a.constrain(y), Abort);
}

TEST(CircuitTest, BuiltDefinitionValidatesAndCompiles) {
  Circuit c;
  const Expr bit = c.input(0, false), w = c.input(1, false), w_next = c.input(1, true);
  boolean_constraint(c, bit);
  c.zero_when(bit, w.add(w_next));
  c.constrain(Expr::sum(c, std::vector<Expr>{bit, w, c.constant(B128(5, 0))}).scale(B128(3, 0)));
  ChipletDef d;
  d.name = "built";
  d.num_columns = 2;
  d.column_layout = {ColumnType::Bit, ColumnType::B32};
  d.virtual_column_layout = d.column_layout;
  d.constraint_ast = std::move(c).into_ast();
  auto v = ChipletDef::validate(d, ChipletDefOrigin::Factory);
  ASSERT_TRUE(v.ok()) << v.error().message();

  const std::vector<B128> bits = {B128::one(), B128::zero(), B128::one(), B128::one()};
  const std::vector<B128> words = {B128(9, 0), B128(9, 0), B128(4, 0), B128(2, 0)};
  const std::vector<PolyVariant> sources = {PolyVariant::Values(bits), PolyVariant::Values(words)};
  // Four rows take two point coordinates. The three constraints give three coefficients but four
  // offsets, since the list also holds the end of the last root.
  auto compiled = compile_constraints(v->constraint_ast, sources,
                                      {B128::one(), {B128(6, 0), B128(8, 0)}}, B128(11, 0));
  ASSERT_TRUE(compiled.ok()) << compiled.error().message();
  EXPECT_EQ(compiled->root_coefficients.size(), 3u);
  EXPECT_EQ(compiled->root_term_offsets.size(), 4u);
}

}  // namespace
}  // namespace zintra
