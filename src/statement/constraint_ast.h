// ConstraintAst: a table's constraints as an arena of nodes, children before parents.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "field/b128.h"

namespace zintra {

// One node. Constants are canonical-basis values, as the bundle stores them.
struct AstNode {
  struct Column {
    uint64_t col_index = 0;
    bool next_row = false;
  };
  struct Const {
    B128 value;
  };
  struct Add {
    uint32_t left = 0;
    uint32_t right = 0;
  };
  struct Mul {
    uint32_t left = 0;
    uint32_t right = 0;
  };
  struct Scale {
    B128 scalar;
    uint32_t child = 0;
  };
  struct Sum {
    std::vector<uint32_t> children;
  };
  // Variant order; the bundle's tags swap the last two (Sum 4, Scale 5).
  enum class Kind : uint8_t { Column = 0, Const = 1, Add = 2, Mul = 3, Scale = 4, Sum = 5 };

  std::variant<Column, Const, Add, Mul, Scale, Sum> node;

  Kind kind() const { return static_cast<Kind>(node.index()); }
  template <class T>
  const T* as() const {
    return std::get_if<T>(&node);
  }
};

// Key of the column-node index: one column read on the current or the next row.
struct ColumnRef {
  uint64_t col_index = 0;
  bool next_row = false;
  bool operator==(const ColumnRef&) const = default;
};

struct ColumnRefHash {
  size_t operator()(const ColumnRef& r) const {
    return std::hash<uint64_t>()(r.col_index * 2 + (r.next_row ? 1 : 0));
  }
};

struct ConstraintAst {
  std::vector<AstNode> nodes;
  std::vector<uint32_t> roots;
  // One entry per bundle label; empty labels have none. Views of interned texts.
  std::vector<std::optional<std::string_view>> labels;
};

}  // namespace zintra
