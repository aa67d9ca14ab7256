// Row by row reads of a table's witness against its statement, run only once a check of the
// proof's own values has found that the witness fails somewhere: they find where, for the
// refusal's message. The rows are read through the table's sources, exactly as the zerocheck
// reads them (next rows wrap to row 0).
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "core/cancel.h"
#include "core/result.h"
#include "field/b128.h"
#include "multilinear/poly_variant.h"
#include "statement/boundary.h"
#include "statement/constraint_ast.h"
#include "statement/fixed_column.h"

namespace zintra {

struct RootFailure {
  uint64_t row = 0;
  size_t root = 0;  // index into the AST's roots
};

// The first row below `limit` on which some root does not vanish, with the first such root;
// none when every root vanishes on those rows. `sources` are the table's constraint sources
// (fixed columns substituted). The rows are read in parallel blocks, in order of blocks, and
// the scan stops after the first block holding a failure. `cancel` is polled before each
// block; once it is seen set the scan ends with the cancellation error.
Result<std::optional<RootFailure>> first_failing_root(const ConstraintAst& ast,
                                                      std::span<const PolyVariant> sources,
                                                      uint64_t limit, CancelFlag cancel);

// The index of the failing boundary constraint with the lowest row (the first of them in the
// list), or none. Targets are read as the table prover reads them (public inputs from
// `public_inputs`, which must hold every index named).
std::optional<size_t> first_failing_boundary(std::span<const BoundaryConstraint> boundaries,
                                             std::span<const PolyVariant> sources,
                                             std::span<const B128> public_inputs);

// The first row of a table of 2^num_vars rows where `column` differs from the shape's value.
std::optional<uint64_t> first_unpinned_row(const FixedShape& shape, const PolyVariant& column,
                                           uint64_t num_vars);

}  // namespace zintra
