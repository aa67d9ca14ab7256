// Bus endpoint records: PermutationCheck, its spec and its sources.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "field/b128.h"

namespace zintra {

enum class BusKind : uint8_t { Permutation = 0, Lookup = 1 };

// The side of an EmitRank clock.
enum class EmitSide : uint8_t { Requester = 0, Responder = 1 };

// What one tuple position reads. Variant order differs from the bundle values for Constant
// (bundle 4) and RowIndexByte (bundle 3).
struct SourceKind {
  struct Column {
    uint64_t col = 0;
  };
  struct Columns {
    std::vector<uint64_t> cols;
  };
  struct RowIndexLeBytes {
    uint64_t byte_count = 0;
  };
  struct Constant {
    B128 value;  // canonical basis
  };
  struct RowIndexByte {
    uint64_t byte_index = 0;
  };
  struct PhaseColumn {
    uint64_t col = 0;
  };
  struct EmitRank {
    EmitSide side = EmitSide::Requester;
  };
  enum class Tag : uint8_t {
    Column = 0,
    Columns = 1,
    RowIndexLeBytes = 2,
    Constant = 3,
    RowIndexByte = 4,
    PhaseColumn = 5,
    EmitRank = 6,
  };

  std::variant<Column, Columns, RowIndexLeBytes, Constant, RowIndexByte, PhaseColumn, EmitRank> v;

  Tag tag() const { return static_cast<Tag>(v.index()); }
  template <class T>
  const T* as() const {
    return std::get_if<T>(&v);
  }
  // Row-index and rank clocks put a per-row tag into the tuple.
  bool is_clock() const {
    Tag t = tag();
    return t == Tag::RowIndexLeBytes || t == Tag::RowIndexByte || t == Tag::EmitRank;
  }
};

struct BusSource {
  SourceKind source;
  std::string_view challenge_label;  // interned text, possibly empty
};

struct PermutationCheckSpec {
  std::optional<uint64_t> selector;
  std::optional<uint64_t> recv_selector;  // only together with selector
  std::vector<BusSource> sources;         // tuple order
  std::optional<std::string> clock_waiver;
  BusKind kind = BusKind::Permutation;
};

// One bus endpoint of a table.
struct PermutationCheck {
  std::string bus_id;  // raw bytes
  PermutationCheckSpec spec;
};

}  // namespace zintra
