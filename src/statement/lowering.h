// Constraint lowering: a table's ConstraintAst becomes the zerocheck polynomial
//   sum over roots k of alpha^k root_k(x) eq(x, r)
// as product terms over multilinear sources. Source 0 is the scaled eq polynomial; the other
// sources are the virtual columns the AST reads (each (column, next-row) pair once), and the
// linear combinations the lowering makes to keep products small. The order of terms and
// sources is what the chiplet kernels address, so it follows the node order of a left-first
// depth-first walk exactly; the walk keeps its own stack, so deep ASTs cost no call stack.
#pragma once

#include <cstdint>
#include <span>
#include <unordered_map>
#include <vector>

#include "core/result.h"
#include "field/b128.h"
#include "multilinear/poly_variant.h"
#include "statement/constraint_ast.h"
#include "sumcheck/problem.h"

namespace zintra {

// Bounds on one compilation, far above what any built-in chiplet lowers to. Node visits
// (both walks, with the coefficient products of Scale nodes) and the size of the terms made
// (one per term plus one per factor) are counted; a statement that passes either is refused
// rather than left to run for hours or exhaust memory.
inline constexpr uint64_t MAX_LOWERING_STEPS = uint64_t{1} << 24;
inline constexpr uint64_t MAX_LOWERING_TERM_SIZE = uint64_t{1} << 23;

// The eq factor of every constraint term: coefficient * eq(x, point).
struct EqSpec {
  B128 coefficient;
  std::vector<B128> point;  // internal basis; its length is the table's num_vars
};

struct CompiledConstraints {
  SumcheckProblem problem;
  std::vector<B128> root_coefficients;      // alpha^k for root k
  std::vector<uint64_t> root_term_offsets;  // first term of each root, then the term count
  std::unordered_map<ColumnRef, uint64_t, ColumnRefHash> column_sources;
};

// virtual_sources holds one source per virtual column (fixed columns substituted). On a pool
// of more than one thread, runs of roots are lowered side by side and merged in order.
Result<CompiledConstraints> compile_constraints(const ConstraintAst& ast,
                                                std::span<const PolyVariant> virtual_sources,
                                                const EqSpec& eq, B128 alpha);

// The same with the roots split into `runs` runs of consecutive roots (clamped to 1 .. the
// root count): the result, or the error, is the same for every count.
Result<CompiledConstraints> compile_constraints_in_runs(
    const ConstraintAst& ast, std::span<const PolyVariant> virtual_sources, const EqSpec& eq,
    B128 alpha, uint64_t runs);

// Compilations started in this process, counted for tests that check a refusal comes before
// any lowering.
uint64_t constraint_compilations();

}  // namespace zintra
