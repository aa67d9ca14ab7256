// A small statement with its witness for the prover's tests, and bus endpoint helpers.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "core/result.h"
#include "multilinear/column_trace.h"
#include "statement/program.h"
#include "statement/virtual_expander.h"
#include "support/random.h"

namespace zintra::prover_test {

// A statement with its witness: a main table of `columns` B32 columns of random cells over
// 2^num_vars rows and no constraints. The configuration runs no security check.
struct Statement {
  Program program;
  Instance instance;
  WitnessSet witness;
  Config config{8, 16, 0, 0, false};

  Statement(uint64_t columns, uint64_t num_vars)
      : witness{ColumnTrace::create(num_vars).value(), {}} {
    program.num_columns = columns;
    program.column_layout.assign(columns, ColumnType::B32);
    program.virtual_column_layout = program.column_layout;
    instance.num_rows = uint64_t{1} << num_vars;
    for (uint64_t c = 0; c < columns; ++c)
      check_ok(witness.main.push_column(random_column(instance.num_rows)));
  }

  // Appends a chiplet table of `columns` B32 columns over 2^num_vars rows.
  ChipletDef& add_chiplet(uint64_t columns, uint64_t num_vars) {
    ChipletDef def;
    def.name = "chiplet";
    def.name += std::to_string(program.chiplet_defs.size());
    def.num_columns = columns;
    def.column_layout.assign(columns, ColumnType::B32);
    def.virtual_column_layout = def.column_layout;
    program.chiplet_defs.push_back(std::move(def));
    ColumnTrace t = ColumnTrace::create(num_vars).value();
    for (uint64_t c = 0; c < columns; ++c)
      check_ok(t.push_column(random_column(uint64_t{1} << num_vars)));
    witness.chiplets.push_back(std::move(t));
    return program.chiplet_defs.back();
  }

  ColumnData random_column(uint64_t rows) {
    return ColumnData::copy_of(ColumnType::B32, rng.words<uint8_t>(4 * rows));
  }
  static void check_ok(const Status& s) { ASSERT_TRUE(s.ok()) << s.error().message(); }

  test_support::Rng rng{1};
};

inline PermutationCheck endpoint(std::string bus, std::vector<SourceKind> sources,
                                 BusKind kind = BusKind::Permutation) {
  PermutationCheck pc;
  pc.bus_id = std::move(bus);
  for (SourceKind& s : sources) pc.spec.sources.push_back({std::move(s), ""});
  pc.spec.kind = kind;
  return pc;
}

// A rank-ordered endpoint: column 0 then the rank clock of `side`.
inline PermutationCheck ranked(std::string bus, EmitSide side,
                               BusKind kind = BusKind::Permutation) {
  return endpoint(std::move(bus), {{SourceKind::Column{0}}, {SourceKind::EmitRank{side}}}, kind);
}

// An expander passing the first `count` B32 columns through.
inline VirtualExpander pass_through(uint64_t count) {
  return VirtualExpanderBuilder().pass_through(count, ColumnType::B32).build().value();
}

// A source that reads no column.
inline SourceKind row_index() { return {SourceKind::RowIndexLeBytes{8}}; }

inline std::string text(const ProverError& e) { return e.message(); }

template <class T>
std::string outcome(const Result<T>& r) {
  return r.ok() ? "ok" : text(r.error());
}

}  // namespace zintra::prover_test
