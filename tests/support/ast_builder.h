// AstBuilder: writes a ConstraintAst node by node in tests; every call returns the new node's
// index, so children always precede their parents. Where the node order matters (a statement
// whose proof bytes are compared across platforms), build each child in its own statement:
// the order in which a call's arguments are evaluated is unspecified, and GCC takes them right
// to left on x86-64 but left to right on aarch64, so b.add(b.col(0), b.col(1)) gives a
// different AST, program id and proof on the two.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <type_traits>
#include <variant>
#include <vector>

#include "field/b128.h"
#include "statement/constraint_ast.h"
#include "support/random.h"

namespace zintra::test {

struct AstBuilder {
  ConstraintAst ast;

  uint32_t col(uint64_t c, bool next = false) { return push_node({AstNode::Column{c, next}}); }
  uint32_t cnst(B128 v) { return push_node({AstNode::Const{v}}); }
  uint32_t add(uint32_t a, uint32_t b) { return push_node({AstNode::Add{a, b}}); }
  uint32_t mul(uint32_t a, uint32_t b) { return push_node({AstNode::Mul{a, b}}); }
  uint32_t scale(B128 s, uint32_t c) { return push_node({AstNode::Scale{s, c}}); }
  uint32_t sum(std::vector<uint32_t> children) {
    return push_node({AstNode::Sum{std::move(children)}});
  }
  AstBuilder& root(uint32_t n) {
    ast.roots.push_back(n);
    return *this;
  }

 private:
  uint32_t push_node(AstNode n) {
    ast.nodes.push_back(std::move(n));
    return static_cast<uint32_t>(ast.nodes.size() - 1);
  }
};

// Appends the nodes and roots (with labels) of `from` to `into`, its columns moved up by
// column_offset: a chiplet's constraints as a stretch of a larger table.
inline void append_shifted(ConstraintAst& into, const ConstraintAst& from, uint64_t column_offset) {
  const uint32_t base = static_cast<uint32_t>(into.nodes.size());
  for (AstNode n : from.nodes) {
    std::visit(
        [&](auto& v) {
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, AstNode::Column>) v.col_index += column_offset;
          if constexpr (std::is_same_v<V, AstNode::Add> || std::is_same_v<V, AstNode::Mul>) {
            v.left += base;
            v.right += base;
          }
          if constexpr (std::is_same_v<V, AstNode::Scale>) v.child += base;
          if constexpr (std::is_same_v<V, AstNode::Sum>)
            for (uint32_t& c : v.children) c += base;
        },
        n.node);
    into.nodes.push_back(std::move(n));
  }
  for (uint32_t r : from.roots) into.roots.push_back(r + base);
  for (const auto& l : from.labels) into.labels.push_back(l);
}

// A random AST over `columns` columns: 1 .. max_nodes nodes of every kind (shared subtrees,
// each child before its node), then min_roots .. max_roots roots, repeated ones too.
inline ConstraintAst random_ast(test_support::Rng& rng, uint64_t columns, int max_nodes,
                                int min_roots, int max_roots) {
  AstBuilder b;
  const int count = 1 + rng() % max_nodes;
  auto pick = [&] { return static_cast<uint32_t>(rng() % b.ast.nodes.size()); };
  for (int i = 0; i < count; ++i) {
    switch (b.ast.nodes.empty() ? 0 : rng() % 7) {
      case 0:
      case 1:
        b.col(rng() % columns, rng() % 3 == 0);
        break;
      case 2:
        b.cnst(rng.b128());
        break;
      case 3:
        b.add(pick(), pick());
        break;
      case 4:
        b.mul(pick(), pick());
        break;
      case 5:
        b.scale(rng.b128(), pick());
        break;
      default: {
        std::vector<uint32_t> ch(rng() % 4);
        for (auto& c : ch) c = pick();
        b.sum(ch);
      }
    }
  }
  const int roots = min_roots + static_cast<int>(rng() % (max_roots - min_roots + 1));
  for (int i = 0; i < roots; ++i)
    b.root(rng() % 2 ? pick() : static_cast<uint32_t>(b.ast.nodes.size() - 1));
  return b.ast;
}

}  // namespace zintra::test
