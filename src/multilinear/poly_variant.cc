/*
 * Builds, classifies and reads multilinear sources. The constructors check what later reads rely
 * on and encode family and element type together in one tag; kind() turns the tag back into a
 * family through a compile-time table, and element_type(), len() and next_row_form() work from
 * that family. Reading a single source goes through visit_source, whereas a LinearCombination has
 * to be read with source_value_at, because its parts are positions in a list that the source
 * itself does not hold.
 */
#include "multilinear/poly_variant.h"

#include <array>

#include "core/abort.h"
#include "multilinear/bounds.h"
#include "multilinear/combination_value.h"
#include "multilinear/source_reader.h"

namespace zintra {
namespace {

constexpr uint64_t TAG_COUNT = 44;

constexpr std::array<PolyKind, TAG_COUNT> make_kinds() {
  std::array<PolyKind, TAG_COUNT> k{};
  k[0] = PolyKind::Values;
  k[1] = PolyKind::ValuesNextRow;
  k[2] = PolyKind::ScaledEq;
  for (int t = 3; t <= 6; ++t) k[t] = PolyKind::ExpandBit;
  k[7] = PolyKind::BitXor;
  k[8] = PolyKind::LastRowAdjust;
  // Here t is the ColumnType code, so each typed family fills six neighbouring tags in type order.
  // The ExpandBit loops cover four tags each, since only B8 to B64 can be packed.
  for (int t = 0; t < 6; ++t) {
    k[9 + t] = PolyKind::Gathered;
    k[15 + t] = PolyKind::Strided;
    k[21 + t] = PolyKind::Rotated;
    k[27 + t] = PolyKind::Column;
    k[33 + t] = PolyKind::ColumnNextRow;
  }
  for (int t = 39; t <= 42; ++t) k[t] = PolyKind::ExpandBitNextRow;
  k[43] = PolyKind::LinearCombination;
  return k;
}
constexpr std::array<PolyKind, TAG_COUNT> KIND_OF_TAG = make_kinds();

// Position of a typed view's ColumnType inside its family: tag minus the family base.
constexpr uint64_t family_base(PolyKind k) {
  // The ExpandBit bases lie one below the family's first tag because B8 has code 1: tag 3 - 2 = 1
  // and tag 39 - 38 = 1 both give B8. A base changed here must change in the tag functions and in
  // make_kinds too.
  switch (k) {
    case PolyKind::ExpandBit:
      return 2;
    case PolyKind::Gathered:
      return 9;
    case PolyKind::Strided:
      return 15;
    case PolyKind::Rotated:
      return 21;
    case PolyKind::Column:
      return 27;
    case PolyKind::ColumnNextRow:
      return 33;
    case PolyKind::ExpandBitNextRow:
      return 38;
    default:
      return 0;
  }
}

// Other types would produce a tag of another family: Bit gives 2 + 0 = 2, which is ScaledEq, and
// B128 gives 2 + 5 = 7, which is BitXor. In the next-row family the same types would land on 38
// and 43.
ColumnType check_packed(ColumnType t) {
  check(t == ColumnType::B8 || t == ColumnType::B16 || t == ColumnType::B32 || t == ColumnType::B64,
        "ExpandBit over a type other than B8, B16, B32 or B64");
  return t;
}

// A code of 6 would slip into the following family: 9 + 6 = 15 is Strided over Bit, not a Gathered
// source.
ColumnType check_type(ColumnType t) {
  check(is_valid_column_type(static_cast<uint8_t>(t)), "column type outside 0 to 5");
  return t;
}

PolyVariant typed(uint64_t tag, const void* data, uint64_t count) {
  PolyVariant v;
  v.tag = tag;
  v.data = data;
  v.count = count;
  return v;
}

}  // namespace

PolyVariant PolyVariant::Values(std::span<const B128> values) {
  return typed(TAG_VALUES, values.data(), values.size());
}

PolyVariant PolyVariant::ValuesNextRow(std::span<const B128> values) {
  return typed(TAG_VALUES_NEXT_ROW, values.data(), values.size());
}

PolyVariant PolyVariant::ScaledEq(B128 scale, std::vector<B128> point) {
  // len() computes 1 << point.size(), which is defined only for shifts below 64.
  check(point.size() < 64, "ScaledEq point of 64 or more coordinates");
  PolyVariant v;
  v.tag = TAG_SCALED_EQ;
  v.scale = scale;
  v.point = std::move(point);
  return v;
}

PolyVariant PolyVariant::ExpandBit(ColumnType packed, uint64_t bit, const void* data,
                                   uint64_t count) {
  PolyVariant v = typed(expand_bit_tag(check_packed(packed)), data, count);
  v.bit = bit;
  return v;
}

PolyVariant PolyVariant::ExpandBitNextRow(ColumnType packed, uint64_t bit, const void* data,
                                          uint64_t count) {
  PolyVariant v = typed(expand_bit_next_row_tag(check_packed(packed)), data, count);
  v.bit = bit;
  return v;
}

PolyVariant PolyVariant::BitXor(std::vector<std::span<const uint8_t>> columns) {
  // len() reports the first column's size for the whole source, so the others must match it. An
  // empty list passes, as the loop body never runs, and gives a source of 0 rows.
  for (const auto& c : columns)
    check(c.size() == columns.front().size(), "BitXor source with slices of different lengths");
  PolyVariant v;
  v.tag = TAG_BIT_XOR;
  v.columns = std::move(columns);
  return v;
}

PolyVariant PolyVariant::LastRowAdjust(uint64_t n, B128 scale) {
  check(n < 64, "LastRowAdjust of 64 or more variables");
  PolyVariant v;
  v.tag = TAG_LAST_ROW_ADJUST;
  v.n = n;
  v.scale = scale;
  return v;
}

// The index list sets the number of rows, while count only describes the data: 1000 elements with
// 8 indices make 8 rows. Both the data and the index list are borrowed.
PolyVariant PolyVariant::Gathered(ColumnType type, const void* data, uint64_t count,
                                  std::span<const uint64_t> indices) {
  PolyVariant v = typed(gathered_tag(check_type(type)), data, count);
  v.indices = indices.data();
  v.indices_count = indices.size();
  return v;
}

PolyVariant PolyVariant::Strided(ColumnType type, uint64_t offset, uint64_t stride, uint64_t length,
                                 const void* data, uint64_t count) {
  PolyVariant v = typed(strided_tag(check_type(type)), data, count);
  v.offset = offset;
  v.stride = stride;
  v.length = length;
  return v;
}

PolyVariant PolyVariant::Rotated(ColumnType type, uint64_t offset, const void* data,
                                 uint64_t count) {
  PolyVariant v = typed(rotated_tag(check_type(type)), data, count);
  v.offset = offset;
  return v;
}

PolyVariant PolyVariant::Column(ColumnType type, const void* data, uint64_t count) {
  return typed(column_tag(check_type(type)), data, count);
}

PolyVariant PolyVariant::ColumnNextRow(ColumnType type, const void* data, uint64_t count) {
  return typed(column_next_row_tag(check_type(type)), data, count);
}

PolyVariant PolyVariant::LinearCombination(std::vector<uint64_t> indices,
                                           std::vector<B128> coefficients) {
  // Coefficient i belongs to index i. Whether the indices name earlier positions cannot be tested
  // here, since the source does not know its own place in the list; source_value_at tests it on
  // each read.
  check(indices.size() == coefficients.size(),
        "LinearCombination with unequal index and coefficient counts");
  PolyVariant v;
  v.tag = TAG_LINEAR_COMBINATION;
  v.combination_indices = std::move(indices);
  v.coefficients = std::move(coefficients);
  return v;
}

PolyKind PolyVariant::kind() const {
  // tag is a public field and can hold a number that no constructor produced, so it is tested
  // before it indexes the table.
  if (tag >= TAG_COUNT) [[unlikely]]
    unreachable("PolyVariant tag above 43");
  return KIND_OF_TAG[tag];
}

ColumnType PolyVariant::element_type() const {
  const PolyKind k = kind();
  // The untyped families are answered first because their tags carry no type code. For the rest
  // the base is subtracted: tag 29 is a Column with 29 - 27 = 2, B16, and tag 41 is an
  // ExpandBitNextRow with 41 - 38 = 3, B32.
  switch (k) {
    case PolyKind::Values:
    case PolyKind::ValuesNextRow:
    case PolyKind::ScaledEq:
    case PolyKind::LastRowAdjust:
    case PolyKind::LinearCombination:
      return ColumnType::B128;
    case PolyKind::BitXor:
      return ColumnType::Bit;
    default:
      return static_cast<ColumnType>(tag - family_base(k));
  }
}

uint64_t PolyVariant::len() const {
  switch (kind()) {
    case PolyKind::ScaledEq:
      // Tested again although the constructor did so, because the fields are public and the shift
      // below depends on it.
      check(point.size() < 64, "ScaledEq point of 64 or more coordinates");
      return uint64_t{1} << point.size();
    case PolyKind::LastRowAdjust:
      check(n < 64, "LastRowAdjust of 64 or more variables");
      return uint64_t{1} << n;
    case PolyKind::BitXor:
      return columns.empty() ? 0 : columns.front().size();
    case PolyKind::Gathered:
      return indices_count;
    case PolyKind::Strided:
      return length;
    case PolyKind::LinearCombination:
      return 0;
    default:
      return count;
  }
}

B128 PolyVariant::value_at(uint64_t row) const {
  // visit_source hands the lambda a reader for this source's form, so the row arithmetic and
  // bounds tests live in the readers.
  return visit_source(*this, [row](const auto& reader) { return reader.at(row); });
}

bool PolyVariant::has_next_row_form() const {
  const PolyKind k = kind();
  return k == PolyKind::Values || k == PolyKind::ExpandBit || k == PolyKind::Column;
}

PolyVariant PolyVariant::next_row_form() const {
  check(has_next_row_form(), "PolyVariant without a next-row form");
  // The copy shares the borrowed data and keeps every field; only the tag differs. Both families
  // of a pair list their types in the same order, so a fixed step preserves the type: ExpandBit
  // over B16 goes from 4 to 40, and Column over B16 from 29 to 35.
  PolyVariant v = *this;
  switch (kind()) {
    case PolyKind::Values:
      v.tag = TAG_VALUES_NEXT_ROW;
      break;
    case PolyKind::ExpandBit:
      v.tag = tag + 36;
      break;
    default:
      v.tag = tag + 6;
      break;
  }
  return v;
}

B128 source_value_at(std::span<const PolyVariant> sources, uint64_t position, uint64_t row) {
  check_index(position, sources.size());
  const PolyVariant& v = sources[position];
  // A plain source needs no walk over other positions and is read directly.
  if (v.kind() != PolyKind::LinearCombination) return v.value_at(row);
  return combination_value<B128>(
      position, [&](uint64_t g) { return sources[g].kind() == PolyKind::LinearCombination; },
      [&](uint64_t g) {
        const PolyVariant& c = sources[g];
        // position is already known to be inside the list, so an index below g is inside it as
        // well. combination_value asks for a combination's parts before it classifies or reads
        // them, which lets the other two callbacks index sources without a test of their own.
        for (uint64_t j : c.combination_indices) check_index(j, g);  // earlier entries only
        return CombinationParts{c.combination_indices, c.coefficients};
      },
      [&](uint64_t g) { return sources[g].value_at(row); });
}

// The sources borrow from buffer, which must outlive them. Ranges may overlap, and one with start
// == end gives a source of 0 rows.
std::vector<PolyVariant> ranges_to_value_sources(
    std::span<const B128> buffer, std::span<const std::pair<uint64_t, uint64_t>> ranges) {
  std::vector<PolyVariant> out;
  out.reserve(ranges.size());
  for (const auto& [start, end] : ranges) {
    // Must come before subspan, which does not check its arguments, and before end - start, which
    // would wrap for a reversed range.
    check_slice_range(start, end, buffer.size());
    out.push_back(PolyVariant::Values(buffer.subspan(start, end - start)));
  }
  return out;
}

}  // namespace zintra
