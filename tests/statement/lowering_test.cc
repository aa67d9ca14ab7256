/*
 * Checks the compilation of constraint ASTs into a sumcheck problem: a list of sources, and terms
 * that multiply a coefficient by some of those sources. Small hand-built ASTs pin exact source
 * numbers and term order, and random ones are compared with a plain recursive lowering and
 * evaluated row by row against the AST. The last tests split the roots into runs and vary the
 * thread count, expecting the output or error of a single walk. Source 0 is the eq factor, so
 * columns and combinations are numbered from 1.
 */
#include "statement/lowering.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>

#include "core/parallel.h"
#include "field/basis.h"
#include "statement/table_shape.h"
#include "statement_builders.h"
#include "sumcheck/internal/state.h"
#include "sumcheck/source_state.h"
#include "support/ast_builder.h"
#include "support/random.h"

namespace zintra {
namespace {

using test_support::Rng;

using statement_test::Outcome;
using statement_test::outcome;
using test::AstBuilder;

const B128 ONE = B128::one();
const Outcome TOO_LARGE{"air", "constraint lowering exceeds its size bound"};

// Canonical constant c as the lowering sees it.
B128 k(uint64_t c) { return to_internal(B128(c, 0)); }

// The sources borrow the buffers in data, so each column is filled before its source is made and
// the object must outlive the compilation. Tests compare source pointers with data[i].data() to
// see which column a source stands for.
struct Columns {
  std::vector<std::vector<B128>> data;
  std::vector<PolyVariant> sources;
  Columns(size_t count, uint64_t rows, uint64_t seed = 1) : data(count) {
    Rng rng(seed);
    for (auto& d : data) {
      for (uint64_t i = 0; i < rows; ++i) d.push_back(rng.b128());
      sources.push_back(PolyVariant::Values(d));
    }
  }
};

// For ASTs that are expected to compile. On an error it records a test failure and returns an
// empty result, so the caller's size checks should be ASSERTs before it indexes anything. Leaving
// out the point gives an eq factor over zero variables, which is enough for tests that look only
// at the structure.
CompiledConstraints compile(const ConstraintAst& ast, std::span<const PolyVariant> sources,
                            B128 alpha = B128(7, 0), std::vector<B128> point = {}) {
  auto r = compile_constraints(ast, sources, {ONE, std::move(point)}, alpha);
  EXPECT_TRUE(r.ok()) << r.error().message();
  return r.ok() ? std::move(r).value() : CompiledConstraints{};
}

// Keeps the order of the terms and of the indices inside each term, so comparing the result also
// checks the order in which the lowering emits them.
std::vector<std::pair<B128, std::vector<uint64_t>>> terms_of(const SumcheckProblem& p) {
  std::vector<std::pair<B128, std::vector<uint64_t>>> out;
  for (const SumcheckTerm& t : p.terms) out.push_back({t.coeff, t.source_indices});
  return out;
}

// A source as comparable fields: tag, borrowed data, combination.
auto describe(const PolyVariant& v) {
  return std::make_tuple(v.tag, v.data, v.count, v.combination_indices, v.coefficients, v.scale,
                         v.point);
}

TEST(LoweringTest, ColumnAndConstantRoots) {
  Columns cols(1, 4);
  AstBuilder b;
  b.root(b.col(0)).root(b.cnst(B128(5, 0)));
  const B128 alpha(0x1234, 9);
  const CompiledConstraints c = compile(b.ast, cols.sources, alpha, {B128(3, 0), B128(4, 0)});
  using T = std::pair<B128, std::vector<uint64_t>>;
  // Root i is weighted by alpha^i and each term ends with the eq source 0. The column root gives 1
  // * source 1 * eq; the constant root has no column and gives 5 * alpha * eq.
  EXPECT_EQ(terms_of(c.problem), (std::vector<T>{{ONE, {1, 0}}, {k(5) * alpha, {0}}}));
  // A group is the half-open range of terms that belong to one root, with the root's power of
  // alpha as its coefficient.
  ASSERT_EQ(c.problem.term_groups.size(), 2u);
  EXPECT_EQ(c.problem.term_groups[0].first, 0u);
  EXPECT_EQ(c.problem.term_groups[0].end, 1u);
  EXPECT_EQ(c.problem.term_groups[0].coeff, ONE);
  EXPECT_EQ(c.problem.term_groups[1].first, 1u);
  EXPECT_EQ(c.problem.term_groups[1].end, 2u);
  EXPECT_EQ(c.problem.term_groups[1].coeff, alpha);
  EXPECT_EQ(c.root_coefficients, (std::vector<B128>{ONE, alpha}));
  // One offset more than there are roots: the terms of root i lie between offsets i and i + 1.
  EXPECT_EQ(c.root_term_offsets, (std::vector<uint64_t>{0, 1, 2}));
  EXPECT_EQ(c.problem.eq_source, std::optional<uint64_t>(0));
  EXPECT_FALSE(c.problem.delayed_rounds.has_value());
  EXPECT_EQ(c.problem.num_vars, 2u);
  ASSERT_EQ(c.problem.sources.size(), 2u);
  EXPECT_EQ(c.problem.sources[0].tag, PolyVariant::TAG_SCALED_EQ);
  EXPECT_EQ(c.problem.sources[0].point, (std::vector<B128>{B128(3, 0), B128(4, 0)}));
  EXPECT_EQ(c.problem.sources[1].data, cols.data[0].data());
  EXPECT_EQ(c.column_sources.at(ColumnRef{0, false}), 1u);
}

TEST(LoweringTest, ProductOfSumsMergesEachFactor) {
  Columns cols(4, 4);
  AstBuilder b;
  b.root(b.mul(b.add(b.col(0), b.col(1)), b.add(b.col(2), b.col(3))));
  const CompiledConstraints c = compile(b.ast, cols.sources);
  const auto& s = c.problem.sources;
  // Eq, four columns and one combination per factor. The columns come first because both factors
  // are lowered before either is merged.
  ASSERT_EQ(s.size(), 7u);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(s[1 + i].data, cols.data[i].data());
  EXPECT_EQ(s[5].combination_indices, (std::vector<uint64_t>{1, 2}));
  EXPECT_EQ(s[5].coefficients, (std::vector<B128>{ONE, ONE}));
  EXPECT_EQ(s[6].combination_indices, (std::vector<uint64_t>{3, 4}));
  using T = std::pair<B128, std::vector<uint64_t>>;
  // Merging leaves one term with two combinations, where multiplying out would give four products.
  EXPECT_EQ(terms_of(c.problem), (std::vector<T>{{ONE, {5, 6, 0}}}));
}

TEST(LoweringTest, SingleLinearTermMovesLast) {
  Columns cols(3, 4);
  AstBuilder b;
  // The left factor has a column term and a constant term. With only one linear term there is
  // nothing to merge, so it is moved behind the constant, and the product with the 5 comes out
  // first. Column 1 is not used and gets no source.
  b.root(b.mul(b.add(b.col(0), b.cnst(B128(5, 0))), b.col(2)));
  const CompiledConstraints c = compile(b.ast, cols.sources);
  using T = std::pair<B128, std::vector<uint64_t>>;
  // Sources: 1 = column 0, 2 = column 2.
  EXPECT_EQ(terms_of(c.problem), (std::vector<T>{{k(5), {2, 0}}, {ONE, {1, 2, 0}}}));
}

TEST(LoweringTest, EmptyFactorAndColumnReuse) {
  Columns cols(2, 4);
  AstBuilder b;
  const uint32_t a = b.col(0);
  // An empty sum has no terms, so the product has none either, but column 0 is still visited and
  // takes source 1.
  b.root(b.mul(b.sum({}), a));
  b.root(b.add(b.col(1), b.add(b.col(1, true), b.col(1))));
  const CompiledConstraints c = compile(b.ast, cols.sources);
  // Root 0 owns the empty range 0 to 0, and root 1 owns terms 0 to 2. Roots without terms keep
  // their group, so groups and roots stay aligned.
  EXPECT_EQ(c.root_term_offsets, (std::vector<uint64_t>{0, 0, 3}));
  ASSERT_EQ(c.problem.term_groups.size(), 2u);
  EXPECT_EQ(c.problem.term_groups[0].first, c.problem.term_groups[0].end);
  // Column 1 plainly and on the next row: two sources; its second plain use shares the first.
  EXPECT_EQ(c.column_sources.size(), 3u);
  EXPECT_EQ(c.column_sources.at(ColumnRef{1, false}), 2u);
  EXPECT_EQ(c.column_sources.at(ColumnRef{1, true}), 3u);
  EXPECT_EQ(c.problem.sources[3].tag, PolyVariant::TAG_VALUES_NEXT_ROW);
  // The third term is the second plain use of column 1 and points back to source 2.
  EXPECT_EQ(c.problem.terms[2].source_indices, (std::vector<uint64_t>{2, 0}));
}

TEST(LoweringTest, SharedLinearSumIsWrappedOnce) {
  Columns cols(2, 4);
  AstBuilder b;
  const uint32_t s = b.sum({b.col(0), b.col(1)});
  // Using the node as a root twice makes it shared, and it is the sharing that sends it through
  // the linear walk.
  b.root(s).root(s);
  const CompiledConstraints c = compile(b.ast, cols.sources);
  const auto& src = c.problem.sources;
  // Eq, two columns, the combination the linear walk makes for the shared node (3) and a one-entry
  // combination around it (4). The second root finds 4 remembered and adds no source.
  ASSERT_EQ(src.size(), 5u);
  EXPECT_EQ(src[3].combination_indices, (std::vector<uint64_t>{1, 2}));
  EXPECT_EQ(src[4].combination_indices, (std::vector<uint64_t>{3}));
  EXPECT_EQ(src[4].coefficients, (std::vector<B128>{ONE}));
  EXPECT_EQ(c.problem.terms[0].source_indices, (std::vector<uint64_t>{4, 0}));
  EXPECT_EQ(c.problem.terms[1].source_indices, (std::vector<uint64_t>{4, 0}));
}

TEST(LoweringTest, ColumnErrors) {
  std::vector<B128> v(4);
  const std::vector<uint64_t> idx = {0, 1, 2, 3};
  // The first three sources have no next-row form; the fourth is plain values, and index 4 is past
  // the end.
  const std::vector<PolyVariant> sources = {
      PolyVariant::LastRowAdjust(2, ONE),
      PolyVariant::Gathered(ColumnType::B128, v.data(), v.size(), idx),
      PolyVariant::ValuesNextRow(v),
      PolyVariant::Values(v),
  };
  const Outcome no_shift{"air", "unsupported shift variant"};
  for (uint64_t col : {0, 1, 2}) {
    AstBuilder b;
    // The valid root in front shows that the error of a later root ends the whole compilation. The
    // column itself is used plainly first, so only the next-row use can be what fails.
    b.root(b.col(3)).root(b.mul(b.col(col), b.col(col, true)));
    EXPECT_EQ(outcome(compile_constraints(b.ast, sources, {ONE, {}}, ONE)), no_shift) << col;
  }
  AstBuilder out;
  out.root(out.col(4));
  EXPECT_EQ(outcome(compile_constraints(out.ast, sources, {ONE, {}}, ONE)),
            (Outcome{"air", "constraint column index outside the table's columns"}));
  // Inside a linear walk the same errors end the compilation.
  AstBuilder lin;
  // Shared by two roots, so the node is tried as a linear sum first. The failed shift must not be
  // mistaken for "not linear", which would only send the node down the ordinary path.
  const uint32_t shared = lin.add(lin.col(3), lin.col(0, true));
  lin.root(shared).root(shared);
  EXPECT_EQ(outcome(compile_constraints(lin.ast, sources, {ONE, {}}, ONE)), no_shift);
}

// These inputs hold no row data from which a height could be read, so the number of variables has
// to come from the point.
TEST(LoweringTest, NumVarsIsTheEqPointLength) {
  // Column 0 pinned to a last-row, first-row or custom indicator, or no columns at all.
  const std::vector<B128> point(3, B128(2, 0));
  for (const PolyVariant& pinned :
       {PolyVariant::LastRowAdjust(3, ONE), PolyVariant::ScaledEq(ONE, std::vector<B128>(3))}) {
    AstBuilder b;
    b.root(b.col(0));
    EXPECT_EQ(compile(b.ast, std::span(&pinned, 1), ONE, point).problem.num_vars, 3u);
  }
  EXPECT_EQ(compile(ConstraintAst{}, {}, ONE, point).problem.num_vars, 3u);
}

// --- Bounds and deep ASTs -------------------------------------------------------------

// 60 doublings of a shared node whose terms are not linear.
ConstraintAst doubling(bool empty_bottom) {
  AstBuilder b;
  // A product is not linear, so the shared sums above it cannot be folded into one combination and
  // are unfolded at each use. With the empty bottom the unfolding yields no terms at all.
  uint32_t n = empty_bottom ? b.mul(b.sum({}), b.col(0)) : b.mul(b.col(0), b.col(1));
  // Each step uses the node before it twice, so 61 nodes above the leaves unfold into 2^60 visits
  // of the bottom product.
  for (int i = 0; i < 60; ++i) n = b.add(n, n);
  b.root(n);
  return b.ast;
}

TEST(LoweringTest, ExponentialUnfoldingIsRefused) {
  Columns cols(2, 4);
  // The empty bottom keeps the term count at zero however far the walk goes, so a limit on terms
  // alone would not stop it; the work of the walk must be bounded as well.
  for (bool empty_bottom : {false, true}) {
    const ConstraintAst ast = doubling(empty_bottom);
    EXPECT_EQ(outcome(compile_constraints(ast, cols.sources, {ONE, {}}, ONE)), TOO_LARGE);
  }
  // A product of two large sums is refused before it is formed.
  AstBuilder b;
  std::vector<uint32_t> l, r;
  // Each side has 3,000 non-linear terms that cannot be merged, so the product would have
  // 9,000,000. The bound has to be tested on the two sizes before any of them are built.
  for (int i = 0; i < 3000; ++i) {
    l.push_back(b.mul(b.col(0), b.col(1)));
    r.push_back(b.mul(b.col(1), b.col(0)));
  }
  b.root(b.mul(b.sum(l), b.sum(r)));
  EXPECT_EQ(outcome(compile_constraints(b.ast, cols.sources, {ONE, {}}, ONE)), TOO_LARGE);
}

TEST(LoweringTest, DeepChainsNeedNoCallStack) {
  // A recursion with one call per level would need a million frames here, so the walk has to keep
  // its own stack.
  constexpr int DEPTH = 1000000;
  Columns cols(2, 4);
  // An unshared chain of Adds under a product: one merged combination.
  AstBuilder chain;
  uint32_t n = chain.col(0);
  for (int i = 0; i < DEPTH; ++i) n = chain.add(n, chain.col(i % 2));
  chain.root(chain.mul(n, chain.col(1)));
  const CompiledConstraints c = compile(chain.ast, cols.sources);
  ASSERT_EQ(c.problem.terms.size(), 1u);
  // One entry per use of a column, DEPTH adds plus the starting column. Repeated columns are not
  // added together, although only two distinct ones occur.
  EXPECT_EQ(c.problem.sources.back().combination_indices.size(), DEPTH + 1u);

  // A shared chain goes through the linear walk.
  AstBuilder shared;
  uint32_t m = shared.col(0);
  for (int i = 0; i < DEPTH / 4; ++i) m = shared.add(m, shared.col(i % 2));
  // Only the top node is used twice; the adds below it have one use each and flow into its
  // combination. That gives eq, two columns, the combination and its one-entry wrapper: five
  // sources.
  shared.root(m).root(m);
  const CompiledConstraints s = compile(shared.ast, cols.sources);
  ASSERT_EQ(s.problem.terms.size(), 2u);
  EXPECT_EQ(s.problem.sources.size(), 5u);

  // Scales nested a million deep.
  AstBuilder scales;
  uint32_t x = scales.col(0);
  for (int i = 0; i < DEPTH / 4; ++i) x = scales.scale(B128(1, 0), x);
  scales.root(x);
  const CompiledConstraints t = compile(scales.ast, cols.sources);
  ASSERT_EQ(t.problem.terms.size(), 1u);
  // Each level multiplies the coefficient by one, so the scales leave a single term and no extra
  // source.
  EXPECT_EQ(t.problem.terms[0].coeff, ONE);
}

// --- Reference and semantic oracle ------------------------------------------------------

// The lowering written as plain recursion, straight from its definition, for small ASTs.
struct RecursiveLowering {
  using Term = std::pair<B128, std::vector<uint64_t>>;
  using Pairs = std::vector<std::pair<uint64_t, B128>>;
  const ConstraintAst& ast;
  std::span<const PolyVariant> virt;
  // Grows only at the end, and terms refer to it by index. The caller pushes the eq source before
  // lowering anything, so that it gets index 0 as in the real compilation.
  std::vector<PolyVariant> sources;
  std::map<std::pair<uint64_t, bool>, uint64_t> column_memo;
  // The source that stands for a shared sum. linearize stores its combination here first, and
  // lower then replaces it with the wrapper, so later uses in either function see the wrapper.
  std::map<uint32_t, uint64_t> node_memo;
  // Counts edges and not distinct parents: x + x counts x twice, and so does naming a node as a
  // root twice. A count above 1 is what makes a sum shared.
  std::vector<uint32_t> uses;

