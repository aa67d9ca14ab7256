// The prover's LogUp pieces against the verifier's side in testkit: the bus identity over two
// tables, the zerocheck terms at a point, and the records.
#include <gtest/gtest.h>

#include "logup/bus_columns.h"
#include "logup/bus_fixture.h"
#include "logup/embed.h"
#include "logup/records.h"
#include "support/sumcheck_reference.h"
#include "testkit/logup_replay.h"

namespace zintra {
namespace {

using namespace logup_fixture;
using sumcheck_ref::multilinear_eval;

// eq(a, b) = prod over i of (a_i b_i + (1 + a_i)(1 + b_i)).
B128 eq_between(std::span<const B128> a, std::span<const B128> b) {
  // In characteristic two 1 + a_i equals 1 - a_i, so on 0/1 points the product is one exactly when
  // the points agree. Empty points give one. The loop runs over a's length, so b must be at least
  // as long.
  B128 v = B128::one();
  for (size_t i = 0; i < a.size(); ++i)
    v *= a[i] * b[i] + (a[i] + B128::one()) * (b[i] + B128::one());
  return v;
}

// One table of the bus identity test, kept as plain columns so that a test can edit single cells.
// The prover reads sources rather than values, so finish() has to run after the last edit and
// before claims_of().
struct BusTableFixture {
  uint64_t n = 0;
  std::vector<std::vector<B128>> values;  // one Values source each
  std::vector<PolyVariant> sources;
  std::vector<PermutationCheck> endpoints;
  std::vector<std::optional<EmitRankPlan>> plans;

