// Typed reads of borrowed column data: element lifts into B128 and canonical bits of packed
// elements, dispatched once on the element type so the loops that use them run straight.
#pragma once

#include <cstdint>
#include <cstring>
#include <type_traits>
#include <utility>

#include "core/abort.h"
#include "field/b128.h"
#include "field/basis.h"
#include "field/subfield.h"

namespace zintra {

// ColumnType code -> stored element.
template <int T>
struct ColumnElement;
template <>
struct ColumnElement<0> {
  using type = uint8_t;
};
template <>
struct ColumnElement<1> {
  using type = uint8_t;
};
template <>
struct ColumnElement<2> {
  using type = uint16_t;
};
template <>
struct ColumnElement<3> {
  using type = uint32_t;
};
template <>
struct ColumnElement<4> {
  using type = uint64_t;
};
template <>
struct ColumnElement<5> {
  using type = B128;
};

// A Bit byte as 0 or 1, by the one rule lift_bit applies everywhere (the witness import
// admits only the bytes 0 and 1).
inline uint64_t bit_of_byte(uint8_t v) { return lift_bit(v).lo; }

// Element i of a column of ColumnType T, lifted into B128 (internal basis); the lift selects
// embedding rows by masks (constant time).
template <int T>
inline B128 lift_at(const void* data, uint64_t i) {
  using E = typename ColumnElement<T>::type;
  const E* p = static_cast<const E*>(data) + i;
  if constexpr (T == 0) {
    return lift_bit(*p);
  } else if constexpr (T == 1) {
    return lift_b8(*p);
  } else if constexpr (T == 2) {
    return lift_b16(*p);
  } else if constexpr (T == 3) {
    return lift_b32(*p);
  } else if constexpr (T == 4) {
    return lift_b64(*p);
  } else {
    return *p;
  }
}

// Canonical bit b of element i of a packed column of width code W (0 = B8 .. 3 = B64), as
// 0 or 1. b at or above the width aborts.
template <int W>
inline uint64_t canonical_bit_at(const void* data, uint64_t i, uint64_t b) {
  using E = typename ColumnElement<W + 1>::type;
  check(b < 8u * sizeof(E), "canonical bit index out of bounds");
  return canonical_bit(static_cast<const E*>(data)[i], static_cast<unsigned>(b));
}

// Calls fn(std::integral_constant<int, t>) for a runtime code t in [0, N).
template <int N, class Fn>
inline decltype(auto) dispatch_code(uint32_t t, Fn&& fn) {
  static_assert(N == 4 || N == 6);
  switch (t) {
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
    if (t == 4) return fn(std::integral_constant<int, 4>{});
    if (t == 5) return fn(std::integral_constant<int, 5>{});
  }
  unreachable("element type code out of range");
}

}  // namespace zintra
