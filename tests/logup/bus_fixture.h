// A table of every source variant the bus code reads, owning the data its sources borrow, and
// slow per-row references for keys, selector weights and h, read through PolyVariant::value_at.
#pragma once

#include <bit>
#include <deque>
#include <optional>
#include <vector>

#include "field/basis.h"
#include "field/column_element.h"
#include "field/canonical.h"
#include "logup/bus_columns.h"
#include "logup/h_tables.h"
#include "logup/rank_clock.h"
#include "multilinear/poly_variant.h"
#include "statement/bus.h"
#include "statement/ordered_bus.h"
#include "support/field_reference.h"
#include "support/random.h"

namespace zintra::logup_fixture {

using test_support::Rng;

// Source indices of the fixture table.
enum Src : uint64_t {
  VALUES = 0,
  B128_COL = 1,
  BIT8 = 2,  // ExpandBit of B8, B16, B32, B64: 2 .. 5
  BIT_COL = 6,
  B8_COL = 7,  // B8 .. B64 columns: 7 .. 10
  NEXT_ROW = 11,
  ZERO_ONE = 12,  // Values holding 0 and 1
  SOURCE_COUNT = 13,
};

struct Table {
  uint64_t num_vars = 0;
  std::deque<std::vector<uint8_t>> bytes;
  std::deque<std::vector<B128>> elements;
  std::vector<PolyVariant> sources;
  uint64_t rows() const { return uint64_t{1} << num_vars; }
};

inline Table make_table(uint64_t n, Rng& rng) {
  Table t;
  t.num_vars = n;
  const uint64_t rows = t.rows();
  auto& values = t.elements.emplace_back(rng.b128s(rows));
  t.sources.push_back(PolyVariant::Values(values));
  auto& wide = t.elements.emplace_back(rng.b128s(rows));
  t.sources.push_back(PolyVariant::Column(ColumnType::B128, wide.data(), rows));
  for (uint32_t w = 0; w < 4; ++w) {
    const ColumnType ty = packed_column_type(w);
    auto& b = t.bytes.emplace_back(rng.words<uint8_t>(rows * column_type_bytes(ty)));
    t.sources.push_back(PolyVariant::ExpandBit(ty, rng.below(8u << w), b.data(), rows));
  }
  auto& bits = t.bytes.emplace_back(rng.bits(rows));
  t.sources.push_back(PolyVariant::Column(ColumnType::Bit, bits.data(), rows));
  for (uint32_t w = 0; w < 4; ++w) {
    const ColumnType ty = packed_column_type(w);
    auto& b = t.bytes.emplace_back(rng.words<uint8_t>(rows * column_type_bytes(ty)));
    t.sources.push_back(PolyVariant::Column(ty, b.data(), rows));
  }
  auto& next = t.elements.emplace_back(rng.b128s(rows));
  t.sources.push_back(PolyVariant::ValuesNextRow(next));
  auto& zero_one = t.elements.emplace_back(rows);
  for (auto& v : zero_one) v = B128(rng.next() & 1, 0);
  t.sources.push_back(PolyVariant::Values(zero_one));
  return t;
}

inline BusSource src(SourceKind::Column c) { return {{c}, {}}; }
template <class K>
BusSource src(K k) {
  return {{std::move(k)}, {}};
}

inline EmitRankPlan every_third_row(uint64_t n, uint64_t start) {
  std::vector<uint64_t> rows;
  for (uint64_t x = 0; x < (uint64_t{1} << n); x += 3) rows.push_back(x);
  return {RankRows{SelectorPlan::Rows{std::move(rows)}}, start, n};
}

// The clock column of an explicit plan: g^start by the slow reference, then one step of g per
// emission.
inline std::vector<B128> clock_column_ref(const EmitRankPlan& plan) {
  std::vector<B128> col(uint64_t{1} << plan.num_vars);
  B128 v = ref::pow_ref(RANK_CLOCK_GENERATOR, B128(plan.start % RANK_LABEL_PERIOD, 0));
  for (uint64_t r : std::get<SelectorPlan::Rows>(plan.rows.rows).rows) {
    col[r] += v;
    v *= RANK_CLOCK_GENERATOR;
  }
  return col;
}

// The internal value of the canonical element with coordinates `bits` (bit i: basis element
// i), from the regenerated basis matrix.
inline B128 canonical_bits_ref(uint64_t bits) {
  const auto& rows = ref::tables().canonical_to_internal;
  B128 v;
  for (; bits; bits &= bits - 1) v += rows[std::countr_zero(bits)];
  return v;
}

// key(x) without gamma, source by source: beta^k times each flattened value.
inline std::vector<B128> key_ref(const Table& t, const PermutationCheck& e,
                                 const std::optional<EmitRankPlan>& plan, B128 beta) {
  std::vector<B128> key(t.rows());
  B128 c = B128::one();
  auto add = [&](auto&& value_at_row) {
    for (uint64_t x = 0; x < t.rows(); ++x) key[x] += c * value_at_row(x);
    c *= beta;
  };
  auto column = [&](uint64_t i) { add([&](uint64_t x) { return t.sources[i].value_at(x); }); };
  for (const BusSource& bs : e.spec.sources) {
    const SourceKind& s = bs.source;
    if (auto* col = s.as<SourceKind::Column>()) column(col->col);
    if (auto* col = s.as<SourceKind::PhaseColumn>()) column(col->col);
    if (auto* cols = s.as<SourceKind::Columns>())
      for (uint64_t i : cols->cols) column(i);
    if (auto* k = s.as<SourceKind::Constant>()) {
      const B128 v = ref::to_internal_ref(k->value);
      add([&](uint64_t) { return v; });
    }
    if (auto* le = s.as<SourceKind::RowIndexLeBytes>()) {
      const uint64_t w = le->byte_count;
      add([&](uint64_t x) { return canonical_bits_ref(w >= 8 ? x : x & ((uint64_t{1} << (8 * w)) - 1)); });
    }
    if (auto* b = s.as<SourceKind::RowIndexByte>()) {
      const uint64_t i = b->byte_index;
      add([&](uint64_t x) { return canonical_bits_ref(i > 7 ? 0 : (x >> (8 * i)) & 0xff); });
    }
    if (s.tag() == SourceKind::Tag::EmitRank) {
      const std::vector<B128> clock = clock_column_ref(*plan);
      add([&](uint64_t x) { return clock[x]; });
    }
  }
  return key;
}

inline B128 selector_ref(const Table& t, const PermutationCheckSpec& spec, uint64_t x) {
  B128 s = spec.selector ? t.sources[*spec.selector].value_at(x) : B128::one();
  if (spec.recv_selector) s += t.sources[*spec.recv_selector].value_at(x);
  return s;
}

// h by direct inversion of every row.
inline std::vector<B128> h_ref(const Table& t, const PermutationCheck& e,
                               const std::optional<EmitRankPlan>& plan, B128 gamma, B128 beta) {
  std::vector<B128> h = key_ref(t, e, plan, beta);
  for (uint64_t x = 0; x < t.rows(); ++x) h[x] = selector_ref(t, e.spec, x) * inv(gamma + h[x]);
  return h;
}

// Every endpoint's h column and claim through the per-endpoint step, as a table's prep.
inline LogUpPrep prove_endpoints(std::span<const PolyVariant> sources, uint64_t n,
                                 std::span<const PermutationCheck> eps,
                                 std::span<const std::optional<EmitRankPlan>> plans,
                                 const BusChallenges& ch) {
  const uint64_t rows = uint64_t{1} << n;
  LogUpPrep prep;
  prep.h_values.resize(eps.size() * rows);
  std::vector<B128> d(rows);
  const BusTable table{sources, n, plans};
  for (size_t j = 0; j < eps.size(); ++j) {
    const std::span<B128> h(prep.h_values.data() + j * rows, rows);
    prep.claims.push_back(prove_bus_endpoint(table, eps, j, ch, d, h).value());
    prep.column_ranges.emplace_back(j * rows, (j + 1) * rows);
  }
  return prep;
}

}  // namespace zintra::logup_fixture
