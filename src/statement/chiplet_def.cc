/*
 * Validates a chiplet definition as a whole and hands it back unchanged if all rules hold.
 * ChipletDef::validate runs the bus, boundary, fixed-column and ordered-bus checks in a fixed
 * order, and the first failure decides the error returned. The helpers cover what concerns the
 * definition alone: its boundary constraints and its hints about inlined chiplets.
 */
#include "core/result.h"
#include "statement/bus_rules.h"
#include "statement/fixed_column_rules.h"
#include "statement/ordered_bus.h"
#include "statement/program.h"

namespace zintra {
namespace {

ProverError chiplet_error(const char* message) { return ProverError::protocol("chiplet", message); }

// a + b <= limit without wrapping.
bool fits(uint64_t a, uint64_t b, uint64_t limit) {
  // A wrapped sum could look small: 2^64 - 1 plus 2 would give 1 and pass any limit of 1 or more.
  uint64_t sum = 0;
  return !__builtin_add_overflow(a, b, &sum) && sum <= limit;
}

Status check_boundaries(const ChipletDef& def) {
  for (const BoundaryConstraint& constraint : def.boundary_constraints) {
    if (constraint.col_idx >= def.num_columns) {
      return ProverError::protocol("boundary", "chiplet boundary col_idx out of range");
    }
    if (!constraint.target.is_constant()) {
      return ProverError::protocol("boundary",
                                   "chiplet boundaries must use BoundaryTarget::Constant");
    }
  }
  return {};
}

// A hint places the inner chiplet's roots and columns inside the outer ones. With 10 outer columns
// and 4 inner ones, a column_offset of 6 fits and 7 does not.
Status check_inline_hints(const ChipletDef& def) {
  for (const InlineChipletKernel& hint : def.inline_chiplet_kernels) {
    // The index must be proven in range before inline_chiplets is read with it.
    bool ok = hint.chiplet_idx < def.inline_chiplets.size();
    if (ok) {
      const ChipletDef& inner = def.inline_chiplets[hint.chiplet_idx];
      ok = fits(hint.root_offset, inner.constraint_ast.roots.size(),
                def.constraint_ast.roots.size()) &&
           fits(hint.column_offset, inner.num_columns, def.num_columns);
    }
    if (!ok) return chiplet_error("inline kernel hint outside the snapshot");
  }
  return {};
}

}  // namespace

Result<ChipletDef> ChipletDef::validate(ChipletDef parts, ChipletDefOrigin origin) {
  for (const PermutationCheck& pc : parts.permutation_checks) {
    ZINTRA_TRY(check_bus_clock(pc.spec));
  }
  ZINTRA_TRY(check_bus_selectors(parts.permutation_checks, parts.fixed_columns));
  ZINTRA_TRY(check_boundaries(parts));
  const std::vector<ColumnType>& layout = parts.effective_virtual_layout();
  ZINTRA_TRY(validate_fixed_columns(parts.fixed_columns, layout, false, 0));
  // No row count is passed to validate, so the table is marked as having unknown height and
  // check_bus_clock_height is not called here.
  OrderedBusTable table{OrderedTableKind::ChipletUnknownHeight, 0, parts.permutation_checks,
                        parts.fixed_columns};
  ZINTRA_TRY(collect_ordered_buses({&table, 1}));
  // Only definitions of Factory origin are held to this; for other origins a mismatch is not
  // reported here.
  if (origin == ChipletDefOrigin::Factory && parts.virtual_expander &&
      parts.column_layout.size() != parts.virtual_expander->physical_count) {
    return chiplet_error("virtual_expander does not tile column_layout");
  }
  // Ties num_columns to the layout before the checks below use it as their bound.
  if (parts.num_columns != layout.size()) {
    return chiplet_error("num_columns does not match the virtual column layout");
  }
  // The table's sources are its virtual columns: a bus cannot read past them.
  ZINTRA_TRY(check_bus_columns(parts.permutation_checks, parts.num_columns));
  ZINTRA_TRY(check_inline_hints(parts));
  return parts;
}

}  // namespace zintra
