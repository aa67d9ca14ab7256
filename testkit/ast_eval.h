// Test-side evaluation of a ConstraintAst on one row: one forward pass over the nodes (children
// come before their parents), in the canonical basis the AST's constants are written in.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "field/b128.h"
#include "statement/constraint_ast.h"

namespace zintra::test {

// (column, next_row) -> the canonical value the row reads there.
using RowValues = std::function<B128(uint64_t column, bool next_row)>;

// The value of every node.
std::vector<B128> eval_ast_nodes(const ConstraintAst& ast, const RowValues& row);
// The value of every root, in root order.
std::vector<B128> eval_ast_roots(const ConstraintAst& ast, const RowValues& row);
// True when every root is zero.
bool ast_vanishes(const ConstraintAst& ast, const RowValues& row);
// The Mul nodes some root reaches, in arena order.
std::vector<uint32_t> reached_mul_nodes(const ConstraintAst& ast);

}  // namespace zintra::test
