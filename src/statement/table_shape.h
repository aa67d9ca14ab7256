// TableShape: what the planning of a table needs from its statement: its column count, the
// degree bound of its zerocheck, its bus endpoint count, its reachable Mul nodes and whether
// its ring-switch plan packs columns. Also the three single-pass analyses of a ConstraintAst
// it rests on (node degrees, reachability, Mul count); none of them recurses.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/result.h"
#include "statement/boundary.h"
#include "statement/bus.h"
#include "statement/constraint_ast.h"
#include "statement/fixed_column.h"
#include "statement/program.h"

namespace zintra {

// Node degrees stop growing here: anything at or above it is refused by TableShape, and a
// saturating count cannot wrap back to an accepted degree.
inline constexpr uint64_t DEGREE_SATURATION = 16;
// Largest zerocheck degree bound a table may have.
inline constexpr uint64_t MAX_TABLE_DEGREE = 15;

// Calls f(child) for each child of the node in order: left then right, or the list.
template <class F>
void for_each_ast_child(const AstNode& node, F&& f) {
  switch (node.kind()) {
    case AstNode::Kind::Column:
    case AstNode::Kind::Const:
      return;
    case AstNode::Kind::Add: {
      const auto* a = node.as<AstNode::Add>();
      f(a->left);
      f(a->right);
      return;
    }
    case AstNode::Kind::Mul: {
      const auto* m = node.as<AstNode::Mul>();
      f(m->left);
      f(m->right);
      return;
    }
    case AstNode::Kind::Scale:
      f(node.as<AstNode::Scale>()->child);
      return;
    case AstNode::Kind::Sum:
      for (uint32_t c : node.as<AstNode::Sum>()->children) f(c);
      return;
  }
}

// The largest degree among the roots (0 without nodes or roots), saturating at 16.
uint64_t max_degree(const ConstraintAst& ast);
// One byte per node: 1 when some root reaches it.
std::vector<uint8_t> mark_reachable(const ConstraintAst& ast);
// Reachable Mul nodes.
uint64_t count_mul_nodes(const ConstraintAst& ast);

// One table's constraint-side records, borrowed.
struct TableConstraints {
  const ConstraintAst* ast = nullptr;
  std::span<const PermutationCheck> permutation_checks;
  std::span<const FixedColumn> fixed_columns;
  std::span<const BoundaryConstraint> boundary_constraints;
};

struct TableShape {
  uint64_t num_columns = 0;
  uint64_t degree = 0;  // 1 ..= 15
  uint64_t permutation_check_count = 0;
  uint64_t mul_node_count = 0;
  bool has_packed_units = false;
  bool operator==(const TableShape&) const = default;

  // The main table (compared with its declared virtual layout) and a chiplet table (compared
  // with its expander's virtual columns when it has one).
  static Result<TableShape> create(const Program& table, const TableConstraints& constraints);
  static Result<TableShape> create(const ChipletDef& table, const TableConstraints& constraints);
};

}  // namespace zintra
