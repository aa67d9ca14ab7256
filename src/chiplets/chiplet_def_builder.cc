/*
 * Checks the parts a chiplet definition was built from and, once every check has passed, moves
 * them into a ChipletDef. The layout is finished first, because its virtual width bounds the
 * column checks that follow. Bus rules then widen from this table's own endpoints to those of its
 * inline sub-chiplets. The lists are only read until the last check, since the pointers gathered
 * on the way refer to the builder's own vectors.
 */
#include "chiplets/chiplet_def_builder.h"

#include "statement/bus_rules.h"
#include "statement/fixed_column_rules.h"
#include "statement/ordered_bus.h"

namespace zintra {
namespace {

ProverError circuit_error(const char* message) { return ProverError::protocol("circuit", message); }

// v & (v - 1) clears the lowest set bit: 8 & 7 is 0, while 6 & 5 leaves 4. Zero needs its own
// test, as it would pass the mask.
bool is_power_of_two(uint64_t v) { return v != 0 && (v & (v - 1)) == 0; }

}  // namespace

bool any_bus_has_prefix(std::span<const PermutationCheck* const> endpoints,
                        std::string_view prefix) {
  for (const PermutationCheck* pc : endpoints) {
    if (std::string_view(pc->bus_id).starts_with(prefix)) return true;
  }
  return false;
}

Result<ChipletDef> ChipletDefBuilder::finish() && {
  ZINTRA_TRY_ASSIGN(ColumnLayout columns, layout.finish());
  const VirtualExpander& expander = columns.expander;
  const uint64_t width = expander.virtual_count;

  for (const PermutationCheck& pc : permutation_checks) {
    ZINTRA_TRY(check_bus_clock(pc.spec));
    for (const BusSource& s : pc.spec.sources) ZINTRA_TRY(check_bus_source_columns(s, width));
  }
  ZINTRA_TRY(check_bus_selectors(permutation_checks, fixed_columns));
  for (const BoundaryConstraint& bc : boundary_constraints) {
    if (bc.col_idx >= width || bc.row_idx >= num_rows_) {
      return circuit_error("boundary constraint outside the trace");
    }
  }
  // The fixed columns are checked against the height, which needs a whole number of rows.
  if (!is_power_of_two(num_rows_)) return circuit_error("num_rows must be a power of two");
  // The trailing zeros of a power of two are its logarithm, so 1024 rows give 10. The check above
  // also keeps out 0, for which the builtin is undefined.
  const uint64_t num_vars = static_cast<uint64_t>(__builtin_ctzll(num_rows_));
  ZINTRA_TRY(validate_fixed_columns(fixed_columns, expander.virtual_layout, true, num_vars));
  for (const BoundaryConstraint& bc : boundary_constraints) {
    const auto* slot = std::get_if<BoundaryTarget::PublicInput>(&bc.target.target);
    if (slot && slot->index >= num_public_inputs) {
      return circuit_error("boundary public input slot out of range");
    }
  }
  std::vector<const PermutationCheck*> chain;
  for (const InlineNamespace& ns : namespaces) {
    std::string prefix = ns.name;
    // With the separator a namespace "ram" looks for "ram::", so a bus named "ram2" does not
    // match.
    push_namespace_separator(prefix);
    chain.clear();
    for (uint64_t i = 0; i < inline_chiplets.size(); ++i) {
      // Sub-chiplets inside the range own the prefix and are skipped: with first 1 and end 3,
      // numbers 1 and 2 are left out. This table's own endpoints are added below for each
      // namespace.
      if (i >= ns.first && i < ns.end) continue;
      for (const PermutationCheck& pc : inline_chiplets[i].permutation_checks) chain.push_back(&pc);
    }
    for (const PermutationCheck& pc : permutation_checks) chain.push_back(&pc);
    if (any_bus_has_prefix(chain, prefix)) {
      return circuit_error("bus outside a namespace carries its prefix");
    }
  }
  chain.clear();
  for (const PermutationCheck& pc : permutation_checks) chain.push_back(&pc);
  for (const ChipletDef& d : inline_chiplets)
    for (const PermutationCheck& pc : d.permutation_checks) chain.push_back(&pc);
  ZINTRA_TRY(check_bus_ids(chain));
  std::vector<OrderedBusTable> tables;
  tables.push_back(
      {OrderedTableKind::ChipletKnownHeight, num_vars, permutation_checks, fixed_columns});
  for (const ChipletDef& d : inline_chiplets) {
    tables.push_back(
        {OrderedTableKind::ChipletUnknownHeight, 0, d.permutation_checks, d.fixed_columns});
  }
  ZINTRA_TRY(check_ordered_bus_balance(tables));

  ChipletDef def;
  def.name = name_;
  def.num_columns = width;
  def.column_layout = std::move(columns.column_layout);
  def.virtual_column_layout = expander.virtual_layout;
  // `expander` refers into `columns`, so its layout is copied above, before this move takes it
  // away.
  if (width != def.column_layout.size()) def.virtual_expander = std::move(columns.expander);
  def.constraint_ast = std::move(circuit).into_ast();
  def.boundary_constraints = std::move(boundary_constraints);
  def.fixed_columns = std::move(fixed_columns);
  def.permutation_checks = std::move(permutation_checks);
  def.inline_chiplets = std::move(inline_chiplets);
  def.inline_chiplet_kernels = std::move(inline_chiplet_kernels);
  return def;
}

}  // namespace zintra
