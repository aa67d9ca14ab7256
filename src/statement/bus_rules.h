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

// Selectors, receive selectors and phase columns must read pinned, committed fixed columns.
// ("logup_bus")
Status check_bus_selectors(std::span<const PermutationCheck> endpoints,
                           std::span<const FixedColumn> fixed_columns);

// A source's column indices must lie below `width`. ("circuit")
Status check_bus_source_columns(const BusSource& source, uint64_t width);

// Bus ids are graphic ASCII, and all endpoints of one id share one kind. The endpoints may
// come from several tables. ("logup_bus")
Status check_bus_ids(std::span<const PermutationCheck* const> endpoints);

// Returns `spec` with its clock waiver replaced by a copy of `reason`.
PermutationCheckSpec with_clock_waiver(PermutationCheckSpec spec, std::string_view reason);

}  // namespace zintra
