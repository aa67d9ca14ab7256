/*
 * Evaluates a constraint AST on one row, and separately lists the multiplications its roots depend
 * on. Values flow forward: eval_ast_nodes fills a vector indexed like the node arena,
 * eval_ast_roots picks the root entries out of it, and ast_vanishes tests those for zero.
 * reached_mul_nodes reads no row values and walks the opposite way, from the roots down to their
 * children.
 */
#include "testkit/ast_eval.h"

#include <algorithm>

#include "core/abort.h"
#include "field/canonical.h"

namespace zintra::test {
namespace {

// Bit-valued rows make most products trivial; the rest go through the tower product.
B128 product(B128 a, B128 b) {
  if (a.is_zero() || b.is_zero()) return B128::zero();
  if (a == B128::one()) return b;
  if (b == B128::one()) return a;
  return mul_canonical(a, b);
}

}  // namespace

std::vector<B128> eval_ast_nodes(const ConstraintAst& ast, const RowValues& row) {
  std::vector<B128> v(ast.nodes.size());
  for (size_t i = 0; i < ast.nodes.size(); ++i) {
    auto at = [&](uint32_t c) {
      // v[c] is final only if c was handled in an earlier iteration; a node naming itself or a
      // later index is caught here instead of reading an unfilled slot.
      check(c < i, "ast_eval: child does not precede its node");
      return v[c];
    };
    const AstNode& n = ast.nodes[i];
    switch (n.kind()) {
      case AstNode::Kind::Column: {
        const auto& c = *n.as<AstNode::Column>();
        v[i] = row(c.col_index, c.next_row);
        break;
      }
      case AstNode::Kind::Const:
        v[i] = n.as<AstNode::Const>()->value;
        break;
      case AstNode::Kind::Add:
        v[i] = at(n.as<AstNode::Add>()->left) + at(n.as<AstNode::Add>()->right);
        break;
      case AstNode::Kind::Mul:
        v[i] = product(at(n.as<AstNode::Mul>()->left), at(n.as<AstNode::Mul>()->right));
        break;
      case AstNode::Kind::Scale:
        v[i] = product(n.as<AstNode::Scale>()->scalar, at(n.as<AstNode::Scale>()->child));
        break;
      case AstNode::Kind::Sum:
        // Accumulates onto the slot's value-initialised B128, so a child listed twice is added
        // twice.
        for (uint32_t c : n.as<AstNode::Sum>()->children) v[i] += at(c);
        break;
    }
  }
  return v;
}

std::vector<B128> eval_ast_roots(const ConstraintAst& ast, const RowValues& row) {
  const std::vector<B128> v = eval_ast_nodes(ast, row);
  std::vector<B128> out;
  out.reserve(ast.roots.size());
  for (uint32_t r : ast.roots) out.push_back(v.at(r));
  return out;
}

bool ast_vanishes(const ConstraintAst& ast, const RowValues& row) {
  // With no roots the loop body never runs and the result is true.
  for (const B128& r : eval_ast_roots(ast, row))
    if (!r.is_zero()) return false;
  return true;
}

std::vector<uint32_t> reached_mul_nodes(const ConstraintAst& ast) {
  std::vector<uint8_t> seen(ast.nodes.size(), 0);
  std::vector<uint32_t> stack(ast.roots.begin(), ast.roots.end());
  std::vector<uint32_t> muls;
  while (!stack.empty()) {
    const uint32_t i = stack.back();
    stack.pop_back();
    // Expands a shared node once: for Mul{b, b} both copies of b are pushed and the second is
    // skipped here. at() also bounds-checks root and child indices.
    if (seen.at(i)) continue;
    seen[i] = 1;
    const AstNode& n = ast.nodes[i];
    if (const auto* m = n.as<AstNode::Mul>()) {
      muls.push_back(i);
      stack.insert(stack.end(), {m->left, m->right});
    } else if (const auto* a = n.as<AstNode::Add>()) {
      stack.insert(stack.end(), {a->left, a->right});
    } else if (const auto* s = n.as<AstNode::Scale>()) {
      stack.push_back(s->child);
    } else if (const auto* s = n.as<AstNode::Sum>()) {
      stack.insert(stack.end(), s->children.begin(), s->children.end());
    }
  }
  // The stack yields nodes in discovery order; sorting the indices restores arena order.
  std::sort(muls.begin(), muls.end());
  return muls;
}

}  // namespace zintra::test
