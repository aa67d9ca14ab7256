/*
 * Checks the rank clock column, which gives the k-th emission of a plan the generator raised to
 * start + k, and the row index columns. Each column can be filled row by row or evaluated at a
 * point without being built. Small columns are filled and their multilinear extension is compared
 * with that evaluation; for a table too tall to fill, the segment form is compared with an
 * explicit row list. The last test covers the step that collects such columns for a list of
 * endpoints.
 */
#include "logup/rank_clock.h"

#include <gtest/gtest.h>

#include <cstring>

#include "field/basis.h"
#include "support/expect_abort.h"
#include "support/field_reference.h"
#include "support/random.h"
#include "support/sumcheck_reference.h"

namespace zintra {
namespace {

using test_support::Rng;

EmitRankPlan rows_plan(std::vector<uint64_t> rows, uint64_t start, uint64_t num_vars) {
  return {RankRows{SelectorPlan::Rows{std::move(rows)}}, start, num_vars};
}
EmitRankPlan segments_plan(std::vector<RankSegment> segs, uint64_t start, uint64_t num_vars) {
  return {RankRows{SelectorPlan::Segments{std::move(segs)}}, start, num_vars};
}

// The same emissions as an explicit row list.
EmitRankPlan as_rows(const EmitRankPlan& plan) {
  // Rows are listed in label order, since the k-th entry gets label start + k: segments in turn,
  // repeats within a segment, offsets within a repeat. Ones {0, 2}, stride 4, count 3 and origin 1
  // give rows 1, 3, 5, 7, 9, 11.
  std::vector<uint64_t> rows;
  for (const RankSegment& s : std::get<SelectorPlan::Segments>(plan.rows.rows).segments)
    for (uint64_t k = 0; k < s.count; ++k)
      for (uint64_t o : s.ones) rows.push_back(s.origin + s.stride * k + o);
  return rows_plan(rows, plan.start, plan.num_vars);
}

// g^label by the slow reference, label taken mod p first.
B128 clock_ref(uint64_t label) {
  return ref::pow_ref(RANK_CLOCK_GENERATOR, B128(label % RANK_LABEL_PERIOD, 0));
}

// g^p = 1 with g itself not one gives order exactly p when p is prime. The labels lie on both
// sides of the period and at the largest 64-bit value, where the reduction comes into play.
TEST(RankClockTest, GeneratorHasOrderP) {
  const uint8_t bytes[16] = {0x46, 0x70, 0x12, 0xFB, 0x56, 0x43, 0xA6, 0xC3,
                             0x21, 0xEF, 0xE3, 0xF4, 0xAA, 0xC8, 0x0A, 0xF9};
  B128 canonical;
  std::memcpy(&canonical, bytes, 16);
  EXPECT_EQ(canonical, RANK_CLOCK_GENERATOR_CANONICAL);
  EXPECT_EQ(ref::to_internal_ref(canonical), RANK_CLOCK_GENERATOR);
  EXPECT_NE(RANK_CLOCK_GENERATOR, B128::one());
  EXPECT_EQ(ref::pow_ref(RANK_CLOCK_GENERATOR, B128(RANK_LABEL_PERIOD, 0)), B128::one());
  for (uint64_t label : std::vector<uint64_t>{0ull, 1ull, 45ull, RANK_LABEL_PERIOD - 1, RANK_LABEL_PERIOD,
                         RANK_LABEL_PERIOD + 7, ~0ull})
    EXPECT_EQ(rank_clock_power(label), clock_ref(label)) << label;
}

// Plans of 2^5 rows in both forms, each checked against the materialised column.
std::vector<EmitRankPlan> small_plans() {
  // Rows must stay below 2^5 = 32. Two starts lie just before a wrap: p - 2 reaches label p, the
  // same power as label 0, at the third emission, and 2^64 - 4 reaches 2^64 at the fifth.
  const uint64_t n = 5, p = RANK_LABEL_PERIOD;
  return {
      rows_plan({0, 3, 4, 17, 31}, 0, n),
      rows_plan({0, 3, 4, 17, 31}, p, n),
      rows_plan({}, 9, n),
      segments_plan({{{0, 2}, 4, 3, 1}, {{1}, 3, 2, 20}}, 5, n),
      // count 0 and no offsets contribute nothing, labels do not advance
      segments_plan({{{0}, 2, 0, 0}, {{}, 4, 5, 0}, {{0, 1, 3}, 5, 2, 3}}, p - 2, n),
      // origin near the top of the table
      segments_plan({{{0, 1}, 2, 1, 30}}, 77, n),
      // two patterns emit row 6 twice
      segments_plan({{{2}, 4, 2, 2}, {{0}, 3, 3, 0}}, 3, n),
      segments_plan({{{0, 5, 6}, 7, 4, 2}}, ~0ull - 3, n),
  };
}

TEST(RankClockTest, EvaluationIsTheExtensionOfTheBuiltColumn) {
  Rng rng(11);
  for (const EmitRankPlan& plan : small_plans()) {
    const uint64_t rows = uint64_t{1} << plan.num_vars;
    std::vector<B128> base = rng.b128s(rows);
    std::vector<B128> col = base;
    const B128 c = rng.b128();
    ASSERT_TRUE(build_rank_clock(plan, col, c).ok());
    std::vector<B128> clock(rows);
    ASSERT_TRUE(build_rank_clock(plan, clock, B128::one()).ok());
    // Adds onto what is there.
    for (uint64_t x = 0; x < rows; ++x) EXPECT_EQ(col[x], base[x] + c * clock[x]);
    // Row by row against the labels, a row emitted twice holding both.
    std::vector<B128> expect(rows);
    const EmitRankPlan flat =
        std::holds_alternative<SelectorPlan::Rows>(plan.rows.rows) ? plan : as_rows(plan);
    unsigned __int128 label = plan.start;  // labels are integers: no wrap at 2^64
    // Reduced in 128 bits before narrowing; a 64-bit counter would go from 2^64 - 1 to 0 and lose
    // the residue of 2^64.
    for (uint64_t r : std::get<SelectorPlan::Rows>(flat.rows.rows).rows)
      expect[r] += clock_ref(static_cast<uint64_t>(label++ % RANK_LABEL_PERIOD));
    EXPECT_EQ(clock, expect);
    for (int trial = 0; trial < 3; ++trial) {
      std::vector<B128> point = trial == 0 ? std::vector<B128>(plan.num_vars)
                                           : rng.b128s(plan.num_vars);
      auto v = evaluate_rank_clock(plan, point);
      ASSERT_TRUE(v.ok());
      EXPECT_EQ(*v, sumcheck_ref::multilinear_eval(clock, point));
      if (trial == 0) {
        EXPECT_EQ(*v, clock[0]);
      }
      auto flat_v = evaluate_rank_clock(flat, point);
      EXPECT_EQ(*flat_v, *v);
    }
  }
}

// Moving the start by a full period changes no power, because g^(p + k) = g^k.
TEST(RankClockTest, StartPReadsLikeStartZero) {
  Rng rng(3);
  const auto point = rng.b128s(5);
  const RankSegment s{{0, 3}, 4, 6, 2};
  EXPECT_EQ(evaluate_rank_clock(segments_plan({s}, RANK_LABEL_PERIOD, 5), point).value(),
            evaluate_rank_clock(segments_plan({s}, 0, 5), point).value());
}

// A large table is never materialised: patterns with a large origin against the explicit rows
// of the same emissions, labels starting just below 2^64.
TEST(RankClockTest, LargeOriginAndStartNearTheWordTop) {
  Rng rng(5);
  const uint64_t n = 40;
  const auto point = rng.b128s(n);
  const uint64_t top = uint64_t{1} << n;
  // The first pattern ends at row top - 64 + 8 * 4 + 6 = top - 26, inside the table. All three
  // together emit 30 rows, so the explicit list stays short, and the fourth label is already 2^64.
  const EmitRankPlan plan = segments_plan(
      {{{1, 4, 6}, 8, 5, top - 64}, {{0}, 3, 7, (uint64_t{1} << 39) + 5}, {{2, 3}, 5, 4, 11}},
      ~uint64_t{0} - 2, n);
  EXPECT_EQ(evaluate_rank_clock(plan, point).value(), 
            evaluate_rank_clock(as_rows(plan), point).value());
}

// Wrong lengths come back as protocol errors: 4 values for 2^3 rows, 2 coordinates for 3
// variables. A row outside the table aborts instead; 8 is the first such row for num_vars = 3.
TEST(RankClockTest, Errors) {
  const EmitRankPlan plan = rows_plan({1}, 0, 3);
  std::vector<B128> col(4);
  auto built = build_rank_clock(plan, col, B128::one());
  EXPECT_TRUE(built.error().is_protocol("emit_rank",
                                        "clock buffer length differs from the table height"));
  std::vector<B128> point(2);
  EXPECT_TRUE(evaluate_rank_clock(plan, point).error().is_protocol(
      "emit_rank", "evaluation point length differs from the table's num_vars"));
  std::vector<B128> rows8(8);
  EXPECT_ABORT((void)build_rank_clock(rows_plan({8}, 0, 3), rows8, B128::one()),
               "rank clock row past the table height");
}

TEST(RowIndexColumnsTest, ValuesAndExtensions) {
  // The second argument is the number of low bytes to keep: one byte of 257 = 0x101 leaves 1, two
  // bytes of 0x123456 leave 0x3456. row_index_byte_value takes the position of a single byte
  // instead, so byte 1 of 0x1234 is 0x12, and byte 8 lies past the 64-bit index.
  EXPECT_EQ(row_index_value(256, 1), B128::zero());
  EXPECT_EQ(row_index_value(257, 1), ref::to_internal_ref(B128(1, 0)));
  EXPECT_EQ(row_index_value(0xfedcba9876543210ull, 8),
            ref::to_internal_ref(B128(0xfedcba9876543210ull, 0)));
  EXPECT_EQ(row_index_value(0x123456, 2), ref::to_internal_ref(B128(0x3456, 0)));
  EXPECT_EQ(row_index_byte_value(0x1234, 1), ref::to_internal_ref(B128(0x12, 0)));
  EXPECT_EQ(row_index_byte_value(0x1234, 8), B128::zero());

  Rng rng(8);
  const uint64_t n = 13, rows = uint64_t{1} << n;  // two chunks
  const auto point = rng.b128s(n);
  for (uint64_t w : {0, 1, 2, 8}) {
    std::vector<B128> col(rows);
    fill_row_index_column(col, w);
    for (uint64_t x : {uint64_t{0}, uint64_t{255}, uint64_t{257}, rows - 1})
      EXPECT_EQ(col[x], row_index_value(x, w)) << w << " " << x;
    EXPECT_EQ(row_index_value_at(point, w), sumcheck_ref::multilinear_eval(col, point)) << w;
  }
  for (uint64_t b : {0, 1, 2, 9}) {
    std::vector<B128> col(rows);
    fill_row_index_column_in_basis(col, b);
    // The last row is 8191 = 0x1fff: byte 0 is 0xff, byte 1 is 0x1f, bytes 2 and 9 are zero.
    EXPECT_EQ(col[rows - 1], row_index_byte_value(rows - 1, b));
    EXPECT_EQ(row_index_byte_value_at(point, b), sumcheck_ref::multilinear_eval(col, point)) << b;
  }
  // Byte 2 starts at coordinate 16 > n; huge indices stay 0.
  EXPECT_EQ(row_index_byte_value_at(point, 2), B128::zero());
  // Eight times 2^61 is 2^64, which wraps to 0 in 64 bits, so a coordinate computed that way would
  // read byte 0 in place of zero.
  EXPECT_EQ(row_index_byte_value_at(point, uint64_t{1} << 61), B128::zero());
}

PermutationCheck endpoint_of(std::vector<SourceKind> kinds) {
  PermutationCheck e;
  e.bus_id = "b";
  for (auto& k : kinds) e.spec.sources.push_back({std::move(k), {}});
  return e;
}

TEST(BusClockColumnsTest, OneColumnPerGeneratedSourceInOrder) {
  const uint64_t n = 4, rows = 16;
  std::vector<PermutationCheck> eps = {
      endpoint_of({{SourceKind::Column{0}}, {SourceKind::RowIndexLeBytes{12}},
                   {SourceKind::Constant{B128(5, 0)}}}),
      endpoint_of({{SourceKind::EmitRank{}}, {SourceKind::RowIndexByte{0}}}),
  };
  std::vector<std::optional<EmitRankPlan>> plans = {std::nullopt, rows_plan({2, 5}, 4, n)};
  auto cols = build_bus_clock_columns(eps, plans, rows);
  ASSERT_TRUE(cols.ok());
  // Column and Constant sources get no generated column, so five sources give three.
  ASSERT_EQ(cols->size(), 3u);
  std::vector<B128> le(rows), clock(rows), byte(rows);
  // A width of 12 reads like 8, as a row index has no more than eight bytes.
  fill_row_index_column(le, 8);
  ASSERT_TRUE(build_rank_clock(*plans[1], clock, B128::one()).ok());
  fill_row_index_column_in_basis(byte, 0);
  EXPECT_EQ((*cols)[0], le);
  EXPECT_EQ((*cols)[1], clock);
  EXPECT_EQ((*cols)[2], byte);

  plans[1].reset();
  EXPECT_TRUE(build_bus_clock_columns(eps, plans, rows)
                  .error()
                  .is_protocol("emit_rank", "ordered bus spec has no rank clock"));
  // A plan list that ends before the endpoint counts as a missing plan.
  EXPECT_TRUE(build_bus_clock_columns(eps, std::span(plans).first(1), rows)
                  .error()
                  .is_protocol("emit_rank", "ordered bus spec has no rank clock"));
}

}  // namespace
}  // namespace zintra
