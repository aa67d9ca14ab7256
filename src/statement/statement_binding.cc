/*
 * Feeds the statement's parameters into the transcript and draws the lookup bus points from it.
 * Labels, values and their order all shape the later challenges, so whoever replays the transcript
 * must make the same calls in the same order. For lookup buses, heights are first gathered over
 * all tables into a sorted map, then checked, absorbed and only then used to draw points.
 */
#include "statement/statement_binding.h"

#include <algorithm>

namespace zintra {
namespace {

std::span<const uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Clearing the lowest set bit leaves zero only for a power of two: 8 & 7 is 0, 12 & 11 is 8. Zero
// would pass that test, hence the separate check.
bool is_power_of_two(uint64_t v) { return v != 0 && (v & (v - 1)) == 0; }

}  // namespace

void absorb_statement(const ProgramId& id, const Program& program, const Instance& instance,
                      uint64_t main_row_bytes, Transcript& t, const Config& config) {
  t.absorb_bytes("program_id", id);
  t.absorb_u64("num_columns", program.num_columns);
  // The height, the configuration and the public inputs are not part of the program id, so they
  // have to be absorbed on their own.
  t.absorb_u64("num_rows", instance.num_rows);
  t.absorb_u64("ldt_support_size", config.ldt_support_size);
  t.absorb_u64("zero_knowledge", config.zero_knowledge ? 1 : 0);
  t.absorb_u64("num_queries", config.num_queries);
  t.absorb_u64("outer_queries", config.outer_queries);
  t.absorb_u64("main_row_bytes", main_row_bytes);
  t.absorb_elements("public_input", instance.public_inputs);
  for (const BoundaryConstraint& b : program.boundary_constraints) absorb_boundary(b, t);
}

// Used for the main table as well as the chiplets, with the same labels for both.
void absorb_boundary(const BoundaryConstraint& b, Transcript& t) {
  t.absorb_u64("chiplet_bnd_col", b.col_idx);
  t.absorb_u64("chiplet_bnd_row", b.row_idx);
  if (const auto* c = std::get_if<BoundaryTarget::Constant>(&b.target.target)) {
    t.absorb_u64("chiplet_bnd_kind", 1);
    t.absorb_element("chiplet_bnd_const", c->value);
  } else {
    t.absorb_u64("chiplet_bnd_kind", 0);
    t.absorb_u64("chiplet_bnd_pub", std::get<BoundaryTarget::PublicInput>(b.target.target).index);
  }
}

void absorb_chiplets(std::span<const ChipletDef> defs, std::span<const ColumnTrace> traces,
                     std::span<const RingSwitchPlan> plans, Transcript& t) {
  const size_t n = std::min({defs.size(), traces.size(), plans.size()});
  for (size_t i = 0; i < n; ++i) {
    t.absorb_bytes("chiplet_name", bytes_of(defs[i].name));
    // The height comes from the trace, since a definition does not fix it.
    t.absorb_u64("chiplet_num_rows", traces[i].num_rows());
    t.absorb_u64("chiplet_num_cols", defs[i].num_columns);
    t.absorb_u64("chiplet_row_bytes", plans[i].row_bytes());
    for (const BoundaryConstraint& b : defs[i].boundary_constraints) absorb_boundary(b, t);
  }
}

void collect_lookup_buses(std::span<const PermutationCheck> checks, uint64_t height,
                          std::map<std::string, uint64_t>& n_max) {
  for (const PermutationCheck& pc : checks) {
    if (pc.spec.kind != BusKind::Lookup) continue;
    // A bus seen for the first time starts at 0, so a table of height 0 still leaves an entry,
    // which absorb_lookup_buses then rejects.
    uint64_t& v = n_max[pc.bus_id];
    v = std::max(v, height);
  }
}

Result<RBusPoints> absorb_lookup_buses(std::span<const PermutationCheck> main_checks,
                                       std::span<const ChipletDef> defs, uint64_t main_height,
                                       std::span<const ColumnTrace> traces, Transcript& t) {
  std::map<std::string, uint64_t> n_max;
  collect_lookup_buses(main_checks, main_height, n_max);
  const size_t n = std::min(defs.size(), traces.size());
  for (size_t i = 0; i < n; ++i)
    collect_lookup_buses(defs[i].permutation_checks, traces[i].num_rows(), n_max);
  // All heights are checked before anything is absorbed, so a failure leaves the transcript as it
  // was.
  for (const auto& [id, height] : n_max) {
    if (!is_power_of_two(height)) {
      return ProverError::protocol("transcript",
                                   "lookup bus N_max must be a non-zero power of two");
    }
  }
  // Every id and height goes in before the first draw, so each point depends on the whole set of
  // buses. The map's sorted order makes this independent of the order in which tables listed them.
  t.absorb_u64("lookup_bus_count", n_max.size());
  for (const auto& [id, height] : n_max) {
    t.absorb_bytes("lookup_bus_id", bytes_of(id));
    t.absorb_u64("lookup_bus_n_max", height);
  }
  RBusPoints points;
  for (const auto& [id, height] : n_max) {
    t.absorb_bytes("lookup_bus_id", bytes_of(id));
    // Creates the entry even when no challenge follows: a bus of height 1 gets an empty point.
    std::vector<B128>& point = points[id];
    // One challenge per halving: height 8 runs k = 8, 4, 2 and draws three.
    for (uint64_t k = height; k > 1; k >>= 1) point.push_back(t.challenge("r_bus"));
  }
  return points;
}

}  // namespace zintra
