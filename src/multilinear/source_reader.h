// Typed row readers behind PolyVariant. visit_source dispatches on the tag once and hands a
// reader to a generic body, so value_at and the kernels share one definition of every
// variant's rows and bounds, and the kernels' loops run without a per-row switch.
//
// Every reader has:
//   at(row)       the checked value_at of the variant;
//   PATH          which kernel path of the evaluation kernels serves the variant.
// Readers on the four-lane path also have:
//   limit         rows below it hold values, rows at or past it read as zero;
//   ELEMENT, S    the ColumnType of the elements and its stored form;
//   stored(row)   the stored element of a row below limit (data positions are still checked);
//   in_range(row) its lift.
// The ExpandBit readers have bit_at(row), the canonical bit as 0 or 1. PlainReader (Values
// and Column) also has TYPE, data and count for whole-run loops.
#pragma once

#include <cstdint>
#include <span>

#include "core/abort.h"
#include "field/b128.h"
#include "field/column_element.h"
#include "multilinear/bounds.h"
#include "multilinear/poly_variant.h"

namespace zintra {

enum class KernelPath { FourLane, Bit, Row };

// Next row of `row` in a source of `count` rows, the last wrapping to 0; aborts for a row
// at or past the end.
inline uint64_t next_row(uint64_t row, uint64_t count) {
  check_index(row, count);
  return row + 1 == count ? 0 : row + 1;
}

// Values and Column: element r.
template <ColumnType T>
struct PlainReader {
  static constexpr KernelPath PATH = KernelPath::FourLane;
  static constexpr ColumnType TYPE = T;
  static constexpr ColumnType ELEMENT = T;
  using S = ColumnStorage<T>;
  const S* data;
  uint64_t count;
  uint64_t limit;
  static PlainReader from(const PolyVariant& v) { return {v.elements<S>(), v.count, v.count}; }
  B128 at(uint64_t row) const {
    check_index(row, count);
    return lift_element<T>(data[row]);
  }
  S stored(uint64_t row) const { return data[row]; }
  B128 in_range(uint64_t row) const { return lift_element<T>(data[row]); }
};

// ValuesNextRow and ColumnNextRow: element at the next row.
template <ColumnType T>
struct NextRowReader {
  static constexpr KernelPath PATH = KernelPath::Row;
  using S = ColumnStorage<T>;
  const S* data;
  uint64_t count;
  static NextRowReader from(const PolyVariant& v) { return {v.elements<S>(), v.count}; }
  B128 at(uint64_t row) const { return lift_element<T>(data[next_row(row, count)]); }
};

struct ScaledEqReader {
  static constexpr KernelPath PATH = KernelPath::Row;
  B128 scale;
  std::span<const B128> point;
  B128 at(uint64_t row) const {
    B128 v = scale;
    for (size_t k = 0; k < point.size(); ++k)
      v = v * (((row >> k) & 1) ? point[k] : point[k] + B128::one());
    return v;
  }
};

struct LastRowAdjustReader {
  static constexpr KernelPath PATH = KernelPath::Row;
  uint64_t last;  // 2^n - 1
  B128 scale;
  B128 at(uint64_t row) const { return row == last ? scale + B128::one() : B128::one(); }
};

struct BitXorReader {
  static constexpr KernelPath PATH = KernelPath::Row;
  std::span<const std::span<const uint8_t>> columns;
  B128 at(uint64_t row) const {
    uint64_t parity = 0;
    for (const auto& c : columns) {
      check_index(row, c.size());
      parity ^= bit_of_byte(c[row]);
    }
    return B128(parity, 0);
  }
};

// ExpandBit (NEXT = false) and ExpandBitNextRow (NEXT = true) over packed type T.
template <ColumnType T, bool NEXT>
struct ExpandBitReader {
  static constexpr KernelPath PATH = NEXT ? KernelPath::Row : KernelPath::Bit;
  static constexpr uint64_t WIDTH = column_type_bits(T);
  using S = ColumnStorage<T>;
  const S* data;
  uint64_t count;
  uint64_t bit;
  static ExpandBitReader from(const PolyVariant& v) { return {v.elements<S>(), v.count, v.bit}; }
  uint64_t bit_at(uint64_t row) const {
    const uint64_t r = NEXT ? next_row(row, count) : row;
    check_index(r, count);
    check_index(bit, WIDTH);
    return canonical_bit(data[r], static_cast<unsigned>(bit));
  }
  B128 at(uint64_t row) const { return B128(bit_at(row), 0); }
};

template <ColumnType T>
struct GatheredReader {
  static constexpr KernelPath PATH = KernelPath::FourLane;
  static constexpr ColumnType ELEMENT = T;
  using S = ColumnStorage<T>;
  const S* data;
  uint64_t count;
  const uint64_t* indices;
  uint64_t limit;  // the index count
  static GatheredReader from(const PolyVariant& v) {
    return {v.elements<S>(), v.count, v.indices, v.indices_count};
  }
  S stored(uint64_t row) const {
    const uint64_t i = indices[row];
    check_index(i, count);
    return data[i];
  }
  B128 in_range(uint64_t row) const { return lift_element<T>(stored(row)); }
  B128 at(uint64_t row) const {
    check_index(row, limit);
    return in_range(row);
  }
};

template <ColumnType T>
struct StridedReader {
  static constexpr KernelPath PATH = KernelPath::FourLane;
  static constexpr ColumnType ELEMENT = T;
  using S = ColumnStorage<T>;
  const S* data;
  uint64_t count;
  uint64_t offset;
  uint64_t stride;
  uint64_t limit;  // the length field; value_at itself does not test it
  static StridedReader from(const PolyVariant& v) {
    return {v.elements<S>(), v.count, v.offset, v.stride, v.length};
  }
  S stored(uint64_t row) const {
    const uint64_t i = offset + row * stride;  // wrapping, then tested against the data
    check_index(i, count);
    return data[i];
  }
  B128 in_range(uint64_t row) const { return lift_element<T>(stored(row)); }
  B128 at(uint64_t row) const { return in_range(row); }
};

template <ColumnType T>
struct RotatedReader {
  static constexpr KernelPath PATH = KernelPath::FourLane;
  static constexpr ColumnType ELEMENT = T;
  using S = ColumnStorage<T>;
  const S* data;
  uint64_t count;
  uint64_t offset;
  uint64_t limit;  // every row reads an element
  static RotatedReader from(const PolyVariant& v) {
    return {v.elements<S>(), v.count, v.offset, UINT64_MAX};
  }
  S stored(uint64_t row) const {
    check_index(0, count);  // empty data has no element to wrap onto
    return data[(row + offset) & (count - 1)];
  }
  B128 in_range(uint64_t row) const { return lift_element<T>(stored(row)); }
  B128 at(uint64_t row) const { return in_range(row); }
};

// Calls f(Reader<T>::from(v)) for the ColumnType T of v's elements.
template <template <ColumnType> class Reader, class F>
decltype(auto) visit_typed(const PolyVariant& v, F& f) {
  return visit_column_type(v.element_type(), [&](auto t) -> decltype(auto) {
    return f(Reader<decltype(t)::value>::from(v));
  });
}

template <ColumnType T>
using ExpandBitHere = ExpandBitReader<T, false>;
template <ColumnType T>
using ExpandBitNext = ExpandBitReader<T, true>;

// Calls f(reader) with the reader of source v. Tag 43 and unknown tags abort.
template <class F>
decltype(auto) visit_source(const PolyVariant& v, F&& f) {
  switch (v.kind()) {
    case PolyKind::Values:
      return f(PlainReader<ColumnType::B128>::from(v));
    case PolyKind::ValuesNextRow:
      return f(NextRowReader<ColumnType::B128>::from(v));
    case PolyKind::ScaledEq:
      check(v.point.size() < 64, "ScaledEq point of 64 or more coordinates");
      return f(ScaledEqReader{v.scale, v.point});
    case PolyKind::LastRowAdjust:
      check(v.n < 64, "LastRowAdjust of 64 or more variables");
      return f(LastRowAdjustReader{(uint64_t{1} << v.n) - 1, v.scale});
    case PolyKind::BitXor:
      return f(BitXorReader{v.columns});
    case PolyKind::ExpandBit:
      return visit_packed_type(v.element_type(), [&](auto t) -> decltype(auto) {
        return f(ExpandBitHere<decltype(t)::value>::from(v));
      });
    case PolyKind::ExpandBitNextRow:
      return visit_packed_type(v.element_type(), [&](auto t) -> decltype(auto) {
        return f(ExpandBitNext<decltype(t)::value>::from(v));
      });
    case PolyKind::Gathered:
      return visit_typed<GatheredReader>(v, f);
    case PolyKind::Strided:
      return visit_typed<StridedReader>(v, f);
    case PolyKind::Rotated:
      return visit_typed<RotatedReader>(v, f);
    case PolyKind::Column:
      return visit_typed<PlainReader>(v, f);
    case PolyKind::ColumnNextRow:
      return visit_typed<NextRowReader>(v, f);
    case PolyKind::LinearCombination:
      break;
  }
  abort_with("a LinearCombination source is read through its source list");
}

}  // namespace zintra
