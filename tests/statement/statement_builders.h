// Small constructors for statement records in tests.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"
#include "statement/bus.h"
#include "statement/fixed_column.h"

namespace zintra::statement_test {

inline BusSource column_source(uint64_t col) { return {{SourceKind::Column{col}}, "c"}; }
// The list is taken by value and moved, so a caller's temporary is not copied again.
inline BusSource columns_source(std::vector<uint64_t> cols) {
  return {{SourceKind::Columns{std::move(cols)}}, "cs"};
}
inline BusSource le_bytes_source(uint64_t n) { return {{SourceKind::RowIndexLeBytes{n}}, ""}; }
inline BusSource row_byte_source(uint64_t i) { return {{SourceKind::RowIndexByte{i}}, ""}; }
inline BusSource constant_source(B128 v) { return {{SourceKind::Constant{v}}, "k"}; }
inline BusSource phase_source(uint64_t col) { return {{SourceKind::PhaseColumn{col}}, "p"}; }
inline BusSource emit_source(EmitSide side) { return {{SourceKind::EmitRank{side}}, "e"}; }

// Only the id, sources, kind and selector are set; whatever else the check holds keeps its
// default. Without the last two arguments this is a permutation endpoint with no selector.
inline PermutationCheck endpoint(std::string bus_id, std::vector<BusSource> sources,
                                 BusKind kind = BusKind::Permutation,
                                 std::optional<uint64_t> selector = std::nullopt) {
  PermutationCheck pc;
  pc.bus_id = std::move(bus_id);
  pc.spec.sources = std::move(sources);
  pc.spec.kind = kind;
  pc.spec.selector = selector;
  return pc;
}

// An ordered endpoint: a value column followed by the rank clock of `side`.
inline PermutationCheck ranked(std::string bus_id, EmitSide side,
                               std::optional<uint64_t> selector = std::nullopt) {
  // The value is read from column 0 in each such endpoint, and the rank source has to stay second.
  return endpoint(std::move(bus_id), {column_source(0), emit_source(side)}, BusKind::Permutation,
                  selector);
}

inline FixedColumn fixed(uint64_t col, FixedShape shape) { return {col, std::move(shape)}; }

// Each number fills the first word and leaves the second zero: {1, 2} gives B128(1, 0) and B128(2,
// 0).
inline std::vector<B128> field_values(std::initializer_list<uint64_t> lows) {
  std::vector<B128> out;
  for (uint64_t v : lows) out.push_back(B128(v, 0));
  return out;
}

// The first three arguments share one type and are passed on by position, so a swapped pair would
// compile without complaint.
inline FixedShape cadence(uint64_t stride, uint64_t count, uint64_t origin,
                          std::vector<B128> values) {
  return {FixedShape::Cadence{stride, count, origin, std::move(values)}};
}
inline FixedShape periodic(uint32_t period, std::vector<B128> values) {
  return {FixedShape::Periodic{period, std::move(values)}};
}
inline FixedShape dense(std::vector<B128> values) { return {FixedShape::Dense{std::move(values)}}; }
// Pairs are passed on as given, neither sorted nor checked for duplicates, so a test can also
// build malformed lists.
inline FixedShape sparse(std::vector<std::pair<uint64_t, B128>> pairs) {
  return {FixedShape::Sparse{std::move(pairs)}};
}

// The protocol error (component, message) of a result, or ("", "") on success.
template <class R>
std::pair<std::string, std::string> outcome(const R& r) {
  if (r.ok()) return {"", ""};
  const ProverError& e = r.error();
  // A non-fatal check is needed here, because the fatal ASSERT form returns without a value and
  // would not compile in a function that returns a pair. An error of another kind is reported and
  // its texts are still returned.
  EXPECT_EQ(e.kind, ProverError::Kind::Protocol);
  return {e.text, e.text2};
}

using Outcome = std::pair<std::string, std::string>;
// Being inline, this is one object shared by the test files that include the header.
inline const Outcome OK{"", ""};

}  // namespace zintra::statement_test
