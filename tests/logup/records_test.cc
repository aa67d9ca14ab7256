/*
 * Pins down how the LogUp prover's records enter the transcript and which Hadamard triples it
 * derives from claimed evaluations. The record tests absorb a list through the real function into
 * one transcript and spell out the same bytes by hand in another, then compare the next challenge.
 * The triple tests build a small AST and a few bus endpoints, evaluate them at a point r, and
 * check the products against hand computation and against keys extended from the full table. The
 * error tests separate bad inputs that come back as protocol errors from a malformed AST, which
 * aborts.
 */
#include "logup/records.h"

#include <gtest/gtest.h>

#include <cstring>

#include "logup/bus_fixture.h"
#include "support/ast_builder.h"
#include "support/expect_abort.h"
#include "support/sumcheck_reference.h"

namespace zintra {
namespace {

using namespace logup_fixture;
using sumcheck_ref::multilinear_eval;

// Writes v as eight bytes, lowest first, with no label: 0x0102 becomes 02 01 followed by six zero
// bytes.
void raw_u64(Transcript& t, uint64_t v) {
  uint8_t b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
  t.absorb_raw(std::span<const uint8_t>(b, 8));
}
void raw_value(Transcript& t, B128 v) {
  uint8_t b[16];
  std::memcpy(b, &v, 16);  // low word first, little-endian on every supported target
  t.absorb_raw(std::span<const uint8_t>(b, 16));
}

TEST(LogUpRecordsTest, BytesWrittenByHand) {
  const B128 v(0x0123456789abcdefull, 0xfedcba9876543210ull), w(5, 6);
  {
    Transcript a, b;
    const std::vector<NamedValue> one = {{"ab", v}};
    absorb_logup_claims(a, one);
    b.absorb_raw("logup_claim_count");
    raw_u64(b, 1);
    b.absorb_raw("logup_claim_bus_id");
    // This is the byte length of "ab". The length goes in before the id, so the boundary between
    // an id and what follows it is fixed.
    raw_u64(b, 2);
    b.absorb_raw("ab");
    b.absorb_raw("logup_claim_sum");
    raw_value(b, v);
    // Equal challenges under the same label stand in for equal absorbed bytes, since the
    // transcripts' input is not compared directly.
    EXPECT_EQ(a.squeeze("next"), b.squeeze("next"));
  }
  {
    Transcript a, b;
    const std::vector<NamedValue> two = {{"", v}, {"xyz", w}};
    absorb_logup_h_evals(a, two);
    b.absorb_raw("logup_h_count");
    raw_u64(b, 2);
    for (const auto& [id, val] : two) {
      b.absorb_raw("logup_h_bus_id");
      raw_u64(b, id.size());
      b.absorb_raw(id);
      b.absorb_raw("logup_h_eval");
      raw_value(b, val);
    }
    EXPECT_EQ(a.squeeze("next"), b.squeeze("next"));
  }
  for (bool claims : {true, false}) {
    Transcript a, b;
    // An empty list still writes its count label and a zero count, so leaving the record out would
    // give a different transcript.
    claims ? absorb_logup_claims(a, {}) : absorb_logup_h_evals(a, {});
    b.absorb_raw(claims ? "logup_claim_count" : "logup_h_count");
    raw_u64(b, 0);
    EXPECT_EQ(a.squeeze("next"), b.squeeze("next"));
  }
}

TEST(LogUpTriplesTest, MulNodesThenOneTriplePerEndpoint) {
  Rng rng(31);
  const uint64_t n = 4;
  const Table t = make_table(n, rng);
  const auto r = rng.b128s(n);
  std::vector<B128> current, next;
  // current holds the true extensions of the table's columns at r, because the endpoint keys are
  // later compared with keys built from the table. next can be random: it feeds only the AST
  // products, whose expected values read the same vector.
  for (uint64_t s = 0; s < SOURCE_COUNT; ++s) {
    std::vector<B128> dense(t.rows());
    for (uint64_t x = 0; x < t.rows(); ++x) dense[x] = t.sources[s].value_at(x);
    current.push_back(multilinear_eval(dense, r));
    next.push_back(rng.b128());
  }
  test::AstBuilder ast;
  const uint32_t a = ast.col(VALUES), b = ast.col(B128_COL, true);
  // Not reachable from the root, so it must yield no triple: three Mul nodes are built, yet only m
  // and m2 count towards the expected 2 + 3.
  const uint32_t unreached = ast.mul(a, b);
  const uint32_t m = ast.mul(ast.add(a, ast.cnst(B128(3, 0))), ast.scale(B128(0, 1), b));
  const uint32_t m2 = ast.mul(m, ast.sum({a, b, ast.col(BIT_COL)}));
  ast.root(m2);
  (void)unreached;

  std::vector<PermutationCheck> eps(3);
  eps[0].spec.sources = {src(SourceKind::Constant{B128(77, 1)})};
  eps[1].spec.sources = {src(SourceKind::Column{B8_COL}), src(SourceKind::Columns{{BIT8, B128_COL}}),
                         src(SourceKind::RowIndexLeBytes{1}), src(SourceKind::RowIndexByte{0}),
                         src(SourceKind::EmitRank{}), src(SourceKind::PhaseColumn{NEXT_ROW})};
  eps[2].spec.sources = {src(SourceKind::RowIndexByte{1}), src(SourceKind::Column{ZERO_ONE})};
  // Plans run parallel to the endpoints. Only the second endpoint has an EmitRank source, so only
  // it needs a plan.
  const std::vector<std::optional<EmitRankPlan>> plans = {std::nullopt, every_third_row(n, 5),
                                                          std::nullopt};
  const std::vector<B128> h = rng.b128s(3);
  const B128 beta = rng.b128();
  LogUpTripleInputs in{&ast.ast, eps, plans, current, next, h, beta, r};
  auto triples = evaluate_logup_h_claims(in);
  ASSERT_TRUE(triples.ok()) << triples.error();
  ASSERT_EQ(triples->size(), 2u + 3u);
  for (const HadamardWire& w : *triples) EXPECT_EQ(w.a * w.b, w.c);
  // The reachable products by hand, in node order.
  const B128 va = current[VALUES], vb = next[B128_COL];
  // The constant and the scale factor pass through the internal basis before they meet the
  // evaluations; multiplying the raw words would give another product.
  const B128 vm = (va + ref::to_internal_ref(B128(3, 0))) * (vb * ref::to_internal_ref(B128(0, 1)));
  EXPECT_EQ((*triples)[0].c, vm);
  EXPECT_EQ((*triples)[1].a, vm);
  EXPECT_EQ((*triples)[1].b, va + vb + current[BIT_COL]);
  // A Constant-only endpoint: (e, c, e c).
  EXPECT_EQ((*triples)[2].a, h[0]);
  EXPECT_EQ((*triples)[2].b, ref::to_internal_ref(B128(77, 1)));
  // Every other key: the extension at r of the per-row key without gamma.
  for (size_t j = 1; j < 3; ++j)
    EXPECT_EQ((*triples)[2 + j].b, multilinear_eval(key_ref(t, eps[j], plans[j], beta), r)) << j;

  // Without endpoints and without Mul nodes: nothing.
  test::AstBuilder plain;
  plain.root(plain.add(plain.col(0), plain.col(1)));
  LogUpTripleInputs none{&plain.ast, {}, {}, current, next, {}, beta, r};
  EXPECT_TRUE(evaluate_logup_h_claims(none)->empty());
}

TEST(LogUpTriplesTest, Errors) {
  test::AstBuilder ast;
  ast.root(ast.col(0));
  // Two claimed columns make index 2 the first one out of range, and the three coordinates of r
  // disagree with the two-variable plan below.
  std::vector<B128> current(2), r(3);
  std::vector<PermutationCheck> eps(1);
  std::vector<B128> h(1);
  const std::vector<std::optional<EmitRankPlan>> none = {std::nullopt};
  const std::vector<std::optional<EmitRankPlan>> short_plan = {every_third_row(2, 0)};
  struct Case {
    SourceKind source;
    // The spans only view h, none and short_plan, so those vectors must outlive the case list.
    std::span<const B128> h;
    std::span<const std::optional<EmitRankPlan>> plans;
    const char* component;
    const char* message;
  };
  const std::vector<Case> cases = {
      {{SourceKind::Column{0}}, {}, none, "outer", "one h_eval per bus spec is required"},
      {{SourceKind::Column{2}}, h, none, "outer", "bus source column out of trace width"},
      {{SourceKind::Columns{{0, 5}}}, h, none, "outer", "bus source column out of trace width"},
      {{SourceKind::EmitRank{}}, h, none, "emit_rank", "ordered bus spec has no rank clock"},
      {{SourceKind::EmitRank{}}, h, short_plan, "emit_rank",
       "evaluation point length differs from the table's num_vars"},
  };
  for (const Case& c : cases) {
    eps[0].spec.sources = {{c.source, {}}};
    LogUpTripleInputs in{&ast.ast, eps, c.plans, current, current, c.h, B128::one(), r};
    auto out = evaluate_logup_h_claims(in);
    ASSERT_FALSE(out.ok()) << c.message;
    EXPECT_TRUE(out.error().is_protocol(c.component, c.message)) << out.error();
  }
  test::AstBuilder bad;
  bad.root(bad.col(9));
  LogUpTripleInputs in{&bad.ast, {}, {}, current, current, {}, B128::one(), r};
  // Column 9 lies beyond the two claimed evaluations. Unlike a bad bus source column, this aborts
  // instead of returning an error.
  EXPECT_ABORT((void)evaluate_logup_h_claims(in), "AST column index outside the claimed evaluations");
}

}  // namespace
}  // namespace zintra