  // Edges of all nodes in the list are counted, including those no root reaches.
  RecursiveLowering(const ConstraintAst& a, std::span<const PolyVariant> v) : ast(a), virt(v) {
    uses.assign(a.nodes.size(), 0);
    for (uint32_t r : a.roots) ++uses[r];
    for (const AstNode& n : a.nodes) {
      if (auto* x = n.as<AstNode::Add>()) ++uses[x->left], ++uses[x->right];
      if (auto* x = n.as<AstNode::Mul>()) ++uses[x->left], ++uses[x->right];
      if (auto* x = n.as<AstNode::Scale>()) ++uses[x->child];
      if (auto* x = n.as<AstNode::Sum>())
        for (uint32_t ch : x->children) ++uses[ch];
    }
  }
  uint64_t push(PolyVariant v) {
    sources.push_back(std::move(v));
    return sources.size() - 1;
  }
  uint64_t combination(const Pairs& p) {
    std::vector<uint64_t> idx;
    std::vector<B128> coeffs;
    for (auto& [s, c] : p) idx.push_back(s), coeffs.push_back(c);
    return push(PolyVariant::LinearCombination(idx, coeffs));
  }
  // The plain and the next-row form of a column are separate sources, each numbered at its first
  // use. There is no error path: the random ASTs are given only columns that have both forms.
  uint64_t column(uint64_t c, bool next) {
    auto it = column_memo.find({c, next});
    if (it != column_memo.end()) return it->second;
    return column_memo[{c, next}] = push(next ? virt[c].next_row_form() : virt[c]);
  }
  // Tries to write a node as a sum of source times coefficient, and returns nullopt if a constant
  // or a product is in the way. Columns visited before it gives up keep their source numbers, so
  // even a failed attempt affects the numbering that follows.
  std::optional<Pairs> linearize(uint32_t i) {
    const AstNode& n = ast.nodes[i];
    if (auto* c = n.as<AstNode::Column>()) return Pairs{{column(c->col_index, c->next_row), ONE}};
    if (auto* s = n.as<AstNode::Scale>()) {
      auto p = linearize(s->child);
      // The scale is spread over the entries and makes no source of its own, so a shared sum below
      // it is still the same source for other users.
      if (p)
        for (auto& e : *p) e.second *= to_internal(s->scalar);
      return p;
    }
    std::vector<uint32_t> ch;
    if (auto* a = n.as<AstNode::Add>())
      ch = {a->left, a->right};
    else if (auto* s = n.as<AstNode::Sum>())
      ch = s->children;
    else
      return std::nullopt;
    if (uses[i] > 1 && node_memo.count(i)) return Pairs{{node_memo[i], ONE}};
    Pairs all;
    bool ok = true;
    for (uint32_t c : ch) {
      auto p = linearize(c);
      if (!p) {
        ok = false;
        // A Sum stops at its first non-linear child, but an Add still visits its right one. For a
        // shared node over a product and column 2, the Add numbers column 2 during the failed
        // attempt, before the product's columns; the Sum leaves it until after them. The source
        // lists match only if this difference is kept.
        if (n.as<AstNode::Sum>()) break;
        continue;
      }
      all.insert(all.end(), p->begin(), p->end());
    }
    if (!ok) return std::nullopt;
    // A shared sum becomes one source with coefficient 1 for its users, while a sum with one use
    // hands its entries to its parent and leaves no trace in the source list.
    if (uses[i] > 1) {
      const uint64_t s = combination(all);
      node_memo[i] = s;
      return Pairs{{s, ONE}};
    }
    return all;
  }
  // Prepares one factor of a product. Terms with exactly one source are linear: two or more of
  // them become a single combination placed first, and a lone one goes to the end. For 5 + c0 + c1
  // this gives the combination of c0 and c1, then the constant 5, so multiplying by another factor
  // makes two terms where there would be three.
  std::vector<Term> split(std::vector<Term> t) {
    if (t.size() <= 1) return t;
    std::vector<Term> lin, rest;
    for (auto& x : t) (x.second.size() == 1 ? lin : rest).push_back(x);
    if (lin.size() >= 2) {
      Pairs p;
      for (auto& x : lin) p.push_back({x.second[0], x.first});
      std::vector<Term> out = {{ONE, {combination(p)}}};
      out.insert(out.end(), rest.begin(), rest.end());
      return out;
    }
    if (lin.size() == 1) rest.push_back(lin[0]);
    return rest;
  }
  // Returns the terms of a node as coefficient and source indices, without the eq source and the
  // power of alpha; the caller adds those for each root.
  std::vector<Term> lower(uint32_t i) {
    const AstNode& n = ast.nodes[i];
    if (auto* c = n.as<AstNode::Column>()) return {{ONE, {column(c->col_index, c->next_row)}}};
    if (auto* c = n.as<AstNode::Const>()) return {{to_internal(c->value), {}}};
    if (auto* s = n.as<AstNode::Scale>()) {
      auto t = lower(s->child);
      for (auto& x : t) x.first *= to_internal(s->scalar);
      return t;
    }
    if (auto* m = n.as<AstNode::Mul>()) {
      // Both sides are lowered before either is split, so new columns on the right are numbered
      // before the combinations made for the left.
      auto l = lower(m->left);
      auto r = lower(m->right);
      l = split(l);
      r = split(r);
      std::vector<Term> out;
      for (auto& a : l)
        for (auto& b : r) {
          // Left sources stay in front of right ones, which fixes the order of indices inside a
          // term.
          Term t{a.first * b.first, a.second};
          t.second.insert(t.second.end(), b.second.begin(), b.second.end());
          out.push_back(t);
        }
      return out;
    }
    // A shared sum that is linear is built once and reused. If the attempt fails, nothing is
    // remembered for this node and it is expanded again at each use, which is how term counts can
    // grow exponentially.
    if (uses[i] > 1) {
      if (node_memo.count(i)) return {{ONE, {node_memo[i]}}};
      if (auto p = linearize(i)) {
        const uint64_t s = combination(*p);
        node_memo[i] = s;
        return {{ONE, {s}}};
      }
    }
    std::vector<uint32_t> ch;
    if (auto* a = n.as<AstNode::Add>())
      ch = {a->left, a->right};
    else
      ch = n.as<AstNode::Sum>()->children;
    std::vector<Term> out;
    for (uint32_t c : ch) {
      auto t = lower(c);
      out.insert(out.end(), t.begin(), t.end());
    }
    return out;
  }
};

B128 eval_node(const ConstraintAst& ast, uint32_t i, const Columns& cols, uint64_t row) {
  const AstNode& n = ast.nodes[i];
  const uint64_t rows = cols.data[0].size();
  // The next row is cyclic: with 8 rows, row 7 reads row 0.
  if (auto* c = n.as<AstNode::Column>())
    return cols.data[c->col_index][(row + (c->next_row ? 1 : 0)) % rows];
  // Constants and scalars are stored in the AST in canonical form and converted here, while column
  // data is used as it stands.
  if (auto* c = n.as<AstNode::Const>()) return to_internal(c->value);
  if (auto* a = n.as<AstNode::Add>())
    return eval_node(ast, a->left, cols, row) + eval_node(ast, a->right, cols, row);
  if (auto* m = n.as<AstNode::Mul>())
    return eval_node(ast, m->left, cols, row) * eval_node(ast, m->right, cols, row);
  if (auto* s = n.as<AstNode::Scale>())
    return to_internal(s->scalar) * eval_node(ast, s->child, cols, row);
  B128 sum;
  for (uint32_t c : n.as<AstNode::Sum>()->children) sum += eval_node(ast, c, cols, row);
  return sum;
}

ConstraintAst random_ast(Rng& rng, uint64_t columns) {
  return test::random_ast(rng, columns, 12, 0, 3);
}

// The eq weight of one row, with bit i of the row paired with r[i]. Row 5 (binary 101) gives r[0]
// * (r[1] + 1) * r[2]; adding ONE plays the part of 1 - r[i].
B128 eq_at(std::span<const B128> r, uint64_t row) {
  B128 e = ONE;
  for (size_t i = 0; i < r.size(); ++i) e *= ((row >> i) & 1) ? r[i] : r[i] + ONE;
  return e;
}

// Two independent checks per AST. The first compares terms, offsets and sources with the recursive
// reference, and the second compares values with the AST, so a mistake shared by both lowerings
// would still show up.
TEST(LoweringTest, MatchesRecursiveLoweringAndEvaluatesTheBatchedConstraint) {
  Rng rng(5);
  constexpr uint64_t N = 3, ROWS = 1 << N;
  int checked = 0;
  for (int trial = 0; trial < 1500; ++trial) {
    const Columns cols(3, ROWS, rng());
    const ConstraintAst ast = random_ast(rng, 3);
    // ASTs of higher degree are skipped, and the count at the end makes sure that enough trials
    // remain to mean something.
    if (max_degree(ast) > 6) continue;
    const std::vector<B128> point = {rng.b128(), rng.b128(), rng.b128()};
    const B128 alpha(rng(), rng());
    const CompiledConstraints c = compile(ast, cols.sources, alpha, point);
    const SumcheckProblem& p = c.problem;

    RecursiveLowering ref(ast, cols.sources);
    // Has to come first: the eq index appended to each term below is the literal 0.
    ref.push(PolyVariant::ScaledEq(ONE, point));
    std::vector<RecursiveLowering::Term> want;
    std::vector<uint64_t> offsets;
    B128 power = ONE;
    for (uint32_t r : ast.roots) {
      offsets.push_back(want.size());
      for (auto t : ref.lower(r)) {
        // Eq is added after the whole root is lowered, so it ends each term and takes no part in
        // merging linear terms.
        t.second.push_back(0);
        want.push_back({t.first * power, t.second});
      }
      power *= alpha;
    }
    offsets.push_back(want.size());
    ASSERT_EQ(terms_of(p), want) << "trial " << trial;
    ASSERT_EQ(c.root_term_offsets, offsets);
    ASSERT_EQ(p.sources.size(), ref.sources.size());
    for (size_t i = 0; i < p.sources.size(); ++i)
      ASSERT_EQ(describe(p.sources[i]), describe(ref.sources[i])) << "trial " << trial;
    EXPECT_EQ(c.column_sources.size(), ref.column_memo.size());

    // On each row the sum of the terms must equal the sum over the roots of alpha^i * root(row) *
    // eq(row). Checking rows one at a time is stricter than checking the total, where errors could
    // cancel.
    for (uint64_t row = 0; row < ROWS; ++row) {
      B128 lhs, rhs, a = ONE;
      for (const SumcheckTerm& t : p.terms) {
        B128 prod = t.coeff;
        for (uint64_t s : t.source_indices) prod *= source_value_at(p.sources, s, row);
        lhs += prod;
      }
      for (uint32_t r : ast.roots) {
        rhs += a * eval_node(ast, r, cols, row) * eq_at(point, row);
        a *= alpha;
      }
      ASSERT_EQ(lhs, rhs) << "trial " << trial << " row " << row;
    }
    ++checked;
  }
  EXPECT_GT(checked, 1000);
}

// --- Runs of roots lowered apart -------------------------------------------------------

// Many roots over a few hundred nodes that share a lot: shared sums reached both as factors
// and inside other sums, next-row columns, scales, products kept small (at most 32 terms).
ConstraintAst shared_roots_ast(Rng& rng, uint64_t columns, uint64_t nodes, uint64_t roots) {
  AstBuilder b;
  // Upper bounds on each node's term count and on the nodes a walk of it visits.
  std::vector<uint64_t> terms, visits;
  auto pick = [&] {
    // Recent nodes half the time: deeper expressions.
    const uint64_t n = b.ast.nodes.size();
    // The min keeps the index in range while there are fewer than eight nodes.
    return static_cast<uint32_t>(rng() % 2 ? rng() % n : n - 1 - rng() % std::min<uint64_t>(n, 8));
  };
  // The node id is ignored: nodes and bounds are appended together, so terms[i] and visits[i]
  // belong to node i. An empty sum is counted as one term, which keeps these figures upper bounds.
  auto push = [&](uint32_t, uint64_t t, uint64_t v) {
    terms.push_back(std::max<uint64_t>(t, 1));
    visits.push_back(v);
  };
  for (uint64_t i = 0; i < columns; ++i) push(b.col(i, rng() % 4 == 0), 1, 1);
  while (b.ast.nodes.size() < nodes) {
    const uint32_t x = pick(), y = pick();
    const uint64_t v = 1 + visits[x] + visits[y];
    // Too large to walk cheaply, so a column is added in its place and the loop still moves
    // towards the wanted node count.
    if (v > 4000) {
      push(b.col(rng() % columns, rng() % 3 == 0), 1, 1);
      continue;
    }
    switch (rng() % 6) {
      case 0:
        push(b.col(rng() % columns, rng() % 3 == 0), 1, 1);
        break;
      case 1:
        // A product that would pass 32 terms falls through and becomes a sum of the same two
        // nodes, whose counts add instead of multiplying.
        if (terms[x] * terms[y] <= 32) {
          push(b.mul(x, y), terms[x] * terms[y], v);
          break;
        }
        [[fallthrough]];
      case 2:
        push(b.add(x, y), terms[x] + terms[y], v);
        break;
      case 3:
        if (rng() % 4)
          push(b.scale(rng.b128(), x), terms[x], 1 + visits[x]);
        else
          push(b.cnst(rng.b128()), 1, 1);
        break;
      default: {
        // Zero to four children, repeats allowed, so empty sums and doubled children occur as
        // well.
        std::vector<uint32_t> ch(rng() % 5);
        uint64_t t = 0, w = 1;
        for (auto& c : ch) c = pick(), t += terms[c], w += visits[c];
        if (w > 4000) ch.clear(), t = 0, w = 1;
        push(b.sum(ch), t, w);
      }
    }
  }
  for (uint64_t i = 0; i < roots; ++i) {
    // Sums have no term limit of their own, so roots above 64 terms are drawn again. The loop ends
    // because the columns at the front count as one term each. The same node may be drawn for
    // several roots, which makes it shared.
    uint32_t r = static_cast<uint32_t>(rng() % nodes);
    while (terms[r] > 64) r = static_cast<uint32_t>(rng() % nodes);
    b.root(r);
  }
  return b.ast;
}

// A source's value at a row as combinations were read before: every part read again at every
// use, so a combination shared k levels down is read 2^k times.
B128 naive_value(std::span<const PolyVariant> sources, uint64_t f, uint64_t row) {
  const PolyVariant& v = sources[f];
  // Sources other than combinations hold or compute their value directly and end the recursion.
  if (v.tag != PolyVariant::TAG_LINEAR_COMBINATION) return v.value_at(row);
  B128 acc;
  for (size_t i = 0; i < v.combination_indices.size(); ++i)
    acc += v.coefficients[i] * naive_value(sources, v.combination_indices[i], row);
  return acc;
}

// Lowered shared subtrees are combinations of combinations, each shared many times: read once
// per combination (source lists, the sumcheck's entries and row pairs), every source still has
// the value of the naive recursion.
TEST(LoweringTest, SharedCombinationsReadAsTheNaiveRecursion) {
  Rng rng(21);
  constexpr uint64_t N = 3, ROWS = 1 << N;
  uint64_t nested = 0;
  for (int trial = 0; trial < 40; ++trial) {
    SCOPED_TRACE(trial);
    const Columns cols(4, ROWS, rng());
    const ConstraintAst ast = shared_roots_ast(rng, 4, 60 + rng.below(100), 1 + rng.below(4));
    const std::vector<B128> point = rng.b128s(N);
    const CompiledConstraints c = compile(ast, cols.sources, B128(5, 0), point);
    const SumcheckProblem& p = c.problem;
    const SumcheckState st(p);
    for (uint64_t f = 0; f < p.sources.size(); ++f) {
      const PolyVariant& v = p.sources[f];
      if (v.tag == PolyVariant::TAG_LINEAR_COMBINATION)
        for (uint64_t g : v.combination_indices)
          nested += p.sources[g].tag == PolyVariant::TAG_LINEAR_COMBINATION;
      // Rows are taken in pairs because read_pair returns the values at an even row and the one
      // after it; the other two readers are checked on one row of the pair each.
      for (uint64_t row = 0; row < ROWS; row += 2) {
        const B128 v0 = naive_value(p.sources, f, row), v1 = naive_value(p.sources, f, row + 1);
        ASSERT_EQ(source_value_at(p.sources, f, row), v0) << "source " << f << " row " << row;
        ASSERT_EQ(source_entry(st.sources(), st.pending_tensor(), f, row + 1), v1)
            << "source " << f << " row " << row + 1;
        const auto [a, b] = read_pair(st.sources(), st.pending_tensor(), f, row);
        ASSERT_EQ(a, v0) << "source " << f << " row " << row;
        ASSERT_EQ(b, v1) << "source " << f << " row " << row + 1;
      }
    }
  }
  EXPECT_GT(nested, 100u);  // the trials did nest combinations
}

// Everything a compilation gives, comparably.
void expect_same_compilation(const CompiledConstraints& a, const CompiledConstraints& b,
                             const std::string& what) {
  EXPECT_EQ(terms_of(a.problem), terms_of(b.problem)) << what;
  // Equal sizes are needed before both lists are indexed together. Because terms hold source
  // numbers, the sources must agree in order and not merely as a set.
  ASSERT_EQ(a.problem.sources.size(), b.problem.sources.size()) << what;
  for (size_t i = 0; i < a.problem.sources.size(); ++i)
    ASSERT_EQ(describe(a.problem.sources[i]), describe(b.problem.sources[i])) << what << " " << i;
  ASSERT_EQ(a.problem.term_groups.size(), b.problem.term_groups.size()) << what;
  for (size_t i = 0; i < a.problem.term_groups.size(); ++i) {
    EXPECT_EQ(a.problem.term_groups[i].first, b.problem.term_groups[i].first) << what;
    EXPECT_EQ(a.problem.term_groups[i].end, b.problem.term_groups[i].end) << what;
    EXPECT_EQ(a.problem.term_groups[i].coeff, b.problem.term_groups[i].coeff) << what;
  }
  EXPECT_EQ(a.root_coefficients, b.root_coefficients) << what;
  EXPECT_EQ(a.root_term_offsets, b.root_term_offsets) << what;
  EXPECT_EQ(a.column_sources, b.column_sources) << what;
  EXPECT_EQ(a.problem.num_vars, b.problem.num_vars) << what;
  EXPECT_EQ(a.problem.eq_source, b.problem.eq_source) << what;
}

TEST(LoweringRunsTest, RunsGiveTheOneWalkCompilation) {
  Rng rng(11);
  const Columns cols(6, 4);
  const std::vector<B128> point = {B128(3, 1), B128(5, 2)};
  for (int trial = 0; trial < 60; ++trial) {
    const uint64_t roots = 2 + rng() % 40;
    const ConstraintAst ast = shared_roots_ast(rng, 6, 20 + rng() % 200, roots);
    const B128 alpha(rng(), rng());
    const CompiledConstraints one = compile(ast, cols.sources, alpha, point);
    // The one walk itself against the plain recursion.
    RecursiveLowering ref(ast, cols.sources);
    // The reference is run only for its source list here, and only the list's length is compared;
    // its terms are dropped.
    ref.push(PolyVariant::ScaledEq(ONE, point));
    for (uint32_t r : ast.roots) ref.lower(r);
    ASSERT_EQ(one.problem.sources.size(), ref.sources.size()) << trial;
    // From two runs up to one per root, and then more runs than there are roots, where some have
    // nothing to do.
    for (uint64_t runs : {uint64_t{2}, uint64_t{3}, uint64_t{7}, roots, roots + 5}) {
      for (size_t threads : {1, 4}) {
        // A placeholder, because the result is assigned inside the callback. If the callback did
        // not run, the check below would fail with this message.
        Result<CompiledConstraints> split = ProverError::protocol("test", "not run");
        with_pool_threads(threads, [&] {
          split = compile_constraints_in_runs(ast, cols.sources, {ONE, point}, alpha, runs);
        });
        ASSERT_TRUE(split.ok()) << split.error().message();
        expect_same_compilation(one, split.value(),
                                "trial " + std::to_string(trial) + " runs " + std::to_string(runs) +
                                    " threads " + std::to_string(threads));
      }
    }
  }
}

TEST(LoweringRunsTest, PoolSizesGiveOneCompilation) {
  // Enough roots (4,096 or more) for the pooled compilation to split them.
  Rng rng(12);
  const Columns cols(8, 4);
  const std::vector<B128> point = {B128(9, 0), B128(1, 7), B128(2, 2)};
  for (int trial = 0; trial < 4; ++trial) {
    // At least 4,096 roots are drawn from 3,000 nodes, so some roots must be the same node, and
    // sums are shared between roots that lie far apart.
    const ConstraintAst ast = shared_roots_ast(rng, 8, 3000, 4096 + rng() % 2000);
    const B128 alpha(rng(), rng());
    std::optional<CompiledConstraints> serial;
    for (size_t threads : {1, 2, 5, 16}) {
      Result<CompiledConstraints> r = ProverError::protocol("test", "not run");
      with_pool_threads(threads, [&] {
        r = compile_constraints(ast, cols.sources, {ONE, point}, alpha);
      });
      ASSERT_TRUE(r.ok()) << r.error().message();
      // The first thread count is 1, so the result the others are compared with comes from a
      // single thread.
      if (!serial) {
        serial = std::move(r).value();
        continue;
      }
      expect_same_compilation(
          *serial, r.value(),
          "trial " + std::to_string(trial) + " threads " + std::to_string(threads));
    }
  }
}

TEST(LoweringRunsTest, ErrorsAreTheOneWalksErrors) {
  std::vector<B128> v(4);
  const std::vector<PolyVariant> sources = {PolyVariant::Values(v), PolyVariant::Values(v),
                                            PolyVariant::LastRowAdjust(2, ONE)};
  const Outcome no_shift{"air", "unsupported shift variant"};
  const Outcome outside{"air", "constraint column index outside the table's columns"};
  // roots: fine ones, then the failing roots at the given positions (in that order).
  struct Case {
    std::vector<int> bad;  // 0: column outside, 1: no next-row form, 2: exponential unfolding
    Outcome want;
  };
  // The lists with two entries put two failing roots side by side. The error of the first one is
  // expected, as a single walk in root order would stop there.
  const std::vector<Case> cases = {
      {{0}, outside}, {{1}, no_shift}, {{2}, TOO_LARGE}, {{1, 0}, no_shift}, {{2, 0}, TOO_LARGE},
  };
  for (size_t ci = 0; ci < cases.size(); ++ci) {
    // The failing roots go in front of the first, a middle and the last valid root, so that they
    // fall into different runs.
    for (uint64_t where : {0, 5, 11}) {
      AstBuilder b;
      // Used by all the valid roots, so a shared source is needed on both sides of a split.
      const uint32_t s = b.add(b.col(0), b.col(1, true));
      std::vector<uint32_t> fine;
      for (int i = 0; i < 12; ++i) fine.push_back(b.mul(s, b.col(i % 2)));
      for (uint64_t i = 0; i < 12; ++i) {
        if (i == where) {
          for (int kind : cases[ci].bad) {
            if (kind == 0) b.root(b.add(s, b.col(3)));
            if (kind == 1) b.root(b.mul(s, b.col(2, true)));
            if (kind == 2) {
              // A product of two sums of 3,000 products each, refused before it is formed.
              std::vector<uint32_t> l(3000, b.mul(b.col(0), b.col(1)));
              // Both factors are the same shared sum. Its children are products, so it cannot
              // become one combination, and the result would have 9,000,000 terms.
              b.root(b.mul(b.sum(l), b.sum(l)));
            }
          }
        }
        b.root(fine[i]);
      }
      // One run is the plain walk itself, and 30 is more than the 13 or 14 roots. When two
      // failures end up in different runs, the one with the earlier root must be reported,
      // whichever run finishes first.
      for (uint64_t runs : {1, 2, 4, 30}) {
        for (size_t threads : {1, 3}) {
          Result<CompiledConstraints> r = ProverError::protocol("test", "not run");
          with_pool_threads(threads, [&] {
            r = compile_constraints_in_runs(b.ast, sources, {ONE, {}}, ONE, runs);
          });
          EXPECT_EQ(outcome(r), cases[ci].want)
              << "case " << ci << " at " << where << " runs " << runs << " threads " << threads;
        }
      }
    }
  }
}

}  // namespace
}  // namespace zintra