  void finish() {
    sources.clear();
    for (const auto& v : values) sources.push_back(PolyVariant::Values(v));
  }
};

// Runs the prover over one table and copies its claims out before prep goes away. They come back
// in endpoint order, which the lookups by position further down rely on.
std::vector<NamedValue> claims_of(const BusTableFixture& t, const BusChallenges& ch) {
  const LogUpPrep prep = prove_endpoints(t.sources, t.n, t.endpoints, t.plans, ch);
  return {prep.claims.begin(), prep.claims.end()};
}

// Lists the selected rows in ascending order. The position in this list is the rank of a row, so
// the order matters as much as the membership.
std::vector<uint64_t> ones(const std::vector<B128>& selector) {
  std::vector<uint64_t> rows;
  for (uint64_t x = 0; x < selector.size(); ++x)
    if (selector[x] == B128::one()) rows.push_back(x);
  return rows;
}

// A 2^3-row chiplet sends its selected values, each with its rank, on a Permutation bus and
// its rows on a row-aligned Lookup bus; a 2^5-row main table receives both.
TEST(LogUpIdentityTest, TwoTablesBalancePerBus) {
  Rng rng(61);
  BusChallenges ch{rng.b128(), rng.b128(), {}};
  // The lookup point has five coordinates, enough for the larger table. The three-variable chiplet
  // is measured against the same point as if padded with zero rows.
  ch.lookup_points["lookup"] = rng.b128s(5);
  // Chiplet sources: 0 value, 1 selector, 2 lookup value.
  BusTableFixture chip;
  chip.n = 3;
  chip.values = {rng.b128s(8), std::vector<B128>(8), rng.b128s(8)};
  for (uint64_t x : {0, 2, 3, 6}) chip.values[1][x] = B128::one();
  // Main sources: 0 value, 1 selector, 2 lookup value, 3 lookup selector.
  BusTableFixture main;
  main.n = 5;
  main.values = {rng.b128s(32), std::vector<B128>(32), std::vector<B128>(32), std::vector<B128>(32)};
  const std::vector<uint64_t> chip_rows = ones(chip.values[1]);
  const std::vector<uint64_t> main_rows = {1, 9, 17, 30};
  // The k-th selected main row receives the value of the k-th selected chiplet row: row 1 from 0,
  // 9 from 2, 17 from 3 and 30 from 6. Value and rank then agree on both sides, so equal inverses
  // meet and cancel in characteristic two.
  for (size_t k = 0; k < main_rows.size(); ++k) {
    main.values[1][main_rows[k]] = B128::one();
    main.values[0][main_rows[k]] = chip.values[0][chip_rows[k]];
  }
  // Lookup terms are weighted by row index, so the values must sit in the same rows 0 to 7 of both
  // tables. The selector keeps the other 24 main rows out of the sum.
  for (uint64_t x = 0; x < 8; ++x) {
    main.values[2][x] = chip.values[2][x];
    main.values[3][x] = B128::one();
  }
  chip.endpoints = {
      test::bus_endpoint("perm", BusKind::Permutation,
                         {test::bus_column(0), test::bus_rank(EmitSide::Requester)}, 1),
      test::bus_endpoint("lookup", BusKind::Lookup, {test::bus_column(2)})};
  // The last field matches the table's number of variables, 3 here and 5 for the main table. The
  // lookup endpoints carry no rank and so have no plan.
  chip.plans = {EmitRankPlan{RankRows{SelectorPlan::Rows{chip_rows}}, 0, 3}, std::nullopt};
  main.endpoints = {
      test::bus_endpoint("perm", BusKind::Permutation,
                         {test::bus_column(0), test::bus_rank(EmitSide::Responder)}, 1),
      test::bus_endpoint("lookup", BusKind::Lookup, {test::bus_column(2)}, 3)};
  main.plans = {EmitRankPlan{RankRows{SelectorPlan::Rows{main_rows}}, 0, 5}, std::nullopt};
  chip.finish();
  main.finish();

  const std::vector<std::vector<NamedValue>> tables = {claims_of(chip, ch), claims_of(main, ch)};
  // Adds up the claims that share a bus id across both tables, which leaves one sum for "perm" and
  // one for "lookup".
  const auto sums = test::logup_claim_sums(tables);
  ASSERT_EQ(sums.size(), 2u);
  for (const auto& [id, sum] : sums) EXPECT_EQ(sum, B128::zero()) << id;
  // The chiplet's claims by their definitions.
  B128 perm;
  const B128 g = RANK_CLOCK_GENERATOR;
  // The k-th selected row contributes 1 / (gamma + value + beta g^k), so the clock starts at one
  // and advances once per selected row, not once per table row.
  B128 clock = B128::one();
  for (uint64_t x : chip_rows) {
    perm += inv(ch.gamma + chip.values[0][x] + ch.beta * clock);
    clock *= g;
  }
  EXPECT_EQ(tables[0][0].value, ref::to_canonical_ref(perm));
  // The eight chiplet inverses fill the first 8 of 32 entries and the rest stay zero, which lets
  // the five-coordinate point be applied to a three-variable table.
  std::vector<B128> padded(32);
  for (uint64_t x = 0; x < 8; ++x) padded[x] = inv(ch.gamma + chip.values[2][x]);
  EXPECT_EQ(tables[0][1].value, ref::to_canonical_ref(multilinear_eval(padded, ch.lookup_points["lookup"])));

  // One changed bus cell unbalances its bus.
  for (size_t source : {0, 2}) {
    BusTableFixture changed = main;
    // Both edited cells are in selected rows, 17 for the permutation value and 5 for the lookup
    // value. A change in an unselected row would leave the sums at zero and prove nothing.
    changed.values[source][source == 0 ? main_rows[2] : 5] += B128::one();
    // The copied sources were built from main's values, so they have to be rebuilt for the edit to
    // reach the prover.
    changed.finish();
    const std::vector<std::vector<NamedValue>> t2 = {tables[0], claims_of(changed, ch)};
    const auto s2 = test::logup_claim_sums(t2);
    EXPECT_NE(s2.at(source == 0 ? "perm" : "lookup"), B128::zero()) << source;
    EXPECT_EQ(s2.at(source == 0 ? "lookup" : "perm"), B128::zero()) << source;
  }
}

// The embedded terms, every source evaluated at a point r, equal the verifier's LogUp terms
// from the values at r alone.
TEST(LogUpVerifierSideTest, TermsAtAPointMatchTheEmbeddedProblem) {
  Rng rng(62);
  for (uint64_t n : {1, 4}) {
    SCOPED_TRACE(n);
    const Table t = make_table(n, rng);
    const std::vector<PermutationCheck> eps = {
        test::bus_endpoint("p", BusKind::Permutation,
                           {test::bus_column(VALUES), test::bus_columns({B128_COL, BIT8}),
                            test::bus_rank(EmitSide::Requester), test::bus_constant(B128(3, 9)),
                            test::bus_row_index(1)},
                           BIT_COL),
        test::bus_endpoint("l", BusKind::Lookup,
                           {test::bus_phase_column(B8_COL + 2), test::bus_row_byte(0),
                            test::bus_column(NEXT_ROW), test::bus_rank(EmitSide::Responder)},
                           ZERO_ONE, BIT8 + 3),
    };
    const std::vector<std::optional<EmitRankPlan>> plans = {
        every_third_row(n, 7),
        EmitRankPlan{RankRows{SelectorPlan::Segments{{RankSegment{{0, 1}, 4, 1, 0}}}}, 3, n}};
    BusChallenges ch{rng.b128(), rng.b128(), {}};
    // The lookup point is two coordinates longer than the table's variables, so the factor for the
    // extra coordinates is exercised as well.
    ch.lookup_points["l"] = rng.b128s(n + 2);
    const uint64_t rows = t.rows();
    const LogUpPrep prep = prove_endpoints(t.sources, n, eps, plans, ch);
    auto generated = build_bus_clock_columns(eps, plans, rows).value();
    const B128 scale = rng.b128();
    const std::vector<B128> z = rng.b128s(n);
    // Both sides must use one equality factor: here as a source of the problem, and below as the
    // single value scale * eq(z, r).
    const PolyVariant eq = PolyVariant::ScaledEq(scale, z);
    const B128 a0 = rng.b128(), alpha = rng.b128();
    SumcheckProblem p;
    p.num_vars = n;
    LogUpTerms in{eps, t.sources, &prep, generated, &eq, a0, alpha, &ch, n};
    ASSERT_TRUE(embed_logup_into_v_poly(p, in).ok());

    const std::vector<B128> r = rng.b128s(n);
    const auto dense = sumcheck_ref::dense_sources(p);
    // Each source is extended to r first and the extensions are then multiplied. Extending the
    // row-wise products instead would agree only on 0/1 points, not at a random r.
    B128 composite;
    for (const SumcheckTerm& term : p.terms) {
      B128 prod = term.coeff;
      for (uint64_t s : term.source_indices) prod *= multilinear_eval(dense[s], r);
      composite += prod;
    }
    // The verifier's side sees no rows, just one value at r for each table source and each h
    // column.
    std::vector<B128> values;
    for (const PolyVariant& s : t.sources) {
      std::vector<B128> col(rows);
      for (uint64_t x = 0; x < rows; ++x) col[x] = s.value_at(x);
      values.push_back(multilinear_eval(col, r));
    }
    std::vector<B128> h_evals;
    // Each range is a half-open slice [lo, hi) of the shared h_values buffer, and must hold one
    // entry per table row for r to fit.
    for (const auto& [lo, hi] : prep.column_ranges)
      h_evals.push_back(multilinear_eval(
          std::span<const B128>(prep.h_values.data() + lo, hi - lo), r));
    const test::LogUpTableView view{eps, plans, values, h_evals, r,
                                    scale * eq_between(z, r), a0, alpha,
                                    ch.gamma, ch.beta, &ch.lookup_points};
    EXPECT_EQ(test::logup_terms_at_point(view), composite);
    // Both endpoints have a plan here, so the dereference is valid. Comparing the clocks on their
    // own tells a rank clock mismatch apart from one in the remaining terms.
    for (size_t j = 0; j < 2; ++j)
      EXPECT_EQ(test::rank_clock_at_point(*plans[j], r),
                evaluate_rank_clock(*plans[j], r).value());
  }
}

TEST(LogUpVerifierSideTest, RecordsReplayAndHPoolShape) {
  const std::vector<NamedValue> claims = {{"ab", B128(1, 2)}, {"", B128(3, 4)}};
  Transcript prover;
  test::ReplayTranscript verifier;
  // The replay must follow the same order of calls. The single challenge at the end depends on
  // everything absorbed before it, including the empty list.
  absorb_logup_claims(prover, claims);
  absorb_logup_h_evals(prover, claims);
  absorb_logup_h_evals(prover, {});
  test::replay_logup_claims(verifier, claims);
  test::replay_logup_h_evals(verifier, claims);
  test::replay_logup_h_evals(verifier, {});
  EXPECT_EQ(prover.squeeze("next"), verifier.squeeze("next"));

  // The entry {5, 0} yields no shape, so four tables give three shapes and shapes[1] belongs to
  // {2, 3}. With the argument 4, the six-variable table splits into 2^(6-4) = 4 segments, while a
  // three-variable column takes half a slot.
  const std::vector<test::HTableInfo> tables = {{3, 2}, {5, 0}, {2, 3}, {6, 1}};
  const auto shapes = test::h_pool_shapes(tables, 4);
  ASSERT_EQ(shapes.size(), 3u);
  EXPECT_EQ(shapes[0].segments, 1u);
  EXPECT_EQ(shapes[0].slot_bytes, (std::vector<uint32_t>{16}));  // 2 h units per slot
  EXPECT_EQ(shapes[1].slot_bytes, (std::vector<uint32_t>{16}));  // 4 per slot
  EXPECT_EQ(shapes[2].segments, 4u);
  EXPECT_EQ(shapes[2].slot_bytes, (std::vector<uint32_t>{16}));
}

}  // namespace
}  // namespace zintra
