#include "multilinear/source_kernels.h"

#include <gtest/gtest.h>

#include <memory>

#include "core/parallel.h"
#include "field/subfield.h"
#include "multilinear/eq_table.h"
#include "multilinear/fixtures.h"
#include "support/expect_abort.h"
#include "support/pool_sizes.h"
#include "support/wipe_watch.h"

namespace zintra {
namespace {

using testing_random::ALL_TYPES;
using testing_random::PACKED_TYPES;
using testing_random::Rng;
using testing_random::TypedColumns;

// The source's rows over a domain of `rows`: value_at inside the source (every row for a
// Rotated source), 0 past its end.
std::vector<B128> dense(const PolyVariant& v, uint64_t rows) {
  std::vector<B128> d(rows);
  for (uint64_t x = 0; x < rows; ++x)
    if (x < v.len() || v.kind() == PolyKind::Rotated) d[x] = v.value_at(x);
  return d;
}

// (eval, next_eval) through the full eq table, the next row wrapping at the domain's end.
EvalPair reference(const PolyVariant& v, std::span<const B128> r) {
  const auto eq = eq_table(r);
  const auto d = dense(v, eq.size());
  EvalPair p;
  for (size_t x = 0; x < eq.size(); ++x) {
    p.eval += eq[x] * d[x];
    p.next_eval += eq[x] * d[(x + 1) % eq.size()];
  }
  return p;
}

// One source of every family the kernels accept over a domain of 2^n rows, with the data
// they borrow.
struct SourceSet {
  SourceSet(size_t n, uint64_t seed)
      : rows(uint64_t{1} << n), cols(rows, seed), gcols(13, seed + 1) {
    Rng rng(seed + 2);
    const uint64_t N = rows;
    values = rng.b128s(N);
    strided = std::make_unique<TypedColumns>(2 + 3 * N, seed + 3);
    for (uint64_t x = 0; x < N; ++x) gather.push_back(rng.next() % 13);
    bits_a = rng.bits(N);
    bits_b = rng.bits(N);
    add(PolyVariant::Values(values));
    add(PolyVariant::ValuesNextRow(values));
    add(PolyVariant::ScaledEq(rng.b128(), rng.b128s(n)));
    add(PolyVariant::ScaledEq(rng.b128(), rng.b128s(n + 2)));
    add(PolyVariant::BitXor({bits_a, bits_b, cols.bit}));
    add(PolyVariant::LastRowAdjust(n, rng.b128()));
    for (ColumnType t : ALL_TYPES) {
      add(PolyVariant::Column(t, cols.data(t), N));
      add(PolyVariant::ColumnNextRow(t, cols.data(t), N));
      add(PolyVariant::Gathered(t, gcols.data(t), 13, gather));
      add(PolyVariant::Strided(t, 2, 3, N, strided->data(t), 2 + 3 * N));
      add(PolyVariant::Rotated(t, 5, cols.data(t), N));
      add(PolyVariant::Rotated(t, 3, cols.data(t), std::max<uint64_t>(N / 4, 1)));
    }
    for (ColumnType t : PACKED_TYPES) {
      const uint64_t b = rng.next() % column_type_bits(t);
      add(PolyVariant::ExpandBit(t, b, cols.data(t), N));
      add(PolyVariant::ExpandBitNextRow(t, b, cols.data(t), N));
    }
  }
  void add(PolyVariant v) { sources.push_back(std::move(v)); }

