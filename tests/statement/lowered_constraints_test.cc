/*
 * Checks that constraint compilation can be done in two steps: lowering, which needs only the AST,
 * the sources and the number of variables, and binding, which adds the eq scale, the point and
 * alpha. Random ASTs go through both the two-step path and the one-step compile, and the results
 * are compared field by field. A lowering error travels through the binding step as a Result,
 * while a point of the wrong length aborts.
 */
#include "statement/lowered_constraints.h"

#include <gtest/gtest.h>

#include <tuple>
#include <vector>

#include "core/abort.h"
#include "statement_builders.h"
#include "support/ast_builder.h"
#include "support/expect_abort.h"
#include "support/pool_sizes.h"
#include "support/random.h"

namespace zintra {
namespace {

using statement_test::Outcome;
using statement_test::outcome;
using test::AstBuilder;
using test_support::Rng;

const B128 ONE = B128::one();

// Random columns together with sources that point into them. A column is filled completely before
// its source is made, since a later push_back could reallocate the buffer and leave the source
// dangling. For the same reason the object has to outlive whatever is compiled from its sources.
struct Columns {
  std::vector<std::vector<B128>> data;
  std::vector<PolyVariant> sources;
  Columns(size_t count, uint64_t rows, Rng& rng) : data(count) {
    for (auto& d : data) {
      for (uint64_t i = 0; i < rows; ++i) d.push_back(rng.b128());
      sources.push_back(PolyVariant::Values(d));
    }
  }
};

// Nodes of every kind over `columns` columns, shared subtrees and a few roots (repeated ones
// too), each child before its node.
ConstraintAst random_ast(Rng& rng, uint64_t columns) {
  return test::random_ast(rng, columns, 24, 1, 5);
}

// The data member is compared as a pointer, which works because both compilations borrow the same
// column buffers.
auto describe(const PolyVariant& v) {
  return std::make_tuple(v.tag, v.data, v.count, v.combination_indices, v.coefficients, v.scale,
                         v.point);
}

void expect_same(const CompiledConstraints& got, const CompiledConstraints& want, int trial) {
  const SumcheckProblem &g = got.problem, &w = want.problem;
  // The sizes are asserted before the loops index both sides. A failed ASSERT leaves only this
  // helper, so the calling test goes on with its next trial.
  ASSERT_EQ(g.terms.size(), w.terms.size()) << trial;
  for (size_t t = 0; t < g.terms.size(); ++t) {
    EXPECT_EQ(g.terms[t].coeff, w.terms[t].coeff) << trial << " term " << t;
    EXPECT_EQ(g.terms[t].source_indices, w.terms[t].source_indices) << trial << " term " << t;
  }
  ASSERT_EQ(g.sources.size(), w.sources.size()) << trial;
  for (size_t i = 0; i < g.sources.size(); ++i)
    EXPECT_EQ(describe(g.sources[i]), describe(w.sources[i])) << trial << " source " << i;
  ASSERT_EQ(g.term_groups.size(), w.term_groups.size()) << trial;
  for (size_t k = 0; k < g.term_groups.size(); ++k) {
    EXPECT_EQ(g.term_groups[k].first, w.term_groups[k].first) << trial;
    EXPECT_EQ(g.term_groups[k].end, w.term_groups[k].end) << trial;
    EXPECT_EQ(g.term_groups[k].coeff, w.term_groups[k].coeff) << trial;
  }
  EXPECT_EQ(g.eq_source, w.eq_source) << trial;
  EXPECT_EQ(g.num_vars, w.num_vars) << trial;
  EXPECT_EQ(g.min_degree, w.min_degree) << trial;
  EXPECT_EQ(g.delayed_rounds, w.delayed_rounds) << trial;
  EXPECT_EQ(got.root_coefficients, want.root_coefficients) << trial;
  EXPECT_EQ(got.root_term_offsets, want.root_term_offsets) << trial;
  EXPECT_EQ(got.column_sources, want.column_sources) << trial;
}

// Lowered ahead and bound afterwards equals compiled at once, for alpha 0, 1 and random ones,
// on any pool.
TEST(LoweredConstraints, BindingEqualsCompilingWithTheDrawnChallenges) {
  Rng rng(11);
  constexpr uint64_t N = 3;
  // Counts only trials where both paths succeeded. At 300 trials per pool size, passing 1,000
  // takes at least four sizes.
  int compared = 0;
  test_support::for_each_pool_size([&](size_t) {
    for (int trial = 0; trial < 300; ++trial) {
      const Columns cols(4, uint64_t{1} << N, rng);
      const ConstraintAst ast = random_ast(rng, 4);
      const std::vector<B128> point = {rng.b128(), rng.b128(), rng.b128()};
      // The remainders by 3 and by 2 together cover each pairing of alpha 0, 1 or random with
      // scale 1 or random within six trials.
      const B128 alpha = trial % 3 == 0 ? B128() : trial % 3 == 1 ? ONE : rng.b128();
      const B128 scale = trial % 2 ? ONE : rng.b128();
      Result<CompiledConstraints> want =
          compile_constraints(ast, cols.sources, {scale, point}, alpha);
      Result<CompiledConstraints> got =
          bind_lowered_constraints(lower_constraints(ast, cols.sources, N), {scale, point}, alpha);
      ASSERT_EQ(got.ok(), want.ok()) << trial;
      // Failing ASTs are compared too: both paths must report the same error.
      if (!want.ok()) {
        EXPECT_EQ(outcome(got), outcome(want)) << trial;
        continue;
      }
      expect_same(got.value(), want.value(), trial);
      ++compared;
    }
  });
  EXPECT_GT(compared, 1000);
}

TEST(LoweredConstraints, LoweringErrorsPassThroughAndAMisfitPointAborts) {
  Rng rng(3);
  const Columns cols(2, 4, rng);
  AstBuilder out;
  // Two columns exist, so index 2 is the first one outside. The first root is valid, so the error
  // comes from a later root.
  out.root(out.col(0)).root(out.col(2));
  EXPECT_EQ(outcome(bind_lowered_constraints(lower_constraints(out.ast, cols.sources, 2),
                                             {ONE, {ONE, ONE}}, B128(5, 0))),
            (Outcome{"air", "constraint column index outside the table's columns"}));
  AstBuilder ok;
  ok.root(ok.mul(ok.col(0), ok.col(1)));
  // Lowered for 2 variables but bound to a point with one coordinate: this is a caller's mistake
  // and not a property of the input, so it aborts.
  EXPECT_ABORT(
      (void)bind_lowered_constraints(lower_constraints(ok.ast, cols.sources, 2), {ONE, {ONE}}, ONE),
      "lowered constraints do not have the shape of a compilation");
}

}  // namespace
}  // namespace zintra
