/*
 * Checks the matrix rows that StatementRows builds against a slow, separate evaluation of the same
 * rows. Fixture describes the statement, Values gives each matrix cell a random value, and
 * expected_rows computes every affine row on those cells. Most comparisons build one affine row at
 * a time with a unit weight, so expected_rows must list its rows in the order in which
 * build_outer_rows reads its weights. Other tests cover bus id grouping, error results, aborts and
 * rows evaluated on true values. Field addition is its own inverse here, so two equal terms cancel
 * and a row that sums to zero states an equality.
 */
#include "reduction/statement_rows.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "field/basis.h"
#include "field/canonical.h"
#include "support/expect_abort.h"
#include "support/field_reference.h"
#include "support/random.h"
#include "testkit/outer_row_oracle.h"

namespace zintra {
namespace {

using test_support::Rng;
using ref::mul_ref;

// Operands are indices into the tree's node list. Both trees below list operands before the nodes
// that use them, which lets the last test evaluate a tree in one forward pass.
AstNode col(uint64_t c, bool next = false) { return {AstNode::Column{c, next}}; }
AstNode cst(uint64_t v) { return {AstNode::Const{B128(v, 0)}}; }
AstNode add(uint32_t l, uint32_t r) { return {AstNode::Add{l, r}}; }
AstNode mul(uint32_t l, uint32_t r) { return {AstNode::Mul{l, r}}; }
AstNode scale(uint32_t c, B128 s) { return {AstNode::Scale{s, c}}; }
AstNode sum(std::vector<uint32_t> c) { return {AstNode::Sum{std::move(c)}}; }

// Takes n steps of the reference product from one. With n = 0 the result is one, which gives the
// first root and the first bus source their weight.
B128 pow_ref(B128 x, uint64_t n) {
  B128 p = B128::one();
  for (uint64_t i = 0; i < n; ++i) p = mul_ref(p, x);
  return p;
}

// Values::at reads this shape as eight entries per row, 6 rows of pads and 17 rows for each of a,
// b and c. That makes 48 pads and 136 product wires. The fixture uses wires 0 to 131.
const OuterMatrixShape kShape{8, 6, 17, 0};

// Two tables and an evaluation block with a ring gadget. Table 0: nested, shared and
// unreachable Mul nodes, a Const, a Scale, a Sum and a next-row read; two bus endpoints (one
// with both selectors and a public source), two boundaries, one blind pair, one fixed column.
// Table 1: one Mul of a column and its next row, nothing else.
struct Fixture {
  // The blocks keep pointers to these two trees, so a copied fixture would still refer to the
  // trees of its source. Build it in place and keep it alive while its statement is in use.
  ConstraintAst ast0, ast1;
  OuterStatement st;
  uint64_t aux_count = 0;

