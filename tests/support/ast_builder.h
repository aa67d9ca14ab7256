// AstBuilder: writes a ConstraintAst node by node in tests; every call returns the new node's
// index, so children always precede their parents.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <vector>

#include "field/b128.h"
#include "statement/constraint_ast.h"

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

}  // namespace zintra::test
