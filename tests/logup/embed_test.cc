/*
 * Checks how bus endpoints become terms of a sumcheck problem. One test pins coefficients and
 * source indices for tiny endpoints; the other sums the terms over the hypercube and compares the
 * result with the claims batched by powers of alpha. In both, prove_endpoints first makes the h
 * columns and claims, and embed_logup_into_v_poly then reads that prep. The two calls must see the
 * same endpoints and challenges, or the terms no longer match the h values.
 */
#include "logup/embed.h"

#include <gtest/gtest.h>

#include "logup/bus_columns.h"
#include "logup/bus_fixture.h"
#include "support/expect_abort.h"
#include "support/sumcheck_reference.h"

namespace zintra {
namespace {

using namespace logup_fixture;

LogUpPrep prep_for(const Table& t, std::span<const PermutationCheck> eps,
                   std::span<const std::optional<EmitRankPlan>> plans, const BusChallenges& ch) {
  return prove_endpoints(t.sources, t.num_vars, eps, plans, ch);
}

PermutationCheck endpoint(std::vector<BusSource> s, BusKind kind = BusKind::Permutation,
                          std::optional<uint64_t> sel = {}, std::optional<uint64_t> recv = {}) {
  PermutationCheck e;
  // The tests store the lookup point under the key "lookup" in ch.lookup_points, so a lookup
  // endpoint has to carry this very id.
  e.bus_id = kind == BusKind::Lookup ? "lookup" : "perm";
  e.spec.sources = std::move(s);
  e.spec.kind = kind;
  e.spec.selector = sel;
  e.spec.recv_selector = recv;
  return e;
}

struct TermShape {
  B128 coeff;
  std::vector<uint64_t> sources;
};

TEST(EmbedLogUpTest, TermListsOfSmallEndpoints) {
  Rng rng(41);
  const Table t = make_table(2, rng);
  BusChallenges ch{rng.b128(), rng.b128(), {}};
  const B128 a0 = rng.b128(), alpha = rng.b128();
  const PolyVariant eq = PolyVariant::ScaledEq(rng.b128(), rng.b128s(2));
  const B128 k = ref::to_internal_ref(B128(5, 0));
  const std::vector<PermutationCheck> eps = {
      endpoint({src(SourceKind::Column{VALUES})}),
      endpoint({src(SourceKind::Constant{B128(5, 0)})}),
  };
  const LogUpPrep prep = prep_for(t, eps, {}, ch);
  SumcheckProblem p;
  p.num_vars = 2;
  LogUpTerms in{eps, t.sources, &prep, {}, &eq, a0, alpha, &ch, 2};
  auto hs = embed_logup_into_v_poly(p, in);
  ASSERT_TRUE(hs.ok());
  // Sources in order of first use: h0, E, column, h1.
  ASSERT_EQ(*hs, (std::vector<uint64_t>{0, 3}));
  const B128 a1 = a0 * alpha;
  // Each endpoint adds a * (h + E * (h * (gamma + v) + 1)): the h sum, plus a part that is zero
  // where h inverts gamma + v, as plus and minus agree in characteristic 2. The constant 5 goes
  // into the coefficient as k, in internal form, and takes no source; h1 therefore gets index 3,
  // right after the column's 2.
  const std::vector<TermShape> expect = {
      {a0, {0}}, {a0 * ch.gamma, {0, 1}}, {a0, {0, 2, 1}}, {a0, {1}},
      {a1, {3}}, {a1 * ch.gamma, {3, 1}}, {a1 * k, {3, 1}}, {a1, {1}},
  };
  ASSERT_EQ(p.terms.size(), expect.size());
  for (size_t i = 0; i < expect.size(); ++i) {
    EXPECT_EQ(p.terms[i].coeff, expect[i].coeff) << i;
    EXPECT_EQ(p.terms[i].source_indices, expect[i].sources) << i;
  }

  // Two constants that cancel add no constant term; a lookup with L = n has pad 1 and B over
  // the whole point.
  const B128 c2 = rng.b128();
  // The second source weighs beta times the first, so internal(c1) equals the second weighted
  // value and their sum is zero. Constants are handed over in canonical form, hence the conversion
  // back.
  const B128 c1 = ref::to_canonical_ref(ch.beta * ref::to_internal_ref(c2));
  const std::vector<B128> r = rng.b128s(2);
  ch.lookup_points["lookup"] = r;
  const std::vector<PermutationCheck> more = {
      endpoint({src(SourceKind::Constant{c1}), src(SourceKind::Constant{c2})}),
      endpoint({src(SourceKind::Column{VALUES})}, BusKind::Lookup),
  };
  const LogUpPrep prep2 = prep_for(t, more, {}, ch);
  SumcheckProblem q;
  q.num_vars = 2;
  LogUpTerms in2{more, t.sources, &prep2, {}, &eq, a0, alpha, &ch, 2};
  ASSERT_TRUE(embed_logup_into_v_poly(q, in2).ok());
  // The cancelled constants leave h, gamma * h * E and E; the lookup adds four, so terms[3] is its
  // first: h multiplied by B.
  ASSERT_EQ(q.terms.size(), 3u + 4u);
  EXPECT_EQ(q.terms[2].source_indices, (std::vector<uint64_t>{1}));  // straight to the selector
  EXPECT_EQ(q.terms[3].coeff, a1);
  const PolyVariant& b = q.sources[q.terms[3].source_indices[1]];
  EXPECT_EQ(b.kind(), PolyKind::ScaledEq);
  EXPECT_EQ(b.point, r);
  EXPECT_EQ(b.scale, B128::one());

  // in2 holds the address of ch, so it sees the points vanish although prep2 was made with them.
  ch.lookup_points.clear();
  SumcheckProblem bad;
  auto err = embed_logup_into_v_poly(bad, in2);
  EXPECT_TRUE(err.error().is_protocol("LogUp", "lookup bus r_bus absent in embed_logup_into_v_poly"));

  // A generated source needs its column.
  const std::vector<PermutationCheck> clocked = {endpoint({src(SourceKind::RowIndexLeBytes{1})})};
  const LogUpPrep prep3 = prep_for(t, clocked, {}, ch);
  LogUpTerms in3{clocked, t.sources, &prep3, {}, &eq, a0, alpha, &ch, 2};
  SumcheckProblem r3;
  EXPECT_ABORT((void)embed_logup_into_v_poly(r3, in3), "generated bus source without a column");
}

B128 hypercube_sum(const SumcheckProblem& p) {
  B128 sum;
  for (const B128& v :
       sumcheck_ref::composite_rows(sumcheck_ref::dense_sources(p), p.terms))
    sum += v;
  return sum;
}

TEST(EmbedLogUpTest, TermsSumToTheBatchedClaims) {
  Rng rng(43);
  for (uint64_t n : {0, 3, 5}) {
    SCOPED_TRACE(n);
    const Table t = make_table(n, rng);
    const std::vector<PermutationCheck> eps = {
        endpoint({src(SourceKind::Column{VALUES}), src(SourceKind::Columns{{B128_COL, BIT8}}),
                  src(SourceKind::EmitRank{}), src(SourceKind::Constant{B128(3, 9)})},
                 BusKind::Permutation, BIT_COL),
        endpoint({src(SourceKind::RowIndexLeBytes{1}), src(SourceKind::PhaseColumn{B8_COL + 2}),
                  src(SourceKind::RowIndexByte{0}), src(SourceKind::Column{NEXT_ROW})},
                 BusKind::Lookup, ZERO_ONE, BIT8 + 3),
        endpoint({src(SourceKind::Column{B8_COL}), src(SourceKind::Column{BIT8 + 1})},
                 BusKind::Permutation, B8_COL + 3),
    };
    const std::vector<std::optional<EmitRankPlan>> plans = {every_third_row(n, 2), std::nullopt,
                                                            std::nullopt};
    BusChallenges ch{rng.b128(), rng.b128(), {}};
    // Two coordinates more than the table has variables, unlike the L = n case above, so the
    // padding factor comes into play.
    ch.lookup_points["lookup"] = rng.b128s(n + 2);
    LogUpPrep prep = prep_for(t, eps, plans, ch);
    auto generated = build_bus_clock_columns(eps, plans, t.rows());
    ASSERT_TRUE(generated.ok());
    const PolyVariant eq = PolyVariant::ScaledEq(rng.b128(), rng.b128s(n));
    const B128 a0 = rng.b128(), alpha = rng.b128();
    auto run = [&] {
      SumcheckProblem p;
      p.num_vars = n;
      LogUpTerms in{eps, t.sources, &prep, *generated, &eq, a0, alpha, &ch, n};
      auto hs = embed_logup_into_v_poly(p, in);
      EXPECT_TRUE(hs.ok());
      EXPECT_EQ(hs->size(), eps.size());
      return hypercube_sum(p);
    };
    // The weights are a0, a0 * alpha and a0 * alpha^2 in endpoint order, as in the embedding.
    B128 claimed, a = a0;
    for (const NamedValue& c : prep.claims) {
      claimed += a * ref::to_internal_ref(c.value);
      a *= alpha;
    }
    EXPECT_EQ(run(), claimed);
    // Lands in the second endpoint's column: for n = 3 there are 24 values, and index 12 is row 4
    // of the range 8 to 15. run reads prep by reference, so its second sum must miss the unchanged
    // claims.
    prep.h_values[prep.h_values.size() / 2] += B128::one();
    EXPECT_NE(run(), claimed);
  }
}

}  // namespace
}  // namespace zintra
