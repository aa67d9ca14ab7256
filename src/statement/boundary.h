// BoundaryConstraint: a column pinned to a value at one row.
#pragma once

#include <cstdint>
#include <variant>

#include "field/b128.h"

namespace zintra {

struct BoundaryTarget {
  struct PublicInput {
    uint64_t index = 0;
  };
  struct Constant {
    B128 value;  // canonical basis
  };
  std::variant<PublicInput, Constant> target;

  bool is_constant() const { return std::holds_alternative<Constant>(target); }
};

struct BoundaryConstraint {
  uint64_t col_idx = 0;
  uint64_t row_idx = 0;
  BoundaryTarget target;
};

}  // namespace zintra
