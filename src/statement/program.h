// The decoded statement: Program (the main table), ChipletDef (one chiplet table) and
// Instance; Config is in config.h. Field values in these records are canonical-basis values; code
// that computes with them maps them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "field/b128.h"
#include "field/column_type.h"
#include "statement/boundary.h"
#include "statement/bus.h"
#include "statement/config.h"
#include "statement/constraint_ast.h"
#include "statement/fixed_column.h"
#include "statement/virtual_expander.h"

namespace zintra {

// An inline kernel hint: inline chiplet `chiplet_idx` covers the roots from root_offset and
// the columns from column_offset of the owning table.
struct InlineChipletKernel {
  uint64_t chiplet_idx = 0;
  uint64_t root_offset = 0;
  uint64_t column_offset = 0;
};

// Who made a definition: the bundle decoder, or a built-in chiplet factory (which must also
// tile its physical layout with its expander).
enum class ChipletDefOrigin : uint8_t { Decoded, Factory };

struct ChipletDef {
  std::string name;
  uint64_t num_columns = 0;
  std::vector<ColumnType> column_layout;
  std::vector<ColumnType> virtual_column_layout;
  std::optional<VirtualExpander> virtual_expander;
  ConstraintAst constraint_ast;
  std::vector<BoundaryConstraint> boundary_constraints;
  std::vector<FixedColumn> fixed_columns;
  std::vector<PermutationCheck> permutation_checks;
  std::vector<ChipletDef> inline_chiplets;
  std::vector<InlineChipletKernel> inline_chiplet_kernels;

  // Checks a whole definition, first failing rule first, and returns it accepted.
  static Result<ChipletDef> validate(ChipletDef parts, ChipletDefOrigin origin);

  // The layout fixed columns and widths are checked against: the expander's, if any.
  const std::vector<ColumnType>& effective_virtual_layout() const {
    return virtual_expander ? virtual_expander->virtual_layout : virtual_column_layout;
  }
};

struct Program {
  std::string name;
  uint64_t num_columns = 0;
  uint64_t num_public_inputs = 0;
  std::vector<ColumnType> column_layout;
  std::vector<ColumnType> virtual_column_layout;
  std::optional<VirtualExpander> virtual_expander;
  ConstraintAst constraint_ast;
  std::vector<BoundaryConstraint> boundary_constraints;
  std::vector<FixedColumn> fixed_columns;
  std::vector<PermutationCheck> permutation_checks;
  std::vector<ChipletDef> chiplet_defs;
  std::vector<ChipletDef> inline_chiplets;
  std::vector<InlineChipletKernel> inline_chiplet_kernels;
};

struct Instance {
  std::vector<B128> public_inputs;  // canonical basis, bundle order
  uint64_t num_rows = 0;            // main trace height, a power of two
};

}  // namespace zintra
