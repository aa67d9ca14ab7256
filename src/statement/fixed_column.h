// FixedColumn: a column whose values the statement pins by a shape.
#pragma once

#include <cstdint>
#include <utility>
#include <variant>
#include <vector>

#include "field/b128.h"

namespace zintra {

// The shape kinds with their bundle values.
enum class FixedShapeKind : uint8_t {
  LastRow = 0,
  FirstRow = 1,
  Custom = 2,
  Periodic = 3,
  Sparse = 4,
  Dense = 5,
  Cadence = 6,
  Segments = 7,
};

// A run of `count` repetitions of `stride` values starting at row `origin`.
struct Segment {
  uint64_t stride = 0;
  uint64_t count = 0;
  uint64_t origin = 0;
  std::vector<B128> values;
};

// Shapes, in FixedShapeKind order. Values are canonical-basis field elements.
struct FixedShape {
  struct LastRow {};
  struct FirstRow {};
  struct Custom {
    std::vector<bool> bits;  // one per variable
  };
  struct Periodic {
    uint32_t period = 0;
    std::vector<B128> values;
  };
  struct Sparse {
    std::vector<std::pair<uint64_t, B128>> pairs;  // (row, value), bundle order
  };
  struct Dense {
    std::vector<B128> values;
  };
  // One segment's pattern; 0 outside its active range.
  using Cadence = Segment;
  struct Segments {
    std::vector<Segment> segments;
  };

  std::variant<LastRow, FirstRow, Custom, Periodic, Sparse, Dense, Cadence, Segments> shape;

  FixedShapeKind kind() const { return static_cast<FixedShapeKind>(shape.index()); }
  // LastRow, FirstRow and Custom are replaced by virtual polynomials instead of committed.
  bool is_substituted() const {
    FixedShapeKind k = kind();
    return k == FixedShapeKind::LastRow || k == FixedShapeKind::FirstRow ||
           k == FixedShapeKind::Custom;
  }
  template <class T>
  const T* as() const {
    return std::get_if<T>(&shape);
  }
};

struct FixedColumn {
  uint64_t col_idx = 0;
  FixedShape shape;
};

}  // namespace zintra
