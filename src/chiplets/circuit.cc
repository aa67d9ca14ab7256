/*
 * Builds the constraint arena by appending nodes and handing out their indices. Operands already
 * have an index when their parent is pushed, so children precede parents. Column references are
 * looked up in a map first, while constants and operations get a new node each time. into_ast ends
 * the circuit's use, moving nodes, roots and labels out together.
 */
#include "chiplets/circuit.h"

#include "core/abort.h"

namespace zintra {
namespace {

constexpr std::string_view TWO_CIRCUITS = "Expr operands belong to two circuits";

}  // namespace

Expr Expr::add(Expr right) const {
  // An index only has meaning in its own arena; one from another circuit would silently name a
  // different node.
  check(right.circuit_ == circuit_, TWO_CIRCUITS);
  return circuit_->push({AstNode::Add{index_, right.index_}});
}

Expr Expr::mul(Expr right) const {
  check(right.circuit_ == circuit_, TWO_CIRCUITS);
  return circuit_->push({AstNode::Mul{index_, right.index_}});
}

Expr Expr::scale(B128 scalar) const { return circuit_->push({AstNode::Scale{scalar, index_}}); }

Expr Expr::sum(Circuit& circuit, std::span<const Expr> operands) {
  AstNode::Sum s;
  s.children.reserve(operands.size());
  for (const Expr& e : operands) {
    check(e.circuit_ == &circuit, TWO_CIRCUITS);
    s.children.push_back(e.index_);
  }
  return circuit.push({std::move(s)});
}

Expr Circuit::push(AstNode node) {
  // The new node's index is the size before the push, which has to fit the handle's 32 bits.
  check(nodes_.size() < UINT32_MAX, "circuit node count exceeds 32 bits");
  nodes_.push_back(std::move(node));
  return Expr(*this, static_cast<uint32_t>(nodes_.size() - 1));
}

Expr Circuit::input(uint64_t column, bool next_row) {
  auto it = columns_.find(ColumnRef{column, next_row});
  if (it != columns_.end()) return Expr(*this, it->second);
  Expr e = push({AstNode::Column{column, next_row}});
  columns_.emplace(ColumnRef{column, next_row}, e.index());
  return e;
}

Expr Circuit::constant(B128 canonical) { return push({AstNode::Const{canonical}}); }

void Circuit::constrain(Expr e, std::optional<std::string_view> label) {
  check(&e.circuit() == this, TWO_CIRCUITS);
  // Roots and labels grow in step, so labels_[i] belongs to roots_[i]; an unlabelled root still
  // takes an entry.
  roots_.push_back(e.index());
  labels_.push_back(label);
}

void Circuit::zero_when(Expr selector, Expr e) { constrain(selector.mul(e), "zero_when"); }

ConstraintAst Circuit::into_ast() && {
  ConstraintAst ast;
  ast.nodes = std::move(nodes_);
  ast.roots = std::move(roots_);
  ast.labels = std::move(labels_);
  // Without this a later input() could return an index into the nodes just moved away.
  columns_.clear();
  return ast;
}

std::vector<Expr> input_range(Circuit& circuit, uint64_t first, uint64_t count) {
  std::vector<Expr> out;
  out.reserve(count);
  for (uint64_t i = 0; i < count; ++i) out.push_back(circuit.input(first + i, false));
  return out;
}

std::vector<std::vector<Expr>> input_ranges(Circuit& circuit, std::span<const ColRange> ranges) {
  std::vector<std::vector<Expr>> out;
  out.reserve(ranges.size());
  for (const ColRange& r : ranges) out.push_back(input_range(circuit, r.start, r.len));
  return out;
}

}  // namespace zintra
