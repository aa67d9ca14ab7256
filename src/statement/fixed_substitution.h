// Replaces the columns pinned to FirstRow, LastRow or Custom by their indicator polynomials.
#pragma once

#include <cstdint>
#include <span>

#include "core/result.h"
#include "multilinear/poly_variant.h"
#include "statement/fixed_column.h"

namespace zintra {

// `sources` holds one source per virtual column of a table of 2^num_vars rows and
// `trace_width` columns. On failure ("prover") the replacements made so far stay.
Status substitute_fixed_columns(std::span<PolyVariant> sources, uint64_t num_vars,
                                uint64_t trace_width, std::span<const FixedColumn> fixed_columns);

}  // namespace zintra
