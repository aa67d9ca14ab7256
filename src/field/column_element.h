// Column elements by type: the stored form of each ColumnType, its lift into B128 (internal
// basis), the canonical bits of packed elements, and the dispatch from a runtime type to code
// compiled for it, so loops over a column run without a per-element switch.
#pragma once

#include <cstddef>
#include <cstdint>
#include <tuple>
#include <type_traits>

#include "core/abort.h"
#include "field/b128.h"
#include "field/basis.h"
#include "field/column_type.h"
#include "field/subfield.h"

namespace zintra {

// The stored form of an element of ColumnType T: one byte for Bit and B8, then uint16_t,
// uint32_t, uint64_t and B128.
template <ColumnType T>
using ColumnStorage =
    std::tuple_element_t<static_cast<size_t>(T),
                         std::tuple<uint8_t, uint8_t, uint16_t, uint32_t, uint64_t, B128>>;

// B8 .. B64: the types whose elements pack bits of a column (and lift eight at a time).
constexpr bool is_packed_type(ColumnType t) {
  return t != ColumnType::Bit && t != ColumnType::B128;
}

// The packed types B8, B16, B32, B64 by width code 0 .. 3.
constexpr ColumnType packed_column_type(uint32_t width_code) {
  return static_cast<ColumnType>(width_code + 1);
}

// A Bit byte as 0 or 1, by the one rule lift_bit applies everywhere (the witness import
// admits only the bytes 0 and 1).
inline uint64_t bit_of_byte(uint8_t v) { return lift_bit(v).lo; }

// The lift of a stored element into B128; the lifts select embedding rows by masks (constant
// time).
template <ColumnType T>
inline B128 lift_element(ColumnStorage<T> x) {
  if constexpr (T == ColumnType::Bit) {
    return lift_bit(x);
  } else if constexpr (T == ColumnType::B8) {
    return lift_b8(x);
  } else if constexpr (T == ColumnType::B16) {
    return lift_b16(x);
  } else if constexpr (T == ColumnType::B32) {
    return lift_b32(x);
  } else if constexpr (T == ColumnType::B64) {
    return lift_b64(x);
  } else {
    return x;
  }
}

// Element i of a column of ColumnType T, lifted.
template <ColumnType T>
inline B128 lift_at(const void* data, uint64_t i) {
  return lift_element<T>(static_cast<const ColumnStorage<T>*>(data)[i]);
}

// Canonical bit b of element i of a column of packed type T (B8 .. B64), as 0 or 1. b at or
// above the width aborts.
template <ColumnType T>
inline uint64_t canonical_bit_at(const void* data, uint64_t i, uint64_t b) {
  static_assert(is_packed_type(T));
  using E = ColumnStorage<T>;
  check(b < 8u * sizeof(E), "canonical bit index out of bounds");
  return canonical_bit(static_cast<const E*>(data)[i], static_cast<unsigned>(b));
}

// Calls fn(std::integral_constant<int, c>) for a runtime code c in [0, N) (N is 4 or 6).
template <int N, class Fn>
inline decltype(auto) dispatch_code(uint32_t c, Fn&& fn) {
  static_assert(N == 4 || N == 6);
  switch (c) {
    case 0:
      return fn(std::integral_constant<int, 0>{});
    case 1:
      return fn(std::integral_constant<int, 1>{});
    case 2:
      return fn(std::integral_constant<int, 2>{});
    case 3:
      return fn(std::integral_constant<int, 3>{});
    default:
      break;
  }
  if constexpr (N == 6) {
    if (c == 4) return fn(std::integral_constant<int, 4>{});
    if (c == 5) return fn(std::integral_constant<int, 5>{});
  }
  unreachable("element type code out of range");
}

template <ColumnType T>
using ColumnTypeConstant = std::integral_constant<ColumnType, T>;

// Calls fn(ColumnTypeConstant<t>{}).
template <class Fn>
inline decltype(auto) visit_column_type(ColumnType t, Fn&& fn) {
  switch (t) {
    case ColumnType::Bit:
      return fn(ColumnTypeConstant<ColumnType::Bit>{});
    case ColumnType::B8:
      return fn(ColumnTypeConstant<ColumnType::B8>{});
    case ColumnType::B16:
      return fn(ColumnTypeConstant<ColumnType::B16>{});
    case ColumnType::B32:
      return fn(ColumnTypeConstant<ColumnType::B32>{});
    case ColumnType::B64:
      return fn(ColumnTypeConstant<ColumnType::B64>{});
    case ColumnType::B128:
      return fn(ColumnTypeConstant<ColumnType::B128>{});
  }
  unreachable("visit_column_type");
}

// The same for the packed types B8 .. B64; Bit and B128 abort.
template <class Fn>
inline decltype(auto) visit_packed_type(ColumnType t, Fn&& fn) {
  switch (t) {
    case ColumnType::B8:
      return fn(ColumnTypeConstant<ColumnType::B8>{});
    case ColumnType::B16:
      return fn(ColumnTypeConstant<ColumnType::B16>{});
    case ColumnType::B32:
      return fn(ColumnTypeConstant<ColumnType::B32>{});
    case ColumnType::B64:
      return fn(ColumnTypeConstant<ColumnType::B64>{});
    default:
      break;
  }
  unreachable("visit_packed_type");
}

}  // namespace zintra
