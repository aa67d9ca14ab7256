/*
 * Splits compilation in two: lowering runs with neutral challenges, and binding later takes over
 * that result, swaps in the real eq source and multiplies each root's terms by its power of alpha.
 * Binding must happen once per lowering, because it scales the coefficients in place.
 */
#include "statement/lowered_constraints.h"

#include <utility>
#include <vector>

#include "core/abort.h"
#include "core/parallel.h"

namespace zintra {
namespace {

// Roots per work item of the rebinding.
constexpr size_t BIND_GRAIN = 1024;

}  // namespace

Result<CompiledConstraints> lower_constraints(const ConstraintAst& ast,
                                              std::span<const PolyVariant> virtual_sources,
                                              uint64_t num_vars) {
  return compile_constraints(ast, virtual_sources, EqSpec{B128::one(), std::vector<B128>(num_vars)},
                             B128::one());
}

Result<CompiledConstraints> bind_lowered_constraints(Result<CompiledConstraints>&& lowered,
                                                     const EqSpec& eq, B128 alpha) {
  ZINTRA_TRY_ASSIGN(CompiledConstraints c, std::move(lowered));
  SumcheckProblem& p = c.problem;
  const size_t roots = c.root_coefficients.size();
  check(p.eq_source == uint64_t{0} && !p.sources.empty() &&
            p.sources[0].kind() == PolyKind::ScaledEq && p.num_vars == eq.point.size() &&
            c.root_term_offsets.size() == roots + 1 && p.term_groups.size() == roots &&
            c.root_term_offsets.back() == p.terms.size(),
        "lowered constraints do not have the shape of a compilation");
  // Rising offsets that end at the term count keep every root's range inside the term list and
  // apart from the others, which the parallel loop below relies on.
  for (size_t k = 0; k < roots; ++k)
    check(c.root_term_offsets[k] <= c.root_term_offsets[k + 1],
          "lowered constraints do not have the shape of a compilation");
  // Terms refer to the eq source by index 0, so replacing that entry rebinds them all.
  p.sources[0] = PolyVariant::ScaledEq(eq.coefficient, eq.point);
  // alpha^k in the order compile_constraints forms it; every lowered coefficient carries 1.
  B128 power = B128::one();
  // Serial, since each power needs the one before: three roots get 1, alpha and alpha^2.
  for (size_t k = 0; k < roots; ++k) {
    c.root_coefficients[k] = power;
    p.term_groups[k].coeff = power;
    power *= alpha;
  }
  parallel_for(0, roots, BIND_GRAIN, [&](size_t lo, size_t hi) {
    for (size_t k = lo; k < hi; ++k) {
      const B128 a = c.root_coefficients[k];
      for (uint64_t t = c.root_term_offsets[k]; t < c.root_term_offsets[k + 1]; ++t)
        p.terms[t].coeff = p.terms[t].coeff * a;
    }
  });
  return c;
}

}  // namespace zintra
