// Circuit: the builder in which built-in chiplets write their constraints. It grows an arena
// of AstNodes of exactly the ConstraintAst's shape (children before parents, constants in
// canonical form), gives every (column, next-row) reference a single node, and lists the
// constraint roots with their labels; into_ast hands the arena over unchanged. Expr is a
// handle of one node; operations on Exprs push their node into the circuit of the first
// operand, keeping the operand order.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "field/b128.h"
#include "statement/col_range.h"
#include "statement/constraint_ast.h"

namespace zintra {

class Circuit;

// The element whose canonical form has only bit i set (i < 128); e_0 is one.
constexpr B128 canonical_unit(unsigned i) {
  return i < 64 ? B128(uint64_t{1} << i, 0) : B128(0, uint64_t{1} << (i - 64));
}

class Expr {
 public:
  Expr(Circuit& circuit, uint32_t index) : circuit_(&circuit), index_(index) {}

  Expr add(Expr right) const;
  Expr mul(Expr right) const;
  Expr scale(B128 scalar) const;
  // A Sum node over the operands in order; an empty list gives a Sum without children.
  static Expr sum(Circuit& circuit, std::span<const Expr> operands);

  uint32_t index() const { return index_; }
  Circuit& circuit() const { return *circuit_; }

 private:
  Circuit* circuit_;
  uint32_t index_;
};

class Circuit {
 public:
  Circuit() = default;
  Circuit(const Circuit&) = delete;  // Exprs refer to it
  Circuit& operator=(const Circuit&) = delete;

  // The one Column node of (column, next_row), pushed on first use.
  Expr input(uint64_t column, bool next_row);
  Expr constant(B128 canonical);

  // Registers e as a constraint root with its label (a static text) or none.
  void constrain(Expr e, std::optional<std::string_view> label = std::nullopt);
  // Registers Mul(selector, e), labelled "zero_when": e vanishes where the selector is 1.
  void zero_when(Expr selector, Expr e);

  // Nodes, roots and labels move unchanged into the AST.
  ConstraintAst into_ast() &&;

  const std::vector<AstNode>& nodes() const { return nodes_; }
  const std::vector<uint32_t>& roots() const { return roots_; }
  const std::vector<std::optional<std::string_view>>& labels() const { return labels_; }

 private:
  friend class Expr;
  Expr push(AstNode node);

  std::vector<AstNode> nodes_;
  std::unordered_map<ColumnRef, uint32_t, ColumnRefHash> columns_;
  std::vector<uint32_t> roots_;
  std::vector<std::optional<std::string_view>> labels_;
};

// The current-row inputs of columns first .. first + count - 1.
std::vector<Expr> input_range(Circuit& circuit, uint64_t first, uint64_t count);
// input_range of each range, in order.
std::vector<std::vector<Expr>> input_ranges(Circuit& circuit, std::span<const ColRange> ranges);

}  // namespace zintra