  uint64_t rows;
  TypedColumns cols;
  TypedColumns gcols;
  std::unique_ptr<TypedColumns> strided;
  std::vector<B128> values;
  std::vector<uint64_t> gather;
  std::vector<uint8_t> bits_a, bits_b;
  std::vector<PolyVariant> sources;
};

// The rows a source's evaluation stages (lifted, four lanes) are zeroed when its run of windows
// ends, holding the last window's rows.
TEST(SourceRowSums, StagedRowsAreZeroedOnRelease) {
  const std::vector<uint32_t> column = {0x12345678, 0x9abcdef0, 3, 4, 5, 6, 7, 8};
  const std::vector<B128> point = {B128(1, 2), B128(3, 4), B128(5, 6)};
  const SplitEqTables tables(point);
  const test_support::WipeWatch watch;
  (void)source_row_sums_job(PolyVariant::Column(ColumnType::B32, column.data(), column.size()),
                            tables);
  const size_t last = (tables.hi.size() - 1) * tables.lo.size();  // the last window's first row
  EXPECT_TRUE(watch.saw_zeroed_block(
      16 * sizeof(B128x4),
      test_support::bytes_of({lift_b32(column[last]), lift_b32(column[last + 1])})));
}

TEST(SourceKernelsTest, EveryFamilyMatchesTheFullEqTable) {
  Rng rng(41);
  // n = 0 and 1 give L = 1, n = 2 and 3 give L = 2 (less than a four-lane row).
  for (size_t n : {0, 1, 2, 3, 4, 5, 8}) {
    const SourceSet set(n, 100 + n);
    const std::vector<B128> r = rng.b128s(n);
    const SplitEqTables tables(r);
    for (const PolyVariant& v : set.sources) {
      SCOPED_TRACE(testing::Message() << "n " << n << " tag " << v.tag);
      const EvalPair want = reference(v, r);
      EXPECT_EQ(accumulate_source_rows(v, tables, 0, tables.hi.size()), want);
      EXPECT_EQ(source_row_sums_job(v, tables), want);
    }
  }
}

TEST(SourceKernelsTest, NextEvalOfAColumnIsEvalOfItsNextRowForm) {
  Rng rng(42);
  const SourceSet set(6, 7);
  const SplitEqTables tables(rng.b128s(6));
  for (const PolyVariant& v : set.sources) {
    if (!v.has_next_row_form()) continue;
    SCOPED_TRACE(v.tag);
    EXPECT_EQ(source_row_sums_job(v, tables).next_eval,
              source_row_sums_job(v.next_row_form(), tables).eval);
  }
}

TEST(SourceKernelsTest, WindowsAndSourcesGiveTheSameSumsOnEveryPool) {
  Rng rng(43);
  const SourceSet set(10, 9);
  const std::vector<B128> r = rng.b128s(10);
  const SplitEqTables tables(r);
  std::vector<EvalPair> want;
  for (const PolyVariant& v : set.sources) want.push_back(reference(v, r));
  std::vector<B128> want_next;
  for (const EvalPair& p : want) want_next.push_back(p.next_eval);
  const uint64_t positions[] = {3, 0, 3, set.sources.size() - 1};
  test_support::for_each_pool_size([&](size_t) {
    EXPECT_EQ(source_row_sums(set.sources, tables), want);
    EXPECT_EQ(source_next_row_sums(set.sources, tables), want_next);
    const auto at = source_row_sums_at(set.sources, positions, tables);
    ASSERT_EQ(at.size(), 4u);
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(at[i], want[positions[i]]);
    // Any split of the window range adds up to the whole.
    const PolyVariant& col = set.sources[6];
    EXPECT_EQ(
        accumulate_source_rows(col, tables, 0, 5) + accumulate_source_rows(col, tables, 5, 32),
        want[6]);
  });
  const uint64_t past[] = {set.sources.size()};
  EXPECT_THROW(source_row_sums_at(set.sources, past, tables), Abort);
}

// A Values source shorter than the domain reads zeros for its missing rows while every
// window's first row lies inside it.
TEST(SourceKernelsTest, ShortValuesArePaddedWithZeros) {
  Rng rng(44);
  const std::vector<B128> r = rng.b128s(5);  // L = 4, a = 8
  const SplitEqTables tables(r);
  const std::vector<B128> values = rng.b128s(32);
  for (size_t len : {29, 30, 31}) {
    const auto v = PolyVariant::Values(std::span(values).first(len));
    EXPECT_EQ(source_row_sums_job(v, tables), reference(v, r)) << len;
  }
  const auto too_short = PolyVariant::Values(std::span(values).first(28));
  EXPECT_ABORT(source_row_sums_job(too_short, tables),
               "index out of bounds: the len is 28 but the index is 28");
  const auto empty = PolyVariant::Values({});
  EXPECT_EQ(source_row_sums_job(empty, tables), EvalPair{});
  EXPECT_EQ(source_next_row_sums(std::span(&empty, 1), tables), std::vector<B128>{B128::zero()});
}

TEST(SourceKernelsTest, UnitWindowsAndASingleWindow) {
  Rng rng(45);
  const TypedColumns cols(8, 10);
  // n = 1: L = 1 (lo = [1], shifted = [0], wrap = 1), so
  // eval = sum of hi[e] v(e) and next_eval = sum of hi[(e - 1) mod a] v(e).
  const std::vector<B128> r1 = rng.b128s(1);
  const SplitEqTables t1(r1);
  const auto c2 = PolyVariant::Column(ColumnType::B128, cols.data(ColumnType::B128), 2);
  EXPECT_EQ(source_row_sums_job(c2, t1),
            (EvalPair{t1.hi[0] * cols.b128[0] + t1.hi[1] * cols.b128[1],
                      t1.hi[1] * cols.b128[0] + t1.hi[0] * cols.b128[1]}));
  // n = 0: one window of one row, Q = hi[0] = 1, and both sums are the row's value.
  const SplitEqTables t0(std::span<const B128>{});
  const auto c1 = PolyVariant::Column(ColumnType::B64, cols.data(ColumnType::B64), 1);
  const B128 v0 = cols.value(ColumnType::B64, 0);
  EXPECT_EQ(source_row_sums_job(c1, t0), (EvalPair{v0, v0}));
}

TEST(SourceKernelsTest, PackedWindowDotPaths) {
  Rng rng(46);
  const TypedColumns cols(16, 11);
  const std::vector<B128> coeff = rng.b128s(6);
  const auto packed = pack_b128_quads(coeff);
  for (const PolyVariant& v :
       {PolyVariant::Column(ColumnType::B32, cols.data(ColumnType::B32), 16),
        PolyVariant::ExpandBit(ColumnType::B16, 7, cols.data(ColumnType::B16), 16),
        PolyVariant::ColumnNextRow(ColumnType::B8, cols.data(ColumnType::B8), 16)}) {
    B128 want;
    for (uint64_t j = 0; j < 6; ++j) want += coeff[j] * v.value_at(5 + j);
    EXPECT_EQ(packed_window_dot(v, 5, packed, coeff, 6), want) << v.tag;
    // Rows past the source's end add nothing on the four-lane and bit paths.
    B128 tail;
    for (uint64_t j = 0; j < 4; ++j) tail += coeff[j] * v.value_at(12 + j);
    if (v.kind() != PolyKind::ColumnNextRow) {
      EXPECT_EQ(packed_window_dot(v, 12, packed, coeff, 6), tail) << v.tag;
    }
  }
  const auto col = PolyVariant::Column(ColumnType::B32, cols.data(ColumnType::B32), 16);
  EXPECT_EQ(packed_window_dot(col, 0, {}, coeff, 6), B128::zero());
  const auto next = PolyVariant::ColumnNextRow(ColumnType::B32, cols.data(ColumnType::B32), 16);
  EXPECT_EQ(packed_window_dot(next, 0, packed, coeff, 0), B128::zero());
  EXPECT_ABORT(packed_window_dot(next, 12, packed, coeff, 6),
               "index out of bounds: the len is 16 but the index is 16");
  const auto bits = PolyVariant::ExpandBit(ColumnType::B16, 7, cols.data(ColumnType::B16), 16);
  EXPECT_ABORT(packed_window_dot(bits, 0, packed, coeff, 7),
               "index out of bounds: the len is 6 but the index is 6");
  // A Rotated view of empty data has no element to wrap onto.
  const auto empty = PolyVariant::Rotated(ColumnType::B32, 0, cols.data(ColumnType::B32), 0);
  EXPECT_ABORT(packed_window_dot(empty, 0, packed, coeff, 6),
               "index out of bounds: the len is 0 but the index is 0");
  const auto wide = PolyVariant::ExpandBit(ColumnType::B16, 16, cols.data(ColumnType::B16), 16);
  EXPECT_ABORT(packed_window_dot(wide, 0, packed, coeff, 6),
               "index out of bounds: the len is 16 but the index is 16");
}

TEST(AddScaledRangeTest, EveryFamilyMatchesValueAt) {
  Rng rng(47);
  const SourceSet set(4, 12);
  const B128 s = rng.b128();
  for (const PolyVariant& v : set.sources) {
    SCOPED_TRACE(v.tag);
    std::vector<B128> acc = rng.b128s(11);
    std::vector<B128> want = acc;
    for (uint64_t i = 0; i < 11; ++i) want[i] += s * v.value_at(3 + i);
    v.add_scaled_range(s, 3, acc);
    EXPECT_EQ(acc, want);
  }
}

TEST(AddScaledRangeTest, EdgeCases) {
  Rng rng(48);
  const TypedColumns cols(8, 13);
  const B128 s = rng.b128(), c = rng.b128();
  // A Bit column adds s exactly where its byte is 1.
  const auto bit = PolyVariant::Column(ColumnType::Bit, cols.data(ColumnType::Bit), 8);
  std::vector<B128> acc(8);
  bit.add_scaled_range(s, 0, acc);
  for (size_t i = 0; i < 8; ++i) EXPECT_EQ(acc[i], cols.bit[i] ? s : B128::zero());
  // LastRowAdjust: s on every row but the last, s (1 + c) on the last.
  std::vector<B128> last(8);
  PolyVariant::LastRowAdjust(3, c).add_scaled_range(s, 0, last);
  for (size_t i = 0; i < 7; ++i) EXPECT_EQ(last[i], s);
  EXPECT_EQ(last[7], s * (B128::one() + c));
  // An empty accumulator changes nothing, but the plain forms still test the start.
  bit.add_scaled_range(s, 8, {});
  for (ColumnType t : ALL_TYPES)
    EXPECT_ABORT(PolyVariant::Column(t, cols.data(t), 8).add_scaled_range(s, 9, {}),
                 "range end index 9 out of range for slice of length 8");
  const std::vector<B128> vals = rng.b128s(4);
  EXPECT_THROW(PolyVariant::Values(vals).add_scaled_range(s, 5, {}), Abort);
  PolyVariant::ColumnNextRow(ColumnType::B8, cols.data(ColumnType::B8), 8)
      .add_scaled_range(s, 9, {});
  std::vector<B128> four(4);
  EXPECT_ABORT(PolyVariant::Values(vals).add_scaled_range(s, 1, four),
               "range end index 5 out of range for slice of length 4");
  EXPECT_ABORT(PolyVariant::ColumnNextRow(ColumnType::B8, cols.data(ColumnType::B8), 8)
                   .add_scaled_range(s, 6, four),
               "index out of bounds: the len is 8 but the index is 8");
}

}  // namespace
}  // namespace zintra
