// The "coef" bus: the NTT chiplet reads and writes polynomial coefficients as (label,
// position, value) keys on four permutation endpoints, each switched on by a fixed selector.
// The bus has no per-row clock. Its soundness rests on the census: across all tables of a
// statement every nonzero (label, position) pair has exactly two emitters, one of them the
// table that produces the coefficient. The statement's producer guarantees it; nothing here
// checks it.
#pragma once

#include <cstdint>
#include <string_view>

#include "chiplets/chiplet_def_builder.h"
#include "statement/bus.h"

namespace zintra {

inline constexpr std::string_view COEF_BUS = "coef";
inline constexpr std::string_view COEF_CENSUS_WAIVER =
    "see zintra-pqc/src/census: every nonzero (poly, pos) has exactly two emitters, and the "
    "table that produces it is one of them";

// Sources poly, pos, value ("kappa_coef_poly", "kappa_coef_pos", "kappa_coef_val"), the
// selector, the census waiver, Permutation.
PermutationCheckSpec coef_bus_endpoint(uint64_t poly, uint64_t pos, uint64_t value,
                                       uint64_t selector);
// Appends the endpoint under the bus id "coef".
void push_coef_bus(ChipletDefBuilder& builder, PermutationCheckSpec spec);

}  // namespace zintra
