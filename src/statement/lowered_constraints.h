// Constraint lowering ahead of the batching challenge. Only the coefficients of the lowered
// terms (each root's terms carry alpha^k) and the eq source depend on alpha and the zerocheck
// point; the terms, their sources and the column table do not. A table's constraints can be
// lowered with alpha = 1 and an all-zero point as soon as its sources exist, and bound to the
// drawn alpha and point afterwards, with the same result as compiling them then.
#pragma once

#include <cstdint>
#include <span>

#include "core/result.h"
#include "field/b128.h"
#include "multilinear/poly_variant.h"
#include "statement/constraint_ast.h"
#include "statement/lowering.h"

namespace zintra {

// compile_constraints(ast, virtual_sources, {1, num_vars zeros}, 1).
Result<CompiledConstraints> lower_constraints(const ConstraintAst& ast,
                                              std::span<const PolyVariant> virtual_sources,
                                              uint64_t num_vars);

// The lowered constraints (or the lowering's error, passed through) bound to `eq` and `alpha`:
// equal to compile_constraints(ast, virtual_sources, eq, alpha). Aborts when the point's length
// is not the lowered num_vars or the lowering has no eq source 0.
Result<CompiledConstraints> bind_lowered_constraints(Result<CompiledConstraints>&& lowered,
                                                     const EqSpec& eq, B128 alpha);

}  // namespace zintra