  explicit Fixture(Rng& rng) {
    // Node 4 is used by nodes 5 and 9 yet gets one product wire. Node 7 contains it through the
    // Scale, and node 8 is reached from no root, so it gets none. In arena order node 4 is wire 0
    // and node 7 is wire 1, which leaves wires 2 and 3 for the bus endpoints.
    ast0.nodes = {col(0),      col(1), col(2, true), cst(5),           mul(0, 1), add(4, 3),
                  scale(5, rng.b128()), mul(6, 2), mul(0, 3), sum({7, 4, 1}), col(3)};
    ast0.roots = {9, 10};
    ast1.nodes = {col(0), col(0, true), mul(0, 1)};
    ast1.roots = {2};

    OuterBlock b0;
    b0.eq_factor = rng.b128();
    b0.alpha = rng.b128();
    b0.bus_gamma = rng.b128();
    b0.bus_beta = rng.b128();
    // Boundary columns, claim pairs, selectors and claimed bus sources count from claim_pad_base:
    // with base 3, column 1 is pad 4 and the pair (4, 11) is pads 7 and 14. Round terms, h
    // evaluations, fixed columns and LogUp claims name absolute pads.
    b0.boundary = {{1, rng.b128()}, {3, rng.b128()}};
    b0.zk_claim_pairs = {{4, 11}};
    BusSpecEntry e0{rng.b128(), true, 0, true, 2,
                    {{BusSourceTerm::kClaimedColumn, 1}, {BusSourceTerm::kPublic, 0},
                     {BusSourceTerm::kClaimedColumn, 3}},
                    20, 2};
    BusSpecEntry e1{B128::one(), false, 0, false, 0,
                    {{BusSourceTerm::kPublic, 0}, {BusSourceTerm::kClaimedColumn, 2}}, 21, 3};
    b0.bus_specs = {e0, e1};
    // Pad 22 occurs twice, so its coefficients must add up instead of one replacing the other. Pad
    // 25 must stay unique, because the last test solves for it.
    b0.round_terms = {{WireKey::pad(22), rng.b128()}, {WireKey::pad(23), rng.b128()},
                      {WireKey::pad(22), rng.b128()}, {WireKey::pad(25), rng.b128()}};
    b0.claim_pad_base = 3;
    b0.ast = &ast0;
    b0.site = {2, 4, 3, 2, 2, 1, false};
    // Claims 0 to 6 belong to the current row and 7 to 13 to the next, so the next-row read of
    // column 2 is claim 9, which is pad 12.
    b0.claim_count = 14;  // Q = 4 + 2 + 1
    b0.fixed = {{5}};
    b0.logup_claims = {{"ab", 26}, {"a", 27}, {"b", 28}, {"a", 29}};

    OuterBlock b1;
    b1.eq_factor = rng.b128();
    b1.alpha = rng.b128();
    b1.bus_gamma = rng.b128();
    b1.bus_beta = rng.b128();
    b1.round_terms = {{WireKey::pad(34), rng.b128()}, {WireKey::pad(35), rng.b128()}};
    b1.claim_pad_base = 30;
    b1.ast = &ast1;
    b1.site = {1, 1, 2, 0, 1, 0, false};
    b1.claim_count = 2;
    // As an unsigned byte 0x80 sorts after the letters; compared as a signed char it would come
    // before them. The empty id must sort first.
    b1.logup_claims = {{"\x80", 32}, {"", 33}};

    st.blocks = {b0, b1};
    RingGadget ring{{{40, rng.b128()}, {41, rng.b128()}}, rng.b128s(128), 5};
    st.eval.ring = ring;
    st.eval.round_terms = {{WireKey::pad(36), rng.b128()}, {WireKey::pad(39), rng.b128()},
                           {WireKey::product(5, WireKey::kC), B128::one()}};
    // Table 0 has two Mul nodes and two bus endpoints, table 1 has one Mul node, and the squaring
    // chain takes 127 wires from index 5, right after the tables' wires.
    aux_count = 4 + 1 + 127;
  }
};

// Values for every cell of the matrix: pad entries, then a, b and c of each product wire.
struct Values {
  std::vector<B128> pad, a, b, c;
  explicit Values(Rng& rng)
      : pad(rng.b128s(48)), a(rng.b128s(136)), b(rng.b128s(136)), c(rng.b128s(136)) {}
  // Rows 0 to 5 are pads, 6 to 22 a, 23 to 39 b and 40 to 56 c. Row 25, column 3 gives r = 19 and
  // w = 2 * 8 + 3 = 19, hence b[19].
  B128 at(uint64_t row, uint64_t column) const {
    if (row < 6) return pad[row * 8 + column];
    const uint64_t r = row - 6, w = (r % 17) * 8 + column;
    return r < 17 ? a[w] : r < 34 ? b[w] : c[w];
  }
  // Matrix rows absent from row_ids count as zero, so a sparse result needs no expansion.
  B128 dot(const WeightedRows& rows) const {
    B128 acc = B128::zero();
    for (size_t i = 0; i < rows.rows.size(); ++i)
      for (uint64_t j = 0; j < 8; ++j) acc += mul_ref(rows.rows[i][j], at(rows.row_ids[i], j));
    return acc;
  }
};

// Each affine row's value on `v`, straight from the rows' definitions, with the Mul nodes
// found by a recursive search from the roots and numbered in arena order.
std::vector<B128> expected_rows(const Fixture& f, const Values& v) {
  // The order of the appended rows is part of the check. Each table gives its Mul rows, the
  // zerocheck row, two rows per bus endpoint, the fixed columns and the h claims. The evaluation
  // row, the ring rows and the balance rows follow once.
  std::vector<B128> out;
  uint64_t wire_base = 0;
  for (const OuterBlock& blk : f.st.blocks) {
    const ConstraintAst& ast = *blk.ast;
    const uint64_t q = blk.claim_count / 2;
    auto pad = [&](uint64_t col) { return v.pad[blk.claim_pad_base + col]; };
    // The set drops repeated visits to a shared node and keeps the indices ascending, so the order
    // below is arena order without a sort.
    std::set<uint32_t> muls;
    std::function<void(uint32_t)> reach = [&](uint32_t i) {
      const AstNode& n = ast.nodes[i];
      if (auto* m = n.as<AstNode::Mul>()) {
        muls.insert(i);
        reach(m->left), reach(m->right);
      } else if (auto* a = n.as<AstNode::Add>()) {
        reach(a->left), reach(a->right);
      } else if (auto* s = n.as<AstNode::Scale>()) {
        reach(s->child);
      } else if (auto* s = n.as<AstNode::Sum>()) {
        for (uint32_t c : s->children) reach(c);
      }
    };
    for (uint32_t r : ast.roots) reach(r);
    std::vector<uint32_t> order(muls.begin(), muls.end());
    auto number = [&](uint32_t i) {
      return wire_base + (std::find(order.begin(), order.end(), i) - order.begin());
    };
    // The wire part of a node: columns as claims, Mul nodes as their c wires, constants 0.
    std::function<B128(uint32_t)> lin = [&](uint32_t i) -> B128 {
      const AstNode& n = ast.nodes[i];
      if (auto* c = n.as<AstNode::Column>()) return pad(c->col_index + (c->next_row ? q : 0));
      // A constant is public, so it belongs to the value the row must equal and not to the wires.
      // The last test meets it again on that side.
      if (n.as<AstNode::Const>()) return B128::zero();
      if (auto* a = n.as<AstNode::Add>()) return lin(a->left) + lin(a->right);
      if (auto* s = n.as<AstNode::Scale>()) return mul_ref(to_internal(s->scalar), lin(s->child));
      if (auto* s = n.as<AstNode::Sum>()) {
        B128 acc = B128::zero();
        for (uint32_t c : s->children) acc += lin(c);
        return acc;
      }
      return v.c[number(i)];
    };
    // These two rows tie the a and b wires to the node's operands. The relation c = a * b is not
    // affine and so has no row here.
    for (uint32_t i : order) {
      const auto* m = ast.nodes[i].as<AstNode::Mul>();
      out.push_back(v.a[number(i)] + lin(m->left));
      out.push_back(v.b[number(i)] + lin(m->right));
    }
    const uint64_t nr = ast.roots.size(), nb = blk.boundary.size(), np = blk.zk_claim_pairs.size();
    // One exponent of alpha runs on through roots, boundaries, blind pairs and bus endpoints. In
    // table 0 they take powers 0 and 1, 2 and 3, 4, then 5 and 6. Roots and bus keys also carry
    // eq_factor; boundaries and pairs do not.
    B128 z = B128::zero();
    for (uint64_t i = 0; i < nr; ++i)
      z += mul_ref(mul_ref(blk.eq_factor, pow_ref(blk.alpha, i)), lin(ast.roots[i]));
    for (const OuterTerm& t : blk.round_terms) z += mul_ref(t.coefficient, v.pad[t.key.index()]);
    for (uint64_t i = 0; i < nb; ++i)
      z += mul_ref(mul_ref(pow_ref(blk.alpha, nr + i), blk.boundary[i].weight),
                   pad(blk.boundary[i].column));
    for (uint64_t i = 0; i < np; ++i)
      z += mul_ref(pow_ref(blk.alpha, nr + nb + i),
                   pad(blk.zk_claim_pairs[i].first) + pad(blk.zk_claim_pairs[i].second));
    for (uint64_t e = 0; e < blk.bus_specs.size(); ++e) {
      const BusSpecEntry& s = blk.bus_specs[e];
      const B128 h = v.pad[s.h_eval_pad];
      B128 key = mul_ref(blk.bus_gamma, h) + v.c[wire_base + s.product_wire];
      if (s.has_selector) key += pad(s.selector);
      if (s.has_recv_selector) key += pad(s.recv_selector);
      z += mul_ref(pow_ref(blk.alpha, nr + nb + np + e),
                   mul_ref(s.lookup_factor, h) + mul_ref(blk.eq_factor, key));
    }
    out.push_back(z);
    // The a wire carries the h evaluation and the b wire the bus key. The power of beta is the
    // position among all sources, so a public source adds nothing but still uses up a power:
    // endpoint 0 weights columns 1 and 3 by beta^0 and beta^2.
    for (const BusSpecEntry& s : blk.bus_specs) {
      out.push_back(v.a[wire_base + s.product_wire] + v.pad[s.h_eval_pad]);
      B128 bj = v.b[wire_base + s.product_wire];
      for (size_t t = 0; t < s.sources.size(); ++t)
        if (s.sources[t].kind == BusSourceTerm::kClaimedColumn)
          bj += mul_ref(pow_ref(blk.bus_beta, t), pad(s.sources[t].column));
      out.push_back(bj);
    }
    for (const FixedColumnEntry& fx : blk.fixed) out.push_back(v.pad[fx.pad_entry]);
    // The h columns are the last k current-row claims. In table 0, q - k = 5, so claims 5 and 6,
    // pads 8 and 9, are tied to pads 20 and 21.
    const uint64_t k = blk.bus_specs.size();
    for (uint64_t j = 0; j < k; ++j)
      out.push_back(v.pad[blk.bus_specs[j].h_eval_pad] + pad(q - k + j));
    wire_base += blk.site.bus_endpoints + blk.site.mul_nodes;
  }
  B128 e = B128::zero();
  for (const OuterTerm& t : f.st.eval.round_terms)
    e += mul_ref(t.coefficient, t.key.is_product() ? v.c[t.key.index()] : v.pad[t.key.index()]);
  out.push_back(e);
  const RingGadget& ring = *f.st.eval.ring;
  // Step k adds its term to the square of the step above. The term's coefficient is squared 127 -
  // k times here and k + 1 more times on the way down to the c wire of step 0. That makes 128
  // squarings, the identity in a field of 2^128 elements, so the coefficient arrives there as
  // frobenius_weights[k + 1] * kappa. Step 126 has no step above it.
  for (uint64_t k = 0; k < 127; ++k) {
    const uint64_t w = ring.aux_base + k;
    B128 ak = v.a[w] + (k < 126 ? v.c[w + 1] : B128::zero());
    for (const auto& [p, kappa] : ring.packed_terms) {
      B128 x = mul_ref(ring.frobenius_weights[k + 1], kappa);
      for (uint64_t s = 0; s < 127 - k; ++s) x = mul_ref(x, x);
      ak += mul_ref(x, v.pad[p]);
    }
    out.push_back(ak);
    out.push_back(v.b[w] + v.a[w]);
  }
  // Balance rows in byte order of the bus ids: "", "a", "ab", "b", "\x80".
  for (std::vector<uint32_t> entries : std::vector<std::vector<uint32_t>>{
           {33}, {27, 29}, {26}, {28}, {32}}) {
    B128 s = B128::zero();
    for (uint32_t p : entries) s += v.pad[p];
    out.push_back(s);
  }
  return out;
}

TEST(StatementRows, EveryRowBuiltAloneMatchesItsDefinition) {
  Rng rng(3);
  const Fixture f(rng);
  const Values v(rng);
  const std::vector<B128> want = expected_rows(f, v);
  const StatementRows rows(f.st);
  Result<uint64_t> count = rows.count_affine_rows(f.aux_count);
  ASSERT_TRUE(count.ok());
  // Table 0 has 4 Mul rows, 1 zerocheck row, 4 bus rows, 1 fixed column and 2 h claims. Table 1
  // has 2 Mul rows and 1 zerocheck row. Then come the evaluation row, 2 * 127 ring rows and 5 bus
  // ids.
  ASSERT_EQ(count.value(), 12u + 3 + 1 + 254 + 5);
  ASSERT_EQ(want.size(), count.value());
  std::vector<B128> unit(want.size(), B128::zero());
  for (size_t i = 0; i < want.size(); ++i) {
    unit[i] = B128::one();
    Result<WeightedRows> built = rows.build_outer_rows(kShape, unit);
    unit[i] = B128::zero();
    ASSERT_TRUE(built.ok()) << built.error().message();
    const WeightedRows& w = built.value();
    // Strictly ascending ids mean that contributions to the same matrix row were merged, and the
    // next check demands that rows without any entry are left out.
    for (size_t r = 1; r < w.row_ids.size(); ++r) ASSERT_LT(w.row_ids[r - 1], w.row_ids[r]);
    for (const std::vector<B128>& row : w.rows)
      EXPECT_NE(row, std::vector<B128>(8, B128::zero())) << "row " << i;
    EXPECT_EQ(v.dot(w), want[i]) << "affine row " << i;
  }
  // Random weights give the weighted sum of the rows.
  const std::vector<B128> weights = rng.b128s(want.size());
  B128 sum = B128::zero();
  for (size_t i = 0; i < want.size(); ++i) sum += mul_ref(weights[i], want[i]);
  Result<WeightedRows> built = rows.build_outer_rows(kShape, weights);
  ASSERT_TRUE(built.ok());
  EXPECT_EQ(v.dot(built.value()), sum);
}

TEST(StatementRows, KeysGroupByBusIdInByteOrder) {
  Rng rng(5);
  const Fixture f(rng);
  const auto keys = collect_statement_keys(f.st.blocks);
  const std::vector<std::pair<std::string, std::vector<uint32_t>>> want = {
      {"", {33}}, {"a", {27, 29}}, {"ab", {26}}, {"b", {28}}, {"\x80", {32}}};
  std::vector<std::pair<std::string, std::vector<uint32_t>>> got;
  for (const auto& [id, entries] : keys) got.emplace_back(id, entries);
  EXPECT_EQ(got, want);
}

TEST(StatementRows, InconsistentShapesAreErrors) {
  Rng rng(9);
  struct Case {
    const char* name;
    std::function<void(Fixture&)> edit;
    // The deltas join unsigned counts, where adding -1 wraps round to subtracting one. The two Mul
    // cases shift the wire count along with the edited shape, so the count still succeeds and the
    // error has to come from build_outer_rows.
    int64_t aux_delta, weight_delta;
    bool from_count;  // the row count already fails
    const char* message;
  } cases[] = {
      {"one wire short", [](Fixture&) {}, -1, 0, true, "table wire counts do not sum to the statement"},
      {"one weight short", [](Fixture&) {}, 0, -1, false, "scale count does not match the statement rows"},
      {"one weight over", [](Fixture&) {}, 0, 1, false, "scale count does not match the statement rows"},
      {"Mul count low", [](Fixture& f) { f.st.blocks[0].site.mul_nodes = 1; }, -1, 0, false,
       "table shape undercounts the AST's Mul nodes"},
      {"Mul count high", [](Fixture& f) { f.st.blocks[1].site.mul_nodes = 2; }, 1, 0, false,
       "table shape overcounts the AST's Mul nodes"},
  };
  for (const Case& c : cases) {
    Fixture f(rng);
    c.edit(f);
    const StatementRows rows(f.st);
    Result<uint64_t> count = rows.count_affine_rows(f.aux_count + c.aux_delta);
    if (c.from_count) {
      ASSERT_FALSE(count.ok()) << c.name;
      EXPECT_EQ(count.error().text, "outer") << c.name;
      EXPECT_EQ(count.error().text2, c.message) << c.name;
      continue;
    }
    ASSERT_TRUE(count.ok()) << c.name;
    const std::vector<B128> weights = rng.b128s(count.value() + c.weight_delta);
    Result<WeightedRows> built = rows.build_outer_rows(kShape, weights);
    ASSERT_FALSE(built.ok()) << c.name;
    EXPECT_EQ(built.error().text, "outer") << c.name;
    EXPECT_EQ(built.error().text2, c.message) << c.name;
  }
}

TEST(StatementRows, BrokenInvariantsAbort) {
  const std::vector<B128> w(3, B128::one());
  // The cursor starts on the last of three weights. Stepping to the end is allowed, since a block
  // may finish there; reading at the end aborts.
  BlockWeights inside(w, 2);
  EXPECT_EQ(inside.current(), B128::one());
  inside.advance();
  EXPECT_ABORT(inside.current(), "outer weight cursor past its block");
  BlockWeights past(w, 3);
  EXPECT_ABORT(past.current(), "outer weight cursor past its block");

  Rng rng(13);
  Fixture f(rng);
  // Six pad rows of eight hold entries 0 to 47, so 48 is the first one outside. Counting the rows
  // still succeeds, and the abort comes when they are built.
  f.st.blocks[1].round_terms.push_back({WireKey::pad(48), B128::one()});  // past the pad rows
  const StatementRows rows(f.st);
  const std::vector<B128> weights(rows.count_affine_rows(f.aux_count).value(), B128::one());
  EXPECT_ABORT((void)rows.build_outer_rows(kShape, weights), "outer key outside the matrix");
}

// A consistent world: true claims x, pads p, published m = x + p, product wires that satisfy
// their rows. Every affine row with a public constant, built alone and evaluated on the pads
// and product wires, equals the constant the test kit forms from public values.
TEST(StatementRows, RowsOnTrueWiresEqualTheirPublicConstants) {
  // Since x = m + p, adding a row's pads to a wire made of true claims leaves masked values and
  // constants. For node 7 of table 0 with scalar s, the a wire is s * (c0 + 5) and the row adds s
  // * c0, which leaves s * 5.
  Rng rng(21);
  const Fixture f(rng);
  Values v(rng);
  std::vector<B128> x = rng.b128s(48);
  testkit::OuterPublicValues pub;
  pub.public_sources = {{{rng.b128()}, {rng.b128()}}, {}};
  pub.fixed_values = {{rng.b128()}, {}};
  const OuterBlock& b0 = f.st.blocks[0];
  // Claims that the statement ties together must agree before any wire is computed from x: the
  // fixed column with its public value, and claims 5 and 6 with the h evaluations.
  x[b0.fixed[0].pad_entry] = pub.fixed_values[0][0];
  for (uint64_t j = 0; j < 2; ++j) x[b0.claim_pad_base + 7 - 2 + j] = x[b0.bus_specs[j].h_eval_pad];
  // Each bus id's true LogUp claims sum to zero.
  for (std::vector<uint32_t> group :
       std::vector<std::vector<uint32_t>>{{27, 29}, {26}, {28}, {32}, {33}}) {
    // Setting the first entry to the sum of the others makes the group sum to zero. A group of one
    // therefore gets zero.
    B128 rest = B128::zero();
    for (size_t i = 1; i < group.size(); ++i) rest += x[group[i]];
    x[group[0]] = rest;
  }
  uint64_t wire_base = 0;
  for (const OuterBlock& blk : f.st.blocks) {
    const ConstraintAst& ast = *blk.ast;
    const uint64_t q = blk.claim_count / 2;
    std::vector<B128> val(ast.nodes.size());
    uint64_t k = 0;
    for (size_t i = 0; i < ast.nodes.size(); ++i) {
      const AstNode& n = ast.nodes[i];
      if (auto* c = n.as<AstNode::Column>())
        val[i] = x[blk.claim_pad_base + c->col_index + (c->next_row ? q : 0)];
      else if (auto* c = n.as<AstNode::Const>())
        val[i] = to_internal(c->value);
      else if (auto* a = n.as<AstNode::Add>())
        val[i] = val[a->left] + val[a->right];
      else if (auto* s = n.as<AstNode::Scale>())
        val[i] = mul_ref(to_internal(s->scalar), val[s->child]);
      else if (auto* s = n.as<AstNode::Sum>())
        for (uint32_t c : s->children) val[i] += val[c];
      else if (auto* m = n.as<AstNode::Mul>()) {
        val[i] = mul_ref(val[m->left], val[m->right]);
        if (i == 8 && &blk == &b0) continue;  // no root reaches it: no product wire
        v.a[wire_base + k] = val[m->left];
        v.b[wire_base + k] = val[m->right];
        v.c[wire_base + k] = val[i];
        ++k;
      }
    }
    for (size_t j = 0; j < blk.bus_specs.size(); ++j) {
      const BusSpecEntry& s = blk.bus_specs[j];
      v.a[wire_base + s.product_wire] = x[s.h_eval_pad];
      B128 key = B128::zero();
      // The index t sets the power of beta and moves over every source, while pi moves only when
      // the public branch is taken, as the other branch of the conditional is not evaluated.
      for (size_t t = 0, pi = 0; t < s.sources.size(); ++t)
        key += mul_ref(pow_ref(blk.bus_beta, t),
                       s.sources[t].kind == BusSourceTerm::kClaimedColumn
                           ? x[blk.claim_pad_base + s.sources[t].column]
                           : pub.public_sources[&blk - f.st.blocks.data()][j][pi++]);
      // The c wires of bus endpoints keep their random values. The zerocheck sum below reads the
      // same c wires, so its row holds whatever they are.
      v.b[wire_base + s.product_wire] = key;
    }
    wire_base += blk.site.bus_endpoints + blk.site.mul_nodes;
  }
  // The squaring chain, from its last triple down.
  const RingGadget& ring = *f.st.eval.ring;
  // Runs from 126 down to 0 because each step reads the c wire of the step above. With these
  // values both rows of a step sum to exactly zero.
  for (uint64_t k = 127; k-- > 0;) {
    B128 h = k < 126 ? v.c[ring.aux_base + k + 1] : B128::zero();
    for (const auto& [p, kappa] : ring.packed_terms) {
      B128 c = mul_ref(ring.frobenius_weights[k + 1], kappa);
      for (uint64_t s = 0; s < 127 - k; ++s) c = mul_ref(c, c);
      h += mul_ref(c, v.pad[p]);
    }
    v.a[ring.aux_base + k] = v.b[ring.aux_base + k] = h;
    v.c[ring.aux_base + k] = mul_ref(h, h);
  }
  // Each zerocheck's true final claim equals its batched terms: solve for the true value of a
  // round entry that occurs once (25 in table 0, 35 in table 1).
  pub.boundary_values = {{rng.b128(), rng.b128()}, {}};
  wire_base = 0;
  for (size_t t = 0; t < 2; ++t) {
    const OuterBlock& blk = f.st.blocks[t];
    const uint64_t q = blk.claim_count / 2;
    auto claim = [&](uint64_t k) { return x[blk.claim_pad_base + k]; };
    // Follows the same powers of alpha as the zerocheck row, but over true claims. It also adds
    // the public parts that the row leaves out: boundary values and the one that stands in for a
    // missing selector.
    B128 rhs = B128::zero(), pw = B128::one();
    for (uint32_t root : blk.ast->roots) {
      // Root values with true product wires: table 0's roots are Sum(7, 4, 1) and column 3.
      B128 val = t == 1 ? v.c[wire_base] : root == 9 ? v.c[1] + v.c[0] + claim(1) : claim(3);
      rhs += mul_ref(mul_ref(pw, blk.eq_factor), val);
      pw = mul_ref(pw, blk.alpha);
    }
    for (size_t b = 0; b < blk.boundary.size(); ++b) {
      rhs += mul_ref(mul_ref(pw, blk.boundary[b].weight),
                     claim(blk.boundary[b].column) + pub.boundary_values[t][b]);
      pw = mul_ref(pw, blk.alpha);
    }
    for (uint64_t j = 0; j < blk.site.blind_units; ++j) {
      rhs += mul_ref(pw, claim(blk.site.num_columns + j) + claim(blk.site.num_columns + q + j));
      pw = mul_ref(pw, blk.alpha);
    }
    for (const BusSpecEntry& s : blk.bus_specs) {
      const B128 h = x[s.h_eval_pad];
      B128 key = mul_ref(blk.bus_gamma, h) + v.c[wire_base + s.product_wire];
      key += s.has_selector ? claim(s.selector) : B128::one();
      if (s.has_recv_selector) key += claim(s.recv_selector);
      rhs += mul_ref(pw, mul_ref(s.lookup_factor, h) + mul_ref(blk.eq_factor, key));
      pw = mul_ref(pw, blk.alpha);
    }
    const uint32_t solve = t == 0 ? 25 : 35;
    // The final claim is linear in the round entries, so the known ones move to the right and the
    // rest is divided by this coefficient, which must not be zero. The masked values have to be
    // formed after this.
    B128 coef = B128::zero();
    for (const OuterTerm& term : blk.round_terms)
      if (term.key.index() == solve) coef += term.coefficient;
      else rhs += mul_ref(term.coefficient, x[term.key.index()]);
    x[solve] = mul_ref(rhs, inv(coef));
    wire_base += blk.site.bus_endpoints + blk.site.mul_nodes;
  }
  std::vector<B128> masked(48);
  for (size_t i = 0; i < 48; ++i) masked[i] = x[i] + v.pad[i];
  pub.masked = masked;
  // The finals a verifier replays from the masked rounds.
  for (const OuterBlock& blk : f.st.blocks) {
    B128 fin = B128::zero();
    for (const OuterTerm& term : blk.round_terms)
      fin += mul_ref(term.coefficient, masked[term.key.index()]);
    pub.zerocheck_finals.push_back(fin);
  }
  // A masked value plus its true value is the pad again, so this sum is the evaluation row's own
  // value. The product term needs no factor because the fixture gives it coefficient one.
  B128 eval_final = B128::zero();
  for (const OuterTerm& term : f.st.eval.round_terms)
    eval_final += term.key.is_product()
                      ? v.c[term.key.index()]
                      : mul_ref(term.coefficient, masked[term.key.index()] + x[term.key.index()]);
  pub.eval_final = eval_final;
  const std::vector<std::optional<B128>> constants = testkit::outer_row_constants(f.st, pub);
  const StatementRows rows(f.st);
  ASSERT_EQ(constants.size(), rows.count_affine_rows(f.aux_count).value());
  std::vector<B128> unit(constants.size(), B128::zero());
  for (size_t i = 0; i < constants.size(); ++i) {
    // A row without a constant fails the test instead of being passed over.
    ASSERT_TRUE(constants[i].has_value()) << "affine row " << i;
    unit[i] = B128::one();
    Result<WeightedRows> built = rows.build_outer_rows(kShape, unit);
    unit[i] = B128::zero();
    ASSERT_TRUE(built.ok());
    EXPECT_EQ(v.dot(built.value()), *constants[i]) << "affine row " << i;
  }
}

}  // namespace
}  // namespace zintra
