// Rules every bus endpoint must meet before a proof rests on it.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "core/result.h"
#include "statement/bus.h"
#include "statement/fixed_column.h"

namespace zintra {

// Clock shape of one spec: row-index clocks at most 8 bytes; a permutation bus needs exactly
// one of a clock source and a well-formed waiver; lookups take no waiver. ("logup_bus")
Status check_bus_clock(const PermutationCheckSpec& spec);

// The row-index clock of a Permutation endpoint on a table of 2^num_vars rows gives every row
// its own value: its RowIndexLeBytes and RowIndexByte sources together reach every byte of the
// row index below the height. LogUp counts a tuple's multiplicity modulo 2, so a clock that
// repeats lets a tuple sent twice cancel. Endpoints without a row-index clock (waived ones) and
// endpoints with an EmitRank clock (their ranks have rules of their own) pass. ("logup_bus")
Status check_bus_clock_height(const PermutationCheckSpec& spec, uint64_t num_vars);
// The same for every endpoint of one table, in order.
Status check_bus_clock_height(std::span<const PermutationCheck> endpoints, uint64_t num_vars);

// Selectors, receive selectors and phase columns must read pinned, committed fixed columns.
// ("logup_bus")
Status check_bus_selectors(std::span<const PermutationCheck> endpoints,
                           std::span<const FixedColumn> fixed_columns);

// A source's column indices must lie below `width`. ("circuit")
Status check_bus_source_columns(const BusSource& source, uint64_t width);

// Every column a table's endpoints read lies below its width `width`: per endpoint the
// selector and receive selector ("logup_bus"), then each source (check_bus_source_columns).
Status check_bus_columns(std::span<const PermutationCheck> endpoints, uint64_t width);

// Bus ids are graphic ASCII, and all endpoints of one id share one kind. The endpoints may
// come from several tables. ("logup_bus")
Status check_bus_ids(std::span<const PermutationCheck* const> endpoints);

// Returns `spec` with its clock waiver replaced by a copy of `reason`.
PermutationCheckSpec with_clock_waiver(PermutationCheckSpec spec, std::string_view reason);

}  // namespace zintra
