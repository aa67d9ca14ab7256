// Statement binding: the records the transcript absorbs before any commitment, so that every
// challenge depends on the program, its parameters and its public inputs; and the r_bus
// points that bind each lookup bus to one evaluation point.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "core/result.h"
#include "multilinear/column_trace.h"
#include "statement/program.h"
#include "statement/program_id.h"
#include "statement/ring_switch_plan.h"
#include "transcript/transcript.h"

namespace zintra {

// Bus id -> log2(N_max) internal challenges, in byte-wise bus id order.
using RBusPoints = std::map<std::string, std::vector<B128>>;

// The program id, the main table's sizes, the configuration, the public inputs and the main
// table's boundary constraints. main_row_bytes is the main plan's row_bytes().
void absorb_statement(const ProgramId& id, const Program& program, const Instance& instance,
                      uint64_t main_row_bytes, Transcript& t, const Config& config);
void absorb_boundary(const BoundaryConstraint& b, Transcript& t);
// Per chiplet table i: name, height, width, row bytes and boundaries, for the first
// min(definitions, traces, plans) tables.
void absorb_chiplets(std::span<const ChipletDef> defs, std::span<const ColumnTrace> traces,
                     std::span<const RingSwitchPlan> plans, Transcript& t);
// Raises the largest height of each Lookup bus the table carries.
void collect_lookup_buses(std::span<const PermutationCheck> checks, uint64_t height,
                          std::map<std::string, uint64_t>& n_max);
// Absorbs the lookup buses with their largest heights and draws their r_bus points.
Result<RBusPoints> absorb_lookup_buses(std::span<const PermutationCheck> main_checks,
                                       std::span<const ChipletDef> defs, uint64_t main_height,
                                       std::span<const ColumnTrace> traces, Transcript& t);

}  // namespace zintra
