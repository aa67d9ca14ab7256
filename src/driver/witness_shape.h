// The caller's witness against the statement's column layouts. The main witness holds one
// column per entry of the Program's column_layout, in order and of that type; chiplet witness i
// one per entry of chiplet_defs[i]'s. The imported witness is checked once, before any proving
// work: a witness of another shape would otherwise reach the commitment and the expansion, which
// read the layout and the columns apart.
#pragma once

#include <optional>

#include "driver/driver_error.h"
#include "multilinear/column_trace.h"
#include "statement/program.h"

namespace zintra {

// The first fault in table order (the main table, then each chiplet table): more or fewer
// columns than the layout (code 1), then a column whose type is not the layout's (code 4); the
// message names the table as the C arguments do ("main_witness", "chiplet_witness[i]") and the
// column. With another number of chiplet witnesses than definitions only the main table is
// checked: the prover refuses the count itself, before any work.
std::optional<DriverError> find_witness_shape_fault(const Program& program,
                                                    const WitnessSet& witness);

}  // namespace zintra
