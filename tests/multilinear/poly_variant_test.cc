/*
 * Builds PolyVariant views over borrowed test data and checks the tag and kind they get, the
 * length they report, the element value_at returns for a row, and the abort raised when a read
 * falls outside the data. Expected values come from the fixture's own columns or from a formula
 * written out in the test, not from a second PolyVariant call in most cases. A variant stores a
 * pointer or spans, so the columns and vectors are declared before the variants that read them.
 * LinearCombination differs from the rest: it stores positions in a list and is read through
 * source_value_at.
 */
#include "multilinear/poly_variant.h"

#include <gtest/gtest.h>

#include "multilinear/fixtures.h"
#include "support/expect_abort.h"

namespace zintra {
namespace {

using testing_random::ALL_TYPES;
using testing_random::PACKED_TYPES;
using testing_random::Rng;
using testing_random::TypedColumns;

TEST(PolyVariantTest, TagNumbersAndFamilies) {
  const TypedColumns cols(4, 1);
  const std::vector<B128> vals(3);
  const uint64_t idx[] = {0, 1};
  struct Case {
    PolyVariant v;
    uint64_t tag;
    PolyKind kind;
  };
  std::vector<Case> cases = {
      {PolyVariant::Values(vals), 0, PolyKind::Values},
      {PolyVariant::ValuesNextRow(vals), 1, PolyKind::ValuesNextRow},
      {PolyVariant::ScaledEq(B128::one(), {}), 2, PolyKind::ScaledEq},
      {PolyVariant::BitXor({}), 7, PolyKind::BitXor},
      {PolyVariant::LastRowAdjust(1, B128::one()), 8, PolyKind::LastRowAdjust},
      {PolyVariant::LinearCombination({0}, {B128::one()}), 43, PolyKind::LinearCombination},
  };
  // Typed families reserve six consecutive tags and add the type's number to a base. Bit is 0 and
  // B128 is 5, so Column runs from 27 to 32 and ColumnNextRow from 33 to 38.
  for (ColumnType t : ALL_TYPES) {
    const uint64_t c = static_cast<uint64_t>(t);
    cases.push_back({PolyVariant::Gathered(t, cols.data(t), 4, idx), 9 + c, PolyKind::Gathered});
    cases.push_back({PolyVariant::Strided(t, 0, 1, 4, cols.data(t), 4), 15 + c, PolyKind::Strided});
    cases.push_back({PolyVariant::Rotated(t, 0, cols.data(t), 4), 21 + c, PolyKind::Rotated});
    cases.push_back({PolyVariant::Column(t, cols.data(t), 4), 27 + c, PolyKind::Column});
    cases.push_back(
        {PolyVariant::ColumnNextRow(t, cols.data(t), 4), 33 + c, PolyKind::ColumnNextRow});
  }
  // The packed types are numbered 1 to 4, so these bases sit one below the first tag in use:
  // ExpandBit takes 3 to 6, between ScaledEq at 2 and BitXor at 7, and ExpandBitNextRow takes 39
  // to 42.
  for (ColumnType t : PACKED_TYPES) {
    const uint64_t c = static_cast<uint64_t>(t);
    cases.push_back({PolyVariant::ExpandBit(t, 0, cols.data(t), 4), 2 + c, PolyKind::ExpandBit});
    cases.push_back(
        {PolyVariant::ExpandBitNextRow(t, 0, cols.data(t), 4), 38 + c, PolyKind::ExpandBitNextRow});
  }
  // The cases number 6 + 5 * 6 + 2 * 4 = 44, as many as there are slots. Two variants sharing a
  // tag would therefore leave a hole that the loop below reports.
  std::vector<bool> seen(44, false);
  for (const auto& c : cases) {
    EXPECT_EQ(c.v.tag, c.tag);
    EXPECT_EQ(c.v.kind(), c.kind) << "tag " << c.tag;
    seen[c.tag] = true;
  }
  for (size_t tag = 0; tag < seen.size(); ++tag) EXPECT_TRUE(seen[tag]) << "tag " << tag;
  EXPECT_EQ(PolyVariant::Column(ColumnType::B32, cols.data(ColumnType::B32), 4).element_type(),
            ColumnType::B32);
  // The element type of an ExpandBit view is the packed type it reads from, not Bit.
  EXPECT_EQ(
      PolyVariant::ExpandBit(ColumnType::B16, 0, cols.data(ColumnType::B16), 4).element_type(),
      ColumnType::B16);
}

TEST(PolyVariantTest, NextRowFormsMoveTheTagAndKeepTheFields) {
  const TypedColumns cols(4, 2);
  const std::vector<B128> vals(3);
  const struct {
    PolyVariant v;
    uint64_t next_tag;
  } cases[] = {
      {PolyVariant::Column(ColumnType::Bit, cols.data(ColumnType::Bit), 4), 33},
      {PolyVariant::Column(ColumnType::B128, cols.data(ColumnType::B128), 4), 38},
      {PolyVariant::ExpandBit(ColumnType::B64, 5, cols.data(ColumnType::B64), 4), 42},
      {PolyVariant::Values(vals), 1},
  };
  // The next-row form is the same view under another tag: Column moves up by 6, ExpandBit by 36
  // (B64 goes from 6 to 42) and Values by 1. Pointer, count and bit index must carry over
  // unchanged. The result has no next-row form of its own, so the step can't be applied twice to
  // move two rows.
  for (const auto& c : cases) {
    ASSERT_TRUE(c.v.has_next_row_form());
    const PolyVariant n = c.v.next_row_form();
    EXPECT_EQ(n.tag, c.next_tag);
    EXPECT_EQ(n.data, c.v.data);
    EXPECT_EQ(n.count, c.v.count);
    EXPECT_EQ(n.bit, c.v.bit);
    EXPECT_FALSE(n.has_next_row_form());
  }
  EXPECT_FALSE(PolyVariant::LastRowAdjust(2, B128::one()).has_next_row_form());
  // Asking for a form that doesn't exist throws, so callers have to test has_next_row_form first.
  EXPECT_THROW(PolyVariant::LastRowAdjust(2, B128::one()).next_row_form(), Abort);
}

// value_at of every typed view against the element definition, on every type.
TEST(PolyVariantTest, TypedViewsReadTheirElements) {
  constexpr size_t N = 16;
  const TypedColumns cols(N, 3);
  // Repeated and unordered indices are allowed, and 0 and 15 touch both ends of the column. The
  // view's length is the number of indices, 8, not the column's 16.
  const uint64_t gather[] = {5, 0, 15, 5, 9, 2, 2, 11};
  for (ColumnType t : ALL_TYPES) {
    SCOPED_TRACE(static_cast<int>(t));
    const auto col = PolyVariant::Column(t, cols.data(t), N);
    const auto next = PolyVariant::ColumnNextRow(t, cols.data(t), N);
    const auto gat = PolyVariant::Gathered(t, cols.data(t), N, gather);
    // Arguments after the type are start 3, stride 2 and length 6, so the rows inside the length
    // read elements 3, 5, 7, 9, 11 and 13.
    const auto str = PolyVariant::Strided(t, 3, 2, 6, cols.data(t), N);
    const auto rot = PolyVariant::Rotated(t, 5, cols.data(t), N);
    EXPECT_EQ(col.len(), N);
    EXPECT_EQ(next.len(), N);
    EXPECT_EQ(gat.len(), 8u);
    EXPECT_EQ(str.len(), 6u);
    EXPECT_EQ(rot.len(), N);
    for (size_t r = 0; r < N; ++r) {
      EXPECT_EQ(col.value_at(r), cols.value(t, r));
      // The next row wraps at the end of the data: row 15 reads element 0.
      EXPECT_EQ(next.value_at(r), cols.value(t, (r + 1) % N));
      EXPECT_EQ(rot.value_at(r), cols.value(t, (r + 5) % N));
      // A rotated view reduces the row modulo its data length, so rows past len() are still
      // readable. A plain Column aborts there.
      EXPECT_EQ(rot.value_at(r + 3 * N), cols.value(t, (r + 5) % N));
    }
    for (size_t r = 0; r < 8; ++r) EXPECT_EQ(gat.value_at(r), cols.value(t, gather[r]));
    // The length field bounds len() only; value_at reads on while the data lasts.
    for (size_t r = 0; r < 7; ++r) EXPECT_EQ(str.value_at(r), cols.value(t, 3 + 2 * r));
  }
}

TEST(PolyVariantTest, ExpandBitReadsCanonicalCoordinates) {
  constexpr size_t N = 8;
  const TypedColumns cols(N, 4);
  for (ColumnType t : PACKED_TYPES) {
    const uint64_t w = column_type_bits(t);
    // Valid bit indices are 0 to w - 1.
    for (uint64_t b = 0; b < w; ++b) {
      const auto v = PolyVariant::ExpandBit(t, b, cols.data(t), N);
      const auto nv = PolyVariant::ExpandBitNextRow(t, b, cols.data(t), N);
      ASSERT_EQ(v.len(), N);
      for (size_t r = 0; r < N; ++r) {
        // The coordinate comes back as the field element 0 or 1, held in the low word.
        ASSERT_EQ(v.value_at(r), B128(cols.canonical(t, r, b), 0)) << w << " " << b << " " << r;
        ASSERT_EQ(nv.value_at(r), B128(cols.canonical(t, (r + 1) % N, b), 0));
      }
    }
  }
  // B8 0x02 is canonical 0x1b: bits 0, 1, 3, 4 although bit 0 of the byte is clear.
  const uint8_t two = 0x02;
  // Each read gives one coordinate in the low word; shifting it by b and OR-ing rebuilds the whole
  // canonical byte.
  uint64_t bits = 0;
  for (uint64_t b = 0; b < 8; ++b)
    bits |= PolyVariant::ExpandBit(ColumnType::B8, b, &two, 1).value_at(0).lo << b;
  EXPECT_EQ(bits, 0x1bu);
}

TEST(PolyVariantTest, ValueVectorsScaledEqLastRowAndBitXor) {
  Rng rng(5);
  const B128 a = rng.b128(), b = rng.b128(), c = rng.b128();
  const std::vector<B128> abc = {a, b, c};
  const auto next = PolyVariant::ValuesNextRow(abc);
  EXPECT_EQ(next.value_at(0), b);
  EXPECT_EQ(next.value_at(1), c);
  EXPECT_EQ(next.value_at(2), a);
  // With one element the next row is the row itself.
  const std::vector<B128> single = {a};
  EXPECT_EQ(PolyVariant::ValuesNextRow(single).value_at(0), a);
  EXPECT_EQ(PolyVariant::Values(abc).value_at(1), b);

  // ScaledEq: c times the product formula; rows beyond 2^n repeat.
  const auto empty = PolyVariant::ScaledEq(c, {});
  EXPECT_EQ(empty.len(), 1u);
  EXPECT_EQ(empty.value_at(0), c);
  const B128 Z = B128::zero(), I = B128::one();
  // Coordinate 0 of the point belongs to bit 0 of the row. The point (1, 0) therefore selects row
  // 1, not row 2.
  const auto e00 = PolyVariant::ScaledEq(I, {Z, Z});
  const auto e10 = PolyVariant::ScaledEq(I, {I, Z});
  const B128 want00[] = {I, Z, Z, Z}, want10[] = {Z, I, Z, Z};
  for (int r = 0; r < 4; ++r) {
    EXPECT_EQ(e00.value_at(r), want00[r]);
    EXPECT_EQ(e10.value_at(r), want10[r]);
  }
  const std::vector<B128> p = rng.b128s(3);
  const auto eq = PolyVariant::ScaledEq(c, p);
  EXPECT_EQ(eq.len(), 8u);
  for (uint64_t r = 0; r < 8; ++r) {
    B128 want = c;
    // A set bit k contributes p[k] and a clear one 1 + p[k], since subtraction equals addition in
    // this field. Row 5 has bits 0 and 2 set and gives c * p[0] * (p[1] + 1) * p[2].
    for (int k = 0; k < 3; ++k) want = want * (((r >> k) & 1) ? p[k] : p[k] + I);
    EXPECT_EQ(eq.value_at(r), want);
    EXPECT_EQ(eq.value_at(r + 8 * 1000), want);
  }

  // With zero coordinates the single row is also the last one, so it carries the adjustment 1 + c.
  const auto last0 = PolyVariant::LastRowAdjust(0, c);
  EXPECT_EQ(last0.len(), 1u);
  EXPECT_EQ(last0.value_at(0), c + I);
  // Taking c = 1 turns the last row into 1 + 1 = 0 and leaves the others at 1.
  const auto last2 = PolyVariant::LastRowAdjust(2, I);
  EXPECT_EQ(last2.len(), 4u);
  const B128 want_last[] = {I, I, I, Z};
  for (int r = 0; r < 4; ++r) EXPECT_EQ(last2.value_at(r), want_last[r]);
  // Rows past 2^n read 1 and don't wrap, unlike ScaledEq: only row 3 is adjusted here.
  EXPECT_EQ(last2.value_at(4), I);

  EXPECT_EQ(PolyVariant::BitXor({}).len(), 0u);
  const std::vector<uint8_t> x = {1, 0, 1, 1}, y = {1, 1, 0, 1}, z = {0, 0, 0, 1};
  const auto same = PolyVariant::BitXor({x, x});
  const auto three = PolyVariant::BitXor({x, y, z});
  EXPECT_EQ(three.len(), 4u);
  // Row 0 is 1 ^ 1 ^ 0 = 0 and row 3 is 1 ^ 1 ^ 1 = 1, which an OR or a pairwise comparison would
  // not both give.
  const uint64_t want_xor[] = {0, 1, 1, 1};
  for (int r = 0; r < 4; ++r) {
    EXPECT_EQ(same.value_at(r), Z);
    EXPECT_EQ(three.value_at(r), B128(want_xor[r], 0));
  }
}

TEST(PolyVariantTest, RotatedAndStridedEdgeCases) {
  const TypedColumns cols(8, 6);
  const void* d = cols.data(ColumnType::B64);
  const auto rot3 = PolyVariant::Rotated(ColumnType::B64, 3, d, 8);
  // Row 6 rotated by 3 is 9, which wraps to element 1.
  EXPECT_EQ(rot3.value_at(6), cols.value(ColumnType::B64, 1));
  // A rotation by the full data length is accepted and equals no rotation.
  const auto rot8 = PolyVariant::Rotated(ColumnType::B64, 8, d, 8);
  const auto rot0 = PolyVariant::Rotated(ColumnType::B64, 0, d, 8);
  for (int r = 0; r < 8; ++r) EXPECT_EQ(rot8.value_at(r), rot0.value_at(r));
  // Stride 0 reads element 6 on every row, so the length of 100 may exceed the 8 stored elements.
  const auto stride0 = PolyVariant::Strided(ColumnType::B64, 6, 0, 100, d, 8);
  EXPECT_EQ(stride0.len(), 100u);
  for (int r = 0; r < 100; r += 7) EXPECT_EQ(stride0.value_at(r), cols.value(ColumnType::B64, 6));
}

TEST(PolyVariantTest, LinearCombinationsReadThroughTheirList) {
  Rng rng(7);
  const std::vector<B128> u = rng.b128s(4), w = rng.b128s(4);
  const B128 c0 = rng.b128(), c1 = rng.b128(), c2 = rng.b128();
  std::vector<PolyVariant> list;
  list.push_back(PolyVariant::Values(u));
  list.push_back(PolyVariant::ValuesNextRow(w));
  list.push_back(PolyVariant::LinearCombination({0, 1}, {c0, c1}));
  // A combination may name an earlier combination and may name the same entry twice; each mention
  // adds its own term, so entry 2 counts with both c2 and c0.
  list.push_back(PolyVariant::LinearCombination({2, 0, 2}, {c2, c1, c0}));
  // A combination holds no rows itself and reports length 0, so its length can't serve as the
  // domain size.
  EXPECT_EQ(list[2].len(), 0u);
  for (uint64_t r = 0; r < 4; ++r) {
    const B128 lc = c0 * u[r] + c1 * w[(r + 1) % 4];
    EXPECT_EQ(source_value_at(list, 2, r), lc);
    EXPECT_EQ(source_value_at(list, 3, r), c2 * lc + c1 * u[r] + c0 * lc);
    EXPECT_EQ(source_value_at(list, 0, r), u[r]);
  }
  // A combination naming itself or a later entry is refused rather than followed.
  list.push_back(PolyVariant::LinearCombination({4}, {c0}));
  // The list has five entries, but the reported length is 4, the combination's own position.
  // Lookups see just the entries before it, so positions strictly fall and the recursion must end.
  EXPECT_ABORT(source_value_at(list, 4, 0), "index out of bounds: the len is 4 but the index is 4");
  // Without the list the positions can't be resolved, so a direct read throws.
  EXPECT_THROW(list[2].value_at(0), Abort);
}

TEST(PolyVariantTest, RangesToValueSources) {
  Rng rng(8);
  const std::vector<B128> buf = rng.b128s(10);
  EXPECT_TRUE(ranges_to_value_sources(buf, {}).empty());
  // Ranges are half-open: {2, 5} covers elements 2, 3 and 4, and {5, 5} is a valid empty source.
  const std::pair<uint64_t, uint64_t> ranges[] = {{2, 5}, {5, 5}, {0, 10}};
  const auto sources = ranges_to_value_sources(buf, ranges);
  ASSERT_EQ(sources.size(), 3u);
  EXPECT_EQ(sources[0].tag, PolyVariant::TAG_VALUES);
  // The source points into buf and copies nothing, so buf has to outlive it.
  EXPECT_EQ(sources[0].data, buf.data() + 2);
  EXPECT_EQ(sources[0].len(), 3u);
  EXPECT_EQ(sources[0].value_at(2), buf[4]);
  EXPECT_EQ(sources[1].len(), 0u);
  EXPECT_EQ(sources[2].len(), 10u);
  const std::pair<uint64_t, uint64_t> past[] = {{3, 11}};
  EXPECT_ABORT(ranges_to_value_sources(buf, past),
               "range end index 11 out of range for slice of length 10");
  // Both ends lie inside the buffer, so the order needs its own check; 3 - 4 would wrap to a huge
  // unsigned length.
  const std::pair<uint64_t, uint64_t> reversed[] = {{4, 3}};
  EXPECT_ABORT(ranges_to_value_sources(buf, reversed), "slice index starts at 4 but ends at 3");
}

// A BitXor variant assembled field by field, past the constructor's length check.
PolyVariant hand_built_xor(std::vector<std::span<const uint8_t>> columns) {
  PolyVariant v;
  v.tag = PolyVariant::TAG_BIT_XOR;
  v.columns = std::move(columns);
  return v;
}

TEST(PolyVariantTest, BitXorSlicesOfDifferentLengthsAreRefused) {
  const std::vector<uint8_t> four = {1, 0, 1, 1}, three = {1, 0, 1};
  EXPECT_ABORT(PolyVariant::BitXor({four, three}), "BitXor source with slices of different lengths");
  // The odd slice comes first here and last above, so the check can't depend on which one is
  // short.
  EXPECT_ABORT(PolyVariant::BitXor({three, four, four}),
               "BitXor source with slices of different lengths");
  EXPECT_EQ(PolyVariant::BitXor({four, four}).len(), 4u);
}

TEST(PolyVariantTest, ReadsOutsideTheDataAbort) {
  const TypedColumns cols(8, 9);
  const void* d32 = cols.data(ColumnType::B32);
  // Index 8 is one past the 8 elements. Reading row 1 fails on the data, while reading row 2 fails
  // on the index list, whose length is 2.
  const uint64_t gather[] = {1, 8};
  const std::vector<uint8_t> short_bits = {1, 0}, long_bits = {1, 0, 1};
  // Each text names the bound that is hit first. For a next-row view at row UINT64_MAX, adding 1
  // would wrap to the valid element 0, so the row is tested before the addition. The strided case
  // reads 1 + 3 * 3 = 10. Rotating empty data must abort before a modulo by zero. In the
  // hand-built BitXor, row 2 exists in the first slice but not in the second.
  const struct {
    PolyVariant v;
    uint64_t row;
    const char* text;
  } cases[] = {
      {PolyVariant::Column(ColumnType::B32, d32, 8), 8,
       "index out of bounds: the len is 8 but the index is 8"},
      {PolyVariant::ColumnNextRow(ColumnType::B32, d32, 8), 8,
       "index out of bounds: the len is 8 but the index is 8"},
      {PolyVariant::ColumnNextRow(ColumnType::B32, d32, 8), UINT64_MAX,
       "index out of bounds: the len is 8 but the index is 18446744073709551615"},
      {PolyVariant::Gathered(ColumnType::B32, d32, 8, gather), 1,
       "index out of bounds: the len is 8 but the index is 8"},
      {PolyVariant::Gathered(ColumnType::B32, d32, 8, gather), 2,
       "index out of bounds: the len is 2 but the index is 2"},
      {PolyVariant::Strided(ColumnType::B32, 1, 3, 2, d32, 8), 3,
       "index out of bounds: the len is 8 but the index is 10"},
      {PolyVariant::Rotated(ColumnType::B32, 0, d32, 0), 0,
       "index out of bounds: the len is 0 but the index is 0"},
      {PolyVariant::ExpandBit(ColumnType::B32, 32, d32, 8), 0,
       "index out of bounds: the len is 32 but the index is 32"},
      {PolyVariant::ExpandBit(ColumnType::B32, 3, d32, 8), 9,
       "index out of bounds: the len is 8 but the index is 9"},
      {hand_built_xor({long_bits, short_bits}), 2,
       "index out of bounds: the len is 2 but the index is 2"},
  };
  for (const auto& c : cases) EXPECT_ABORT(c.v.value_at(c.row), c.text);
  // A point of 64 coordinates would span 2^64 rows, a count that uint64_t can't hold.
  EXPECT_ABORT(PolyVariant::ScaledEq(B128::one(), std::vector<B128>(64)),
               "ScaledEq point of 64 or more coordinates");
  EXPECT_THROW(PolyVariant::ExpandBit(ColumnType::B128, 0, d32, 8), Abort);
}

}  // namespace
}  // namespace zintra
