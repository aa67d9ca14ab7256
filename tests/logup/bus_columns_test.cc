/*
 * Checks the bus endpoint code, which turns a table's columns into one h value per row (selector
 * weight over gamma plus key) and one claim per endpoint, against the slow row-by-row references
 * of the fixture. The helpers build endpoints, give a rank plan to those that read a clock, and
 * run them all through prove_endpoints, which unwraps each result, so they suit valid endpoints
 * only. Failures are tested by calling prove_bus_endpoint directly, with scratch and output spans
 * of one element per row. Batch inversion is also tested by itself over different lengths and
 * chunk sizes.
 */
#include "logup/bus_columns.h"

#include <gtest/gtest.h>

#include "core/parallel.h"
#include "logup/bus_fixture.h"
#include "support/expect_abort.h"
#include "support/sumcheck_reference.h"

namespace zintra {
namespace {

using namespace logup_fixture;
using sumcheck_ref::multilinear_eval;

// One endpoint per selector form; their sources rotate through every source kind.
std::vector<PermutationCheck> every_kind_endpoints() {
  struct Sel {
    std::optional<uint64_t> s, r;
  };
  // The first entry has no selector, which gives every row weight one; the last has both, and its
  // weight is the sum of the two columns. B128_COL and NEXT_ROW are absent because they are
  // rejected as selectors, which the Errors test checks.
  const std::vector<Sel> selectors = {
      {},          {ZERO_ONE}, {BIT8},      {BIT8 + 1},  {BIT8 + 2},   {BIT8 + 3},
      {BIT_COL},   {B8_COL},   {B8_COL + 1}, {B8_COL + 2}, {B8_COL + 3}, {BIT_COL, BIT8 + 1},
  };
  // RowIndexLeBytes keeps the low bytes of the row index and RowIndexByte picks one. In a table of
  // 8192 rows, row 300 gives 300 & 255 = 44 for a count of 1, and 300 >> 8 = 1 for byte 1.
  const std::vector<std::vector<BusSource>> tuples = {
      {src(SourceKind::Column{VALUES}), src(SourceKind::Columns{}),
       src(SourceKind::Columns{{B128_COL, BIT8, BIT_COL}}), src(SourceKind::Constant{B128(9, 3)})},
      {src(SourceKind::PhaseColumn{BIT8 + 3}), src(SourceKind::RowIndexLeBytes{1}),
       src(SourceKind::RowIndexByte{1}), src(SourceKind::EmitRank{EmitSide::Responder})},
      {src(SourceKind::Column{B8_COL}), src(SourceKind::Column{B8_COL + 1}),
       src(SourceKind::Column{B8_COL + 2}), src(SourceKind::Column{B8_COL + 3}),
       src(SourceKind::Column{NEXT_ROW}), src(SourceKind::RowIndexLeBytes{8})},
      {src(SourceKind::Columns{{BIT8 + 1, BIT8 + 2, ZERO_ONE}}), src(SourceKind::EmitRank{}),
       src(SourceKind::Constant{B128(1, 0)}), src(SourceKind::Constant{B128(0, 5)})},
  };
  std::vector<PermutationCheck> out;
  // Twelve endpoints over three bus names and four tuples pair each name with each tuple exactly
  // once. Name and kind both follow j % 3, so "bus2" is the lookup bus and the other two are
  // permutation buses.
  for (size_t j = 0; j < selectors.size(); ++j) {
    PermutationCheck e;
    e.bus_id = "bus" + std::to_string(j % 3);
    e.spec.selector = selectors[j].s;
    e.spec.recv_selector = selectors[j].r;
    e.spec.sources = tuples[j % tuples.size()];
    e.spec.kind = j % 3 == 2 ? BusKind::Lookup : BusKind::Permutation;
    out.push_back(std::move(e));
  }
  return out;
}

// The result runs parallel to eps, with an empty entry where no source is an EmitRank. The start j
// * 1000 differs per endpoint, so using another endpoint's plan would change the clock values.
std::vector<std::optional<EmitRankPlan>> plans_for(std::span<const PermutationCheck> eps,
                                                   uint64_t n) {
  std::vector<std::optional<EmitRankPlan>> plans;
  for (size_t j = 0; j < eps.size(); ++j) {
    bool clock = false;
    for (auto& s : eps[j].spec.sources) clock |= s.source.tag() == SourceKind::Tag::EmitRank;
    plans.push_back(clock ? std::optional(every_third_row(n, j * 1000)) : std::nullopt);
  }
  return plans;
}

struct EndpointRun {
  std::vector<std::vector<B128>> h;
  std::vector<NamedValue> claims;
};

EndpointRun run_endpoints(const Table& t, std::span<const PermutationCheck> eps,
                         std::span<const std::optional<EmitRankPlan>> plans, const BusChallenges& ch) {
  const LogUpPrep prep = prove_endpoints(t.sources, t.num_vars, eps, plans, ch);
  EndpointRun run{{}, {prep.claims.begin(), prep.claims.end()}};
  // Each range is a half-open slice of the shared h_values. It is copied out because prep ends
  // with this function.
  for (const auto& [lo, hi] : prep.column_ranges)
    run.h.emplace_back(prep.h_values.begin() + lo, prep.h_values.begin() + hi);
  return run;
}

TEST(BusEndpointTest, HMatchesDirectInversionForEveryKindAndSelector) {
  Rng rng(21);
  // These give 1, 32 and 8192 rows; the single-row table is the smallest possible.
  for (uint64_t n : {0, 5, 13}) {
    SCOPED_TRACE(n);
    const Table t = make_table(n, rng);
    const auto eps = every_kind_endpoints();
    const auto plans = plans_for(eps, n);
    BusChallenges ch{rng.b128(), rng.b128(), {}};
    const std::vector<B128> r_bus = rng.b128s(n + 1);  // L = n + 1
    // Permutation endpoints need no point, so only the lookup bus has one.
    ch.lookup_points["bus2"] = r_bus;
    EndpointRun one, four;
    with_pool_threads(1, [&] { one = run_endpoints(t, eps, plans, ch); });
    with_pool_threads(4, [&] { four = run_endpoints(t, eps, plans, ch); });
    ASSERT_EQ(one.h.size(), eps.size());
    for (size_t j = 0; j < eps.size(); ++j) {
      SCOPED_TRACE(j);
      const std::vector<B128> expect = h_ref(t, eps[j], plans[j], ch.gamma, ch.beta);
      EXPECT_EQ(one.h[j], expect);
      // Field arithmetic is exact, so the pool size must not change a single element of h or any
      // claim.
      EXPECT_EQ(four.h[j], one.h[j]);
      EXPECT_EQ(four.claims[j].value, one.claims[j].value);
      EXPECT_EQ(one.claims[j].bus_id, eps[j].bus_id);
      B128 claim;
      if (eps[j].spec.kind == BusKind::Permutation) {
        for (const B128& v : expect) claim += v;
      } else {
        std::vector<B128> padded = expect;
        // The zero upper half doubles the length to match a point of n + 1 coordinates. For n = 0
        // the pair {h, 0} evaluates to h * (1 + r_0).
        padded.resize(2 * expect.size());
        claim = multilinear_eval(padded, r_bus);
        // The extension at r_0 .. r_(n-1) times (1 + r_n).
        EXPECT_EQ(claim, multilinear_eval(expect, std::span(r_bus).first(n)) *
                             (r_bus[n] + B128::one()));
      }
      EXPECT_EQ(one.claims[j].value, ref::to_canonical_ref(claim));
    }
  }
}

TEST(BusEndpointTest, KeyCoefficientsAndEdgeRows) {
  Rng rng(4);
  const Table t = make_table(3, rng);
  const B128 beta = rng.b128();
  // Columns of three, then a Column: 1, beta, beta^2, beta^3; an empty Columns takes none.
  PermutationCheck e;
  e.spec.sources = {src(SourceKind::Columns{{VALUES, VALUES, VALUES}}), src(SourceKind::Columns{}),
                    src(SourceKind::Column{VALUES})};
  auto terms = file_endpoint_terms(e, 0, {}, t.sources, B128::zero(), beta);
  ASSERT_TRUE(terms.ok());
  ASSERT_EQ(terms->values.size(), 4u);
  EXPECT_EQ(terms->values[3].coefficient, beta * beta * beta);
  // Groups by variant: B128 columns and next-row values are general.
  KeyTerms groups;
  // The 13 sources split into 2 + 4 + 5 + 2, so each lands in exactly one group.
  for (uint64_t s = 0; s < SOURCE_COUNT; ++s) file_key_term(groups, t.sources, s, B128::one());
  EXPECT_EQ(groups.values.size(), 2u);
  EXPECT_EQ(groups.packed_bits.size(), 4u);
  EXPECT_EQ(groups.columns.size(), 5u);
  EXPECT_EQ(groups.general.size(), 2u);
  EXPECT_ABORT(file_key_term(groups, t.sources, SOURCE_COUNT, B128::one()),
               "bus source index outside the table's sources");

  // A single Constant: every h is the inverse of gamma + constant.
  const B128 gamma = rng.b128();
  PermutationCheck c;
  c.spec.sources = {src(SourceKind::Constant{B128(7, 0)})};
  std::vector<B128> d(8), h(8);
  const BusTable table{t.sources, 3, {}};
  BusChallenges ch{gamma, beta, {}};
  ASSERT_TRUE(prove_bus_endpoint(table, std::span(&c, 1), 0, ch, d, h).ok());
  for (const B128& v : h) EXPECT_EQ(v, inv(gamma + ref::to_internal_ref(B128(7, 0))));
  // Selector and recv_selector both 1 give h = 0.
  PermutationCheck pair;
  pair.spec.sources = {src(SourceKind::Column{VALUES})};
  // Addition has characteristic two, so a column added to itself is zero whether its bit is 0 or
  // 1.
  pair.spec.selector = BIT_COL;
  pair.spec.recv_selector = BIT_COL;
  ASSERT_TRUE(prove_bus_endpoint(table, std::span(&pair, 1), 0, ch, d, h).ok());
  for (const B128& v : h) EXPECT_EQ(v, B128::zero());
}

TEST(BusEndpointTest, Errors) {
  Rng rng(6);
  const Table t = make_table(2, rng);
  const B128 gamma = rng.b128();
  BusChallenges ch{gamma, rng.b128(), {}};
  // One coordinate is too few for this table's two variables.
  ch.lookup_points["short"] = rng.b128s(1);
  auto endpoint = [](std::vector<BusSource> s, std::optional<uint64_t> sel, BusKind kind,
                     std::string id) {
    PermutationCheck e;
    e.bus_id = std::move(id);
    e.spec.sources = std::move(s);
    e.spec.selector = sel;
    e.spec.kind = kind;
    return e;
  };
  // The first case makes the key equal gamma: the constant is stored in canonical form and
  // converted back, and gamma + gamma is zero. The last fails because the table below carries no
  // rank plans.
  const std::vector<std::pair<PermutationCheck, std::pair<const char*, const char*>>> cases = {
      {endpoint({src(SourceKind::Constant{ref::to_canonical_ref(gamma)})}, {},
                BusKind::Permutation, "a"),
       {"LogUp", "denominator (gamma + key) evaluated to zero"}},
      {endpoint({src(SourceKind::Column{VALUES})}, B128_COL, BusKind::Permutation, "a"),
       {"LogUp", "selector column resolved to an unsupported PolyVariant"}},
      {endpoint({src(SourceKind::Column{VALUES})}, NEXT_ROW, BusKind::Permutation, "a"),
       {"LogUp", "selector column resolved to an unsupported PolyVariant"}},
      {endpoint({src(SourceKind::Column{VALUES})}, {}, BusKind::Lookup, "absent"),
       {"LogUp", "lookup bus spec missing r_bus point"}},
      {endpoint({src(SourceKind::Column{VALUES})}, {}, BusKind::Lookup, "short"),
       {"LogUp", "r_bus shorter than table num_vars"}},
      {endpoint({src(SourceKind::EmitRank{})}, {}, BusKind::Permutation, "a"),
       {"emit_rank", "ordered bus spec has no rank clock"}},
  };
  const BusTable table{t.sources, 2, {}};
  for (const auto& [e, expect] : cases) {
    std::vector<B128> d(4), h(4);
    auto r = prove_bus_endpoint(table, std::span(&e, 1), 0, ch, d, h);
    ASSERT_FALSE(r.ok()) << expect.second;
    EXPECT_TRUE(r.error().is_protocol(expect.first, expect.second)) << r.error();
  }
  std::vector<B128> h(4);
  EXPECT_ABORT((void)apply_selector_column(h, SOURCE_COUNT, t.sources),
               "selector index outside the table's sources");
  PolyVariant wide_bit = t.sources[BIT8];
  // A B8 column has bits 0 to 7, so 8 is the first index out of range.
  wide_bit.bit = 8;
  std::vector<PolyVariant> one{wide_bit};
  EXPECT_ABORT((void)apply_selector_column(h, 0, one), "canonical bit index out of bounds");
  std::vector<B128> out(4);
  EXPECT_ABORT((void)batch_invert_chunks(h, out, 0), "chunk size must be non-zero");
}

TEST(BatchInvertTest, EveryChunkShape) {
  Rng rng(9);
  // Length 4099 with chunk 4096 leaves a tail of 3, and 7 with chunk 5 leaves 2; length 3 with
  // chunk 5 is one short chunk.
  for (size_t len : {size_t{0}, size_t{1}, size_t{3}, size_t{7}, size_t{4096}, size_t{4099}}) {
    for (size_t chunk : {size_t{1}, size_t{5}, size_t{4096}}) {
      std::vector<B128> in = rng.b128s(len), out(len);
      ASSERT_TRUE(batch_invert_chunks(in, out, chunk));
      for (size_t i = 0; i < len; ++i) {
        // The slow reference on short inputs, the per-element inversion on long ones.
        ASSERT_EQ(out[i], len <= 7 ? ref::inv_ref(in[i]) : inv(in[i])) << len << " " << i;
      }
      if (len > 2) {
        // The zero often falls outside the first chunk: index 5 for length 7 with chunk 5, index
        // 4097 for length 4099 with chunk 4096. A failure in a later chunk must still reach the
        // result.
        in[len - 2] = B128::zero();
        EXPECT_FALSE(batch_invert_chunks(in, out, chunk));
      }
    }
  }
}

}  // namespace
}  // namespace zintra
