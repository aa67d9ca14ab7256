// ChipletDefBuilder: the definition builder of a built-in chiplet. It holds the chiplet's
// column layout builder and circuit and the lists its builder fills (fixed columns, boundary
// constraints, bus endpoints, inline sub-chiplets with their kernel hints and namespaces, a
// public-input count), and finish() checks them and assembles the ChipletDef. Exprs of the
// circuit refer to the builder, so it stays where it was made.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "chiplets/circuit.h"
#include "core/result.h"
#include "statement/boundary.h"
#include "statement/bus.h"
#include "statement/column_layout_builder.h"
#include "statement/fixed_column.h"
#include "statement/program.h"

namespace zintra {

// The inline sub-chiplets [first, end) named `name`: only their buses may carry the prefix
// name followed by "::".
struct InlineNamespace {
  std::string name;
  uint64_t first = 0;
  uint64_t end = 0;
};

class ChipletDefBuilder {
 public:
  ChipletDefBuilder(std::string name, uint64_t num_rows)
      : name_(std::move(name)), num_rows_(num_rows) {}
  ChipletDefBuilder(const ChipletDefBuilder&) = delete;
  ChipletDefBuilder& operator=(const ChipletDefBuilder&) = delete;

  // Flushes the layout and builds its expander, then checks, first failure returned
  // unchanged: each endpoint's clock and its sources' columns against the virtual width; the
  // selectors; boundaries inside the trace; the fixed columns against the virtual types with
  // the height known; public-input slots below the count; namespace prefixes; bus ids; the
  // ordered buses over this table and its inline sub-chiplets. The definition carries no
  // expander when the virtual and physical widths agree.
  Result<ChipletDef> finish() &&;

  const std::string& name() const { return name_; }
  uint64_t num_rows() const { return num_rows_; }

  ColumnLayoutBuilder layout;
  Circuit circuit;
  std::vector<FixedColumn> fixed_columns;
  std::vector<BoundaryConstraint> boundary_constraints;
  std::vector<PermutationCheck> permutation_checks;
  std::vector<ChipletDef> inline_chiplets;
  std::vector<InlineChipletKernel> inline_chiplet_kernels;
  std::vector<InlineNamespace> namespaces;
  uint64_t num_public_inputs = 0;

 private:
  std::string name_;
  uint64_t num_rows_;
};

// True when some endpoint's bus id starts with `prefix`.
bool any_bus_has_prefix(std::span<const PermutationCheck* const> endpoints,
                        std::string_view prefix);

}  // namespace zintra
