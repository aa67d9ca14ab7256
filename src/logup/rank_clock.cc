/*
 * Turns an emission plan into a column of successive generator powers, and also computes the
 * multilinear extension of that column at a point without building it. Row-index columns get the
 * same pair of operations, and in both cases the filler and the evaluator must describe the same
 * column. An emission's label is its position counted from plan.start, so both sides have to walk
 * the plan in one order. build_bus_clock_columns drives the fillers over the bus sources, while
 * rank_clock_power and its cached table of squares serve both sides.
 */
#include "logup/rank_clock.h"

#include <new>
#include <variant>

#include "core/abort.h"
#include "field/basis.h"
#include "logup/row_chunks.h"
#include "multilinear/row_transforms.h"

namespace zintra {
namespace {

constexpr uint64_t P = RANK_LABEL_PERIOD;

// Both factors are reduced first and multiplied in 128 bits, so the product is exact before the
// final reduction.
uint64_t mul_mod_p(uint64_t a, uint64_t b) {
  return static_cast<uint64_t>((static_cast<unsigned __int128>(a % P) * (b % P)) % P);
}

// eq(row, point) = prod over i of (bit i of row ? r_i : 1 + r_i).
B128 eq_at_row(uint64_t row, std::span<const B128> point) {
  B128 acc = B128::one();
  for (size_t i = 0; i < point.size(); ++i) {
    const B128 r = point[i];
    // In characteristic 2, 1 + r equals 1 - r, so a 0/1 coordinate gives 1 when it matches its bit
    // and 0 otherwise. With two coordinates, row 2 gives (1 + r_0) * r_1.
    acc *= ((row >> i) & 1) ? r : r + B128::one();
  }
  return acc;
}

// Calls visit(row) for every emission of the plan in emission order.
template <class Visit>
void for_each_emission(const EmitRankPlan& plan, Visit&& visit) {
  if (const auto* rows = std::get_if<SelectorPlan::Rows>(&plan.rows.rows)) {
    for (const uint64_t r : rows->rows) visit(static_cast<unsigned __int128>(r));
    return;
  }
  for (const RankSegment& s : std::get<SelectorPlan::Segments>(plan.rows.rows).segments) {
    for (uint64_t k = 0; k < s.count; ++k) {
      // 128 bits hold even the largest row: (2^64 - 1)^2 + 2 * (2^64 - 1) = 2^128 - 1. A sum
      // wrapped to 64 bits could land on a valid row and pass the range check in build_rank_clock.
      const unsigned __int128 base =
          static_cast<unsigned __int128>(s.origin) + static_cast<unsigned __int128>(s.stride) * k;
      for (const uint64_t o : s.ones) visit(base + o);
    }
  }
}

// The contribution of one pattern to the clock's extension at `point`; `label` is the label
// of its first emission mod p.
B128 pattern_at(const RankSegment& s, uint64_t label, std::span<const B128> point) {
  // Emission (k, j) sits at row origin + k * stride + o_j and has label label + k * m + j. For a
  // fixed j these rows share one residue mod stride, so their sum is that residue's entry for rows
  // below the end, minus the entry for rows below origin, scaled by one power of g. This relies on
  // each offset being below stride.
  const uint64_t m = s.ones.size();
  if (m == 0 || s.count == 0) return B128::zero();
  const uint64_t n = point.size();
  const uint64_t stride = s.stride;
  // c = g^m steps one period; w(x) = c^(x div stride).
  std::vector<B128> factors(n);
  B128 c = rank_clock_power(m % P);
  for (uint64_t i = 0; i < n; ++i) {
    // Squaring makes factors[i] = c^(2^i), the weight of bit i of a period number.
    factors[i] = c;
    c = square(c);
  }
  const unsigned __int128 end =
      static_cast<unsigned __int128>(s.origin) + static_cast<unsigned __int128>(stride) * s.count;
  // The end can pass 64 bits although origin, stride and count each fit, so it is formed in 128
  // bits and clamped.
  const uint64_t upper = end > ~uint64_t{0} ? ~uint64_t{0} : static_cast<uint64_t>(end);
  const std::span<const B128> f(factors);
  const std::vector<B128> below_end = folded_prefix_eq_table(point, upper, stride, f);
  const std::vector<B128> below_origin = folded_prefix_eq_table(point, s.origin, stride, f);
  const uint64_t origin_div = s.origin / stride;
  const uint64_t origin_mod = s.origin % stride;
  B128 acc;
  for (uint64_t j = 0; j < m; ++j) {
    // t = origin + o_j = N stride + O, without forming t in 64 bits.
    const uint64_t o = s.ones[j];
    // Comparing o with stride - origin_mod avoids overflow in origin_mod + o. With origin 5,
    // stride 4 and offset 3, origin_mod is 1 and 3 >= 3 carries, giving pos 0 and periods 2: 5 + 3
    // = 2 * 4 + 0.
    const bool carry = o >= stride - origin_mod;
    const uint64_t pos = carry ? o - (stride - origin_mod) : origin_mod + o;
    const uint64_t periods = origin_div + (carry ? 1 : 0);
    // The first emission of offset j has label label + j and sits c^periods into the weights.
    const uint64_t e = static_cast<uint64_t>(
        (static_cast<unsigned __int128>(label) + j % P + P - mul_mod_p(m, periods)) % P);
    // The sum of the two entries is their difference in characteristic 2. In the example above
    // with m = 2 and j = 1, e is label + 1 - 4 mod p; row 8 has weight c^2 = g^4, which restores
    // label + 1.
    acc += rank_clock_power(e) * (below_end[pos] + below_origin[pos]);
  }
  return acc;
}

std::vector<B128> zeroed_column(uint64_t rows) {
  // The limit is 2^59 - 1 entries of 16 bytes. Without this test an oversized count would surface
  // as std::length_error from the vector instead of std::bad_alloc.
  if (rows > (~uint64_t{0} >> 5)) throw std::bad_alloc();
  return std::vector<B128>(rows);
}

}  // namespace

const std::array<B128, RANK_CLOCK_SQUARE_COUNT>& rank_clock_squares() {
  static const std::array<B128, RANK_CLOCK_SQUARE_COUNT> squares = [] {
    std::array<B128, RANK_CLOCK_SQUARE_COUNT> s{};
    s[0] = RANK_CLOCK_GENERATOR;
    for (size_t i = 1; i < s.size(); ++i) s[i] = square(s[i - 1]);
    return s;
  }();
  return squares;
}

B128 rank_clock_power(uint64_t label) {
  const auto& squares = rank_clock_squares();
  const uint64_t e = label % P;
  B128 x = B128::one();
  // Multiplies the squares picked by the set bits of e: for e = 6 that is g^2 * g^4.
  for (size_t i = 0; i < RANK_CLOCK_SQUARE_COUNT; ++i)
    if ((e >> i) & 1) x *= squares[i];
  return x;
}

Status build_rank_clock(const EmitRankPlan& plan, std::span<B128> column, B128 coefficient) {
  // Must precede the shift below, which is undefined for 64 or more.
  check(plan.num_vars < 64, "rank clock plan num_vars below 64");
  if (column.size() != (uint64_t{1} << plan.num_vars))
    return ProverError::protocol("emit_rank", "clock buffer length differs from the table height");
  // Emission i takes lane i mod 4, each lane stepping by g^4: four independent product chains
  // instead of one latency-bound chain, still one product per emission.
  const B128 g = RANK_CLOCK_GENERATOR;
  const B128 g4 = rank_clock_squares()[2];
  B128 lanes[4];
  lanes[0] = coefficient * rank_clock_power(plan.start);
  for (int i = 1; i < 4; ++i) lanes[i] = lanes[i - 1] * g;
  uint64_t i = 0;
  for_each_emission(plan, [&](unsigned __int128 row) {
    check(row < column.size(), "rank clock row past the table height");
    // Emission 5 uses lane 1 after one step, so it reads coefficient * g^(start + 1 + 4).
    B128& m = lanes[i++ & 3];
    // Adds to what the column already holds, so a caller wanting only the clock passes zeros. Two
    // emissions of one row with equal labels mod p cancel to 0.
    column[static_cast<size_t>(row)] += m;
    m *= g4;
  });
  return {};
}

Result<B128> evaluate_rank_clock(const EmitRankPlan& plan, std::span<const B128> point) {
  if (point.size() != plan.num_vars)
    return ProverError::protocol("emit_rank",
                                 "evaluation point length differs from the table's num_vars");
  B128 acc;
  if (std::holds_alternative<SelectorPlan::Rows>(plan.rows.rows)) {
    B128 x = rank_clock_power(plan.start);
    for_each_emission(plan, [&](unsigned __int128 row) {
      acc += x * eq_at_row(static_cast<uint64_t>(row), point);
      x *= RANK_CLOCK_GENERATOR;
    });
    return acc;
  }
  // The running label is kept mod p: p divides neither 2^64 nor 2^128, so a wrapped sum
  // would be a different label.
  uint64_t label = plan.start % P;
  for (const RankSegment& s : std::get<SelectorPlan::Segments>(plan.rows.rows).segments) {
    // pattern_at needs the label of the pattern's first emission, so the label advances only
    // afterwards: 3 ones repeated 4 times move it by 12.
    acc += pattern_at(s, label, point);
    label = static_cast<uint64_t>((static_cast<unsigned __int128>(label) +
                                   mul_mod_p(s.ones.size(), s.count)) %
                                  P);
  }
  return acc;
}

B128 row_index_value(uint64_t row, uint64_t byte_count) {
  // A count of 8 or more bypasses the mask, whose shift by 64 would be undefined. Row 0x1234 with
  // one byte gives 0x34.
  const uint64_t bits = byte_count >= 8 ? row : row & ((uint64_t{1} << (8 * byte_count)) - 1);
  return combine_rows(CANONICAL_TO_INTERNAL, 64, bits);
}

B128 row_index_byte_value(uint64_t row, uint64_t byte_index) {
  if (byte_index > 7) return B128::zero();
  return combine_rows(CANONICAL_TO_INTERNAL, 8, (row >> (8 * byte_index)) & 0xff);
}

namespace {

template <class Value>
void fill_rows(std::span<B128> column, CancelPoints* cancel, Value&& value) {
  for_each_row_chunk(column.size(), LOGUP_CHUNK_ROWS, [&](uint64_t lo, uint64_t hi) {
    // This return leaves only the current chunk, and the other chunks poll for themselves. Nothing
    // is reported here, so the caller must check the cancel status afterwards.
    if (cancel != nullptr && cancel->stop()) return;
    for (uint64_t x = lo; x < hi; ++x) {
      const B128 v = value(x);
      if (!v.is_zero()) column[x] = v;
    }
  });
}

}  // namespace

void fill_row_index_column(std::span<B128> column, uint64_t byte_count, CancelPoints* cancel) {
  if (byte_count == 0) return;
  fill_rows(column, cancel, [&](uint64_t x) { return row_index_value(x, byte_count); });
}

void fill_row_index_column_in_basis(std::span<B128> column, uint64_t byte_index,
                                    CancelPoints* cancel) {
  if (byte_index > 7) return;
  fill_rows(column, cancel, [&](uint64_t x) { return row_index_byte_value(x, byte_index); });
}

B128 row_index_value_at(std::span<const B128> point, uint64_t byte_count) {
  // The count is capped before multiplying, so a huge byte_count cannot wrap.
  const uint64_t bits = 8 * (byte_count < 8 ? byte_count : 8);
  B128 acc;
  // A row's value is linear in its bits, so the extension simply puts r_i in place of bit i.
  for (uint64_t i = 0; i < point.size() && i < bits; ++i) acc += CANONICAL_TO_INTERNAL[i] * point[i];
  return acc;
}

B128 row_index_byte_value_at(std::span<const B128> point, uint64_t byte_index) {
  B128 acc;
  // At 2^61 the product 8 * byte_index wraps to 0 and would select byte 0. Smaller indexes above 7
  // start at bit 64 or later, past the end of a point with fewer than 64 coordinates.
  if (byte_index >= (uint64_t{1} << 61)) return acc;
  const uint64_t first = 8 * byte_index;
  for (uint64_t i = 0; i < 8 && first + i < point.size(); ++i)
    acc += CANONICAL_TO_INTERNAL[i] * point[first + i];
  return acc;
}

ProverError missing_rank_clock() {
  return ProverError::protocol("emit_rank", "ordered bus spec has no rank clock");
}

Result<const EmitRankPlan*> rank_plan_of(std::span<const std::optional<EmitRankPlan>> plans,
                                         size_t endpoint) {
  if (endpoint >= plans.size() || !plans[endpoint]) return missing_rank_clock();
  // Points into the caller's plans, which must outlive the result.
  return &*plans[endpoint];
}

Result<std::vector<std::vector<B128>>> build_bus_clock_columns(
    std::span<const PermutationCheck> endpoints, std::span<const std::optional<EmitRankPlan>> plans,
    uint64_t rows, CancelFlag cancel) {
  std::vector<std::vector<B128>> out;
  CancelPoints points(cancel);
  for (size_t i = 0; i < endpoints.size(); ++i) {
    for (const BusSource& bs : endpoints[i].spec.sources) {
      const SourceKind& s = bs.source;
      // Other source kinds add no column, so a position in the output counts generated sources
      // only, not all sources.
      const bool generated = s.as<SourceKind::RowIndexLeBytes>() != nullptr ||
                             s.as<SourceKind::RowIndexByte>() != nullptr ||
                             s.tag() == SourceKind::Tag::EmitRank;
      if (generated && points.stop()) return ProverError::cancelled();
      if (const auto* le = s.as<SourceKind::RowIndexLeBytes>()) {
        std::vector<B128>& col = out.emplace_back(zeroed_column(rows));
        fill_row_index_column(col, le->byte_count < 8 ? le->byte_count : 8, &points);
      } else if (const auto* byte = s.as<SourceKind::RowIndexByte>()) {
        std::vector<B128>& col = out.emplace_back(zeroed_column(rows));
        fill_row_index_column_in_basis(col, byte->byte_index, &points);
      } else if (s.tag() == SourceKind::Tag::EmitRank) {
        ZINTRA_TRY_ASSIGN(const EmitRankPlan* plan, rank_plan_of(plans, i));
        std::vector<B128>& col = out.emplace_back(zeroed_column(rows));
        ZINTRA_TRY(build_rank_clock(*plan, col, B128::one()));
      }
    }
  }
  // A fill stopped partway still returns normally; this check keeps its incomplete column from
  // being handed out.
  ZINTRA_TRY(points.status());
  return out;
}

}  // namespace zintra
