/*
 * Compares the witness with the program's column layouts in two passes that must run in order. The
 * count pass needs only the sizes the caller gave, while the type pass walks the imported traces
 * and aborts if the counts do not agree by then. Each pass takes the main table first, then the
 * chiplets by index, and stops at the first fault; nullopt means a match.
 */
#include "driver/witness_shape.h"

#include "core/abort.h"
#include "prover/pipeline.h"

namespace zintra {
namespace {

std::string type_text(ColumnType t) {
  return std::to_string(static_cast<unsigned>(t)) + " (" + column_type_name(t) + ")";
}

std::optional<DriverError> count_fault(const std::string& table, size_t got, size_t want) {
  if (got == want) return std::nullopt;
  // The smaller count is the index of the first unpaired column: with 3 columns against a layout
  // of 5, column 3 is missing; with 5 against 3, column 3 is extra.
  const size_t first = got < want ? got : want;
  return DriverError{ZINTRA_ERR_BAD_ARGUMENT,
                     table + ": column count " + std::to_string(got) +
                         " != " + std::to_string(want) + " in the table's column layout: column " +
                         std::to_string(first) + (got < want ? " is missing" : " is extra")};
}

std::optional<DriverError> type_fault(const std::string& table, std::span<const ColumnType> layout,
                                      const ColumnTrace& trace) {
  // The loop is bounded by the layout alone, so unequal counts would read past the trace or leave
  // extra columns unchecked.
  check(trace.num_columns() == layout.size(), "witness types checked before their count");
  for (size_t i = 0; i < layout.size(); ++i) {
    const ColumnType type = trace.column(i).col_type();
    if (type != layout[i]) {
      return DriverError{ZINTRA_ERR_COLUMN_TYPE,
                         table + ": column " + std::to_string(i) + ": col_type " + type_text(type) +
                             " != " + type_text(layout[i]) + " in the table's column layout"};
    }
  }
  return std::nullopt;
}

}  // namespace

std::string witness_table_name(std::optional<size_t> chiplet) {
  // Tests for presence, not value, so index 0 still names the first chiplet.
  if (!chiplet) return "main_witness";
  return "chiplet_witness[" + std::to_string(*chiplet) + "]";
}

std::optional<DriverError> find_witness_count_fault(
    const Program& program, size_t main_columns,
    std::span<const ZintraChipletWitness> chiplet_witnesses) {
  if (auto fault =
          count_fault(witness_table_name(std::nullopt), main_columns, program.column_layout.size()))
    return fault;
  // Has to precede the loop, which indexes chiplet_defs by witness position.
  if (Status s = check_chiplet_count(program, chiplet_witnesses.size()); !s.ok())
    return DriverError{ZINTRA_ERR_PROVER, s.error().message()};
  for (size_t i = 0; i < chiplet_witnesses.size(); ++i) {
    if (auto fault = count_fault(witness_table_name(i), chiplet_witnesses[i].num_columns,
                                 program.chiplet_defs[i].column_layout.size()))
      return fault;
  }
  return std::nullopt;
}

std::optional<DriverError> find_witness_shape_fault(const Program& program,
                                                    const WitnessSet& witness) {
  if (auto fault =
          type_fault(witness_table_name(std::nullopt), program.column_layout, witness.main))
    return fault;
  check(witness.chiplets.size() == program.chiplet_defs.size(),
        "witness types checked before the chiplet count");
  for (size_t i = 0; i < witness.chiplets.size(); ++i) {
    if (auto fault = type_fault(witness_table_name(i), program.chiplet_defs[i].column_layout,
                                witness.chiplets[i]))
      return fault;
  }
  return std::nullopt;
}

}  // namespace zintra
