/*
 * Reduces a table's constraint records to a TableShape and refuses tables that break the limits or
 * refer to columns they do not have. Both create overloads feed shape_of, which checks the arena's
 * order, derives the degree, checks column references and plans the ring switch. The arena
 * analyses are single passes by index that rely on children preceding their parents. A disordered
 * arena fails a check inside them, whereas check_arena reports it as an error, so check_arena has
 * to run first.
 */
#include "statement/table_shape.h"

#include <algorithm>
#include <optional>

#include "core/abort.h"
#include "statement/bus_rules.h"
#include "statement/ring_switch_plan.h"

namespace zintra {
namespace {

uint64_t saturating_degree(uint64_t d) { return std::min(d, DEGREE_SATURATION); }

// The analyses run on arenas whose order TableShape or the decoder has checked.
constexpr const char* ARENA_INVARIANT = "constraint arena out of order";

// Requiring c < i also bounds the child index and rules out cycles, so one comparison covers all
// three. Roots carry no order of their own and need only be in range.
Status check_arena(const ConstraintAst& ast) {
  for (size_t i = 0; i < ast.nodes.size(); ++i) {
    bool ordered = true;
    for_each_ast_child(ast.nodes[i], [&](uint32_t c) { ordered = ordered && c < i; });
    if (!ordered) return ProverError::protocol("constraint_ast", "child does not precede its node");
  }
  for (uint32_t r : ast.roots)
    if (r >= ast.nodes.size())
      return ProverError::protocol("constraint_ast", "root outside the arena");
  return {};
}

// Every Column node reads one of the table's columns, whether a root reaches it or not: the
// zero-knowledge wires evaluate every node of the arena.
Status check_columns(const ConstraintAst& ast, uint64_t num_columns) {
  for (const AstNode& node : ast.nodes) {
    const auto* c = node.as<AstNode::Column>();
    if (c != nullptr && c->col_index >= num_columns)
      return ProverError::protocol("air", "constraint column index outside the table's columns");
  }
  return {};
}

Result<TableShape> shape_of(uint64_t num_columns, uint64_t virtual_width,
                            std::span<const ColumnType> physical,
                            const std::optional<VirtualExpander>& expander,
                            const TableConstraints& constraints) {
  const ConstraintAst& ast = *constraints.ast;
  ZINTRA_TRY(check_arena(ast));
  // One above the largest root degree: a root a * b + c has degree 2 and gives 3. Without roots
  // the result is 1, the low end of the accepted range.
  uint64_t d = max_degree(ast) + 1;
  // These are floors, not additions: linear constraints with both boundary constraints and
  // permutation checks end at 3, not 5.
  if (!constraints.boundary_constraints.empty()) d = std::max<uint64_t>(d, 2);
  if (!constraints.permutation_checks.empty()) d = std::max<uint64_t>(d, 3);
  if (d > MAX_TABLE_DEGREE) {
    return ProverError::protocol("air", "sumcheck degree exceeds the interpolation stack bound");
  }
  if (num_columns != virtual_width) {
    return ProverError::protocol("air", "num_columns does not match the virtual column layout");
  }
  ZINTRA_TRY(check_columns(ast, num_columns));
  ZINTRA_TRY(check_bus_columns(constraints.permutation_checks, num_columns));
  // Declared out here because build receives a pointer into it; a null pointer stands for a table
  // without an expander.
  std::optional<std::vector<PlannedEntry>> entries;
  if (expander) entries = expander->plan_entries();
  ZINTRA_TRY_ASSIGN(RingSwitchPlan plan,
                    RingSwitchPlan::build(physical, entries ? &*entries : nullptr, 0, 0));
  return TableShape{num_columns, d, constraints.permutation_checks.size(), count_mul_nodes(ast),
                    plan.has_packed_units()};
}

}  // namespace

uint64_t max_degree(const ConstraintAst& ast) {
  if (ast.nodes.empty()) return 0;
  std::vector<uint64_t> deg(ast.nodes.size());
  for (size_t i = 0; i < ast.nodes.size(); ++i) {
    const AstNode& n = ast.nodes[i];
    uint64_t d = 0;
    switch (n.kind()) {
      case AstNode::Kind::Column:
        d = 1;
        break;
      case AstNode::Kind::Const:
        d = 0;
        break;
      case AstNode::Kind::Mul: {
        const auto* m = n.as<AstNode::Mul>();
        check(m->left < i && m->right < i, ARENA_INVARIANT);
        // Both operands are at most 16, so the sum stays within 32 before it is clamped.
        // Unclamped, squaring a column 64 times would reach 2^64 and wrap to degree 0.
        d = saturating_degree(deg[m->left] + deg[m->right]);
        break;
      }
      // A Sum without children keeps degree 0, like a constant.
      default:  // Add, Scale, Sum: the largest child degree
        for_each_ast_child(n, [&](uint32_t c) {
          check(c < i, ARENA_INVARIANT);
          d = std::max(d, deg[c]);
        });
        break;
    }
    deg[i] = d;
  }
  // Taken over roots, so a high-degree node that no root reaches does not raise the bound.
  uint64_t best = 0;
  for (uint32_t r : ast.roots) {
    check(r < deg.size(), ARENA_INVARIANT);
    best = std::max(best, deg[r]);
  }
  return best;
}

std::vector<uint8_t> mark_reachable(const ConstraintAst& ast) {
  std::vector<uint8_t> marks(ast.nodes.size(), 0);
  for (uint32_t r : ast.roots) {
    check(r < marks.size(), ARENA_INVARIANT);
    marks[r] = 1;
  }
  // Walking down from the last node meets parents before their children, so a mark is final by the
  // time its index is reached and one pass is enough.
  for (size_t i = ast.nodes.size(); i-- > 0;) {
    if (!marks[i]) continue;
    for_each_ast_child(ast.nodes[i], [&](uint32_t c) {
      check(c < i, ARENA_INVARIANT);
      marks[c] = 1;
    });
  }
  return marks;
}

// Counts nodes, not uses: a Mul shared by several roots adds one.
uint64_t count_mul_nodes(const ConstraintAst& ast) {
  const std::vector<uint8_t> marks = mark_reachable(ast);
  uint64_t count = 0;
  for (size_t i = 0; i < ast.nodes.size(); ++i)
    count += marks[i] && ast.nodes[i].kind() == AstNode::Kind::Mul;
  return count;
}

Result<TableShape> TableShape::create(const Program& table, const TableConstraints& constraints) {
  return shape_of(table.num_columns, table.virtual_column_layout.size(), table.column_layout,
                  table.virtual_expander, constraints);
}

Result<TableShape> TableShape::create(const ChipletDef& table,
                                      const TableConstraints& constraints) {
  // With an expander the width comes from what it really yields, and the declared virtual layout
  // is not consulted.
  const uint64_t width = table.virtual_expander ? table.virtual_expander->virtual_count
                                                : table.virtual_column_layout.size();
  return shape_of(table.num_columns, width, table.column_layout, table.virtual_expander,
                  constraints);
}

}  // namespace zintra
