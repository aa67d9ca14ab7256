// PolyVariant: the description of one multilinear source, a run of B128 values indexed by
// row 0 .. len - 1 (bit i of the row index is coordinate i). Every prover reads columns
// through it. It borrows column data, value vectors and index lists (their owner outlives
// the source) and copies none; only ScaledEq, BitXor and LinearCombination own small
// vectors. After construction a source is read-only and may be shared by many threads.
//
// Tag numbers are fixed across the system (the sumcheck engine and the chiplet kernels
// inspect them):
//   0 Values              1 ValuesNextRow        2 ScaledEq
//   3..6 ExpandBit of B8..B64 (2 + type)         7 BitXor           8 LastRowAdjust
//   9..14 Gathered (9 + type)                    15..20 Strided (15 + type)
//   21..26 Rotated (21 + type)                   27..32 Column (27 + type)
//   33..38 ColumnNextRow (33 + type)             39..42 ExpandBitNextRow (38 + type)
//   43 LinearCombination (only in a sumcheck problem's source list)
// where type is the ColumnType code (Bit 0 .. B128 5).
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "field/b128.h"
#include "field/column_type.h"

namespace zintra {

// The variant family of a tag; typed families carry their ColumnType separately.
enum class PolyKind : uint8_t {
  Values,
  ValuesNextRow,
  ScaledEq,
  ExpandBit,
  BitXor,
  LastRowAdjust,
  Gathered,
  Strided,
  Rotated,
  Column,
  ColumnNextRow,
  ExpandBitNextRow,
  LinearCombination,
};

struct PolyVariant {
  static constexpr uint64_t TAG_VALUES = 0;
  static constexpr uint64_t TAG_VALUES_NEXT_ROW = 1;
  static constexpr uint64_t TAG_SCALED_EQ = 2;
  static constexpr uint64_t TAG_BIT_XOR = 7;
  static constexpr uint64_t TAG_LAST_ROW_ADJUST = 8;
  static constexpr uint64_t TAG_LINEAR_COMBINATION = 43;
  // Family tags: the tag of the member over ColumnType t.
  static constexpr uint64_t expand_bit_tag(ColumnType t) { return 2 + code(t); }
  static constexpr uint64_t gathered_tag(ColumnType t) { return 9 + code(t); }
  static constexpr uint64_t strided_tag(ColumnType t) { return 15 + code(t); }
  static constexpr uint64_t rotated_tag(ColumnType t) { return 21 + code(t); }
  static constexpr uint64_t column_tag(ColumnType t) { return 27 + code(t); }
  static constexpr uint64_t column_next_row_tag(ColumnType t) { return 33 + code(t); }
  static constexpr uint64_t expand_bit_next_row_tag(ColumnType t) { return 38 + code(t); }

  uint64_t tag = TAG_VALUES;
  // Borrowed elements, `count` of them, of element_type(): the values of Values and
  // ValuesNextRow (B128), the packed column of ExpandBit and ExpandBitNextRow, the data of
  // Gathered, Strided, Rotated, Column and ColumnNextRow.
  const void* data = nullptr;
  uint64_t count = 0;
  // Gathered: borrowed row-to-element index list.
  const uint64_t* indices = nullptr;
  uint64_t indices_count = 0;
  uint64_t bit = 0;         // ExpandBit, ExpandBitNextRow: canonical bit position b
  uint64_t offset = 0;      // Strided, Rotated
  uint64_t stride = 0;      // Strided
  uint64_t length = 0;      // Strided: the row count
  uint64_t n = 0;           // LastRowAdjust: number of variables
  B128 scale;               // ScaledEq: the scale c; LastRowAdjust: c
  std::vector<B128> point;  // ScaledEq: n coordinates, n < 64
  std::vector<std::span<const uint8_t>> columns;  // BitXor: borrowed Bit columns
  std::vector<uint64_t> combination_indices;      // LinearCombination: earlier positions
  std::vector<B128> coefficients;                 // LinearCombination: one per position

  // Constructors, one per variant, fields in the variant's order.
  static PolyVariant Values(std::span<const B128> values);
  static PolyVariant ValuesNextRow(std::span<const B128> values);
  static PolyVariant ScaledEq(B128 scale, std::vector<B128> point);
  // packed is B8, B16, B32 or B64; data holds `count` elements of that type.
  static PolyVariant ExpandBit(ColumnType packed, uint64_t bit, const void* data, uint64_t count);
  static PolyVariant ExpandBitNextRow(ColumnType packed, uint64_t bit, const void* data,
                                      uint64_t count);
  // The columns all have one length (aborts otherwise).
  static PolyVariant BitXor(std::vector<std::span<const uint8_t>> columns);
  static PolyVariant LastRowAdjust(uint64_t n, B128 scale);
  static PolyVariant Gathered(ColumnType type, const void* data, uint64_t count,
                              std::span<const uint64_t> indices);
  static PolyVariant Strided(ColumnType type, uint64_t offset, uint64_t stride, uint64_t length,
                             const void* data, uint64_t count);
  // count is a power of two (rows wrap by masking).
  static PolyVariant Rotated(ColumnType type, uint64_t offset, const void* data, uint64_t count);
  static PolyVariant Column(ColumnType type, const void* data, uint64_t count);
  static PolyVariant ColumnNextRow(ColumnType type, const void* data, uint64_t count);
  static PolyVariant LinearCombination(std::vector<uint64_t> indices,
                                       std::vector<B128> coefficients);

  PolyKind kind() const;
  // Element type of the borrowed data: B128 for Values and ValuesNextRow, the packed type
  // for the ExpandBit forms, the family type for the typed views; Bit for BitXor.
  ColumnType element_type() const;

  template <class T>
  const T* elements() const {
    return static_cast<const T*>(data);
  }

  // Number of rows. Never fails and reads no element (0 for LinearCombination, whose rows
  // are those of the sources it combines).
  uint64_t len() const;

  // The value at `row` (internal basis). A read outside the borrowed data aborts. A
  // LinearCombination is read through its list with source_value_at.
  B128 value_at(uint64_t row) const;

  // acc[i] += s * value_at(start + i) for every i < acc.size() (source_kernels.cc). Values
  // and Column sources test the whole run once up front; the other forms test row by row.
  // Constant time in the rows' values: no row is skipped or branched on by its value.
  void add_scaled_range(B128 s, uint64_t start, std::span<B128> acc) const;

  // Values, ExpandBit and Column have a next-row form with the same fields.
  bool has_next_row_form() const;
  PolyVariant next_row_form() const;

 private:
  static constexpr uint64_t code(ColumnType t) { return static_cast<uint64_t>(t); }
};

// The value at `row` of sources[position], following LinearCombination entries to the
// earlier sources they name.
B128 source_value_at(std::span<const PolyVariant> sources, uint64_t position, uint64_t row);

// One Values source per (start, end) range, each over buffer[start .. end); aborts on a
// range with start > end or end past the buffer.
std::vector<PolyVariant> ranges_to_value_sources(
    std::span<const B128> buffer, std::span<const std::pair<uint64_t, uint64_t>> ranges);

}  // namespace zintra
