#include "driver/witness_shape.h"

#include <span>
#include <string>

#include "zintra.h"

namespace zintra {
namespace {

std::string type_text(ColumnType t) {
  return std::to_string(static_cast<unsigned>(t)) + " (" + column_type_name(t) + ")";
}

std::optional<DriverError> table_fault(const std::string& table, std::span<const ColumnType> layout,
                                       const ColumnTrace& trace) {
  const size_t got = trace.num_columns();
  const size_t want = layout.size();
  if (got != want) {
    const size_t first = got < want ? got : want;
    return DriverError{ZINTRA_ERR_BAD_ARGUMENT,
                       table + ": column count " + std::to_string(got) + " != " +
                           std::to_string(want) + " in the table's column layout: column " +
                           std::to_string(first) + (got < want ? " is missing" : " is extra")};
  }
  for (size_t i = 0; i < want; ++i) {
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

std::optional<DriverError> find_witness_shape_fault(const Program& program,
                                                    const WitnessSet& witness) {
  if (auto fault = table_fault("main_witness", program.column_layout, witness.main)) return fault;
  if (witness.chiplets.size() != program.chiplet_defs.size()) return std::nullopt;
  for (size_t i = 0; i < witness.chiplets.size(); ++i) {
    const std::string table = "chiplet_witness[" + std::to_string(i) + "]";
    if (auto fault = table_fault(table, program.chiplet_defs[i].column_layout, witness.chiplets[i]))
      return fault;
  }
  return std::nullopt;
}

}  // namespace zintra
