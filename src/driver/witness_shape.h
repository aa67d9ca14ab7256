// The caller's witness against the statement's column layouts. The main witness holds one
// column per entry of the Program's column_layout, in order and of that type; chiplet witness i
// one per entry of chiplet_defs[i]'s. The counts are checked before any column record is read
// (a count larger than the caller's record array would otherwise be read past it), the types
// once the records are imported, both before any proving work: a witness of another shape
// would reach the commitment and the expansion, which read the layout and the columns apart.
// Messages name the table as the C arguments do ("main_witness", "chiplet_witness[i]").
#pragma once

#include <optional>
#include <span>
#include <string>

#include "driver/driver_error.h"
#include "multilinear/column_trace.h"
#include "statement/program.h"
#include "zintra.h"

namespace zintra {

// The name of a witness table in messages: "main_witness", or "chiplet_witness[i]".
std::string witness_table_name(std::optional<size_t> chiplet);

// The first count fault, read from the records' counts alone: the main witness's column count
// against its layout (code 1), the number of chiplet witnesses against the definitions (the
// prover's own refusal, code 9, given here so that no record of a table without a definition is
// read), then each chiplet witness's num_columns against its layout (code 1).
std::optional<DriverError> find_witness_count_fault(
    const Program& program, size_t main_columns,
    std::span<const ZintraChipletWitness> chiplet_witnesses);

// The first imported column, in table order (the main table, then each chiplet table), whose
// type is not its layout's (code 4). The counts have passed find_witness_count_fault.
std::optional<DriverError> find_witness_shape_fault(const Program& program,
                                                    const WitnessSet& witness);

}  // namespace zintra
