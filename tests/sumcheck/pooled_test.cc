// The pooled sumcheck against one ordinary sumcheck over the tables extended to the pool's
// variables: a table of k variables times prod_{i >= k} (1 + y_i), written as one factor
// padded with zero rows and the other repeated.
#include "sumcheck/pooled.h"

#include <gtest/gtest.h>

#include <array>
#include <deque>
#include <functional>
#include <optional>

#include "core/abort.h"
#include "field/basis.h"
#include "multilinear/poly_variant.h"
#include "sumcheck/internal/state.h"
#include "sumcheck/interpolation.h"
#include "sumcheck/pooled_products.h"
#include "sumcheck/prove.h"
#include "support/pool_sizes.h"
#include "support/sumcheck_reference.h"
#include "support/wipe_watch.h"

namespace zintra {
namespace {

using sumcheck_ref::Rng;

// Every prover run in these tests starts from this same prefix, so that two digests can differ
// only through what was absorbed afterwards.
Transcript prefixed() {
  Transcript t;
  t.absorb_u64("pooled_test", 1);
  return t;
}

// Takes the transcript by value, so squeezing changes a copy and the caller's transcript can still
// be used or compared later.
std::array<uint8_t, 16> digest(Transcript t) { return t.squeeze("digest"); }

// Random tables in two forms: one small problem per table for the pooled prover, and a single
// problem over all the variables for the ordinary one. The problems are built over vectors in
// data, so the pool has to outlive any use of them.
struct Pool {
  // A deque, because appending to it does not move the vectors already stored; references to them
  // stay valid while the pool grows.
  std::deque<std::vector<B128>> data;
  std::vector<SumcheckProblem> problems;
  // One entry per problem, true where the table has a leading term before its last one, which
  // makes two terms instead of one.
  std::vector<bool> lead;
  SumcheckProblem extended;  // one problem over R variables
};

// Returns a reference into data, which stays valid when further vectors are appended.
const std::vector<B128>& values(Rng& rng, size_t n, std::deque<std::vector<B128>>& data) {
  auto& v = data.emplace_back(n);
  for (B128& e : v) e = rng.b128();
  return v;
}

// Builds one problem per entry of vars, each with 2^k rows, and adds the same terms to the
// extended problem. Each k must be at most rounds, or the extended tables would cut the small one
// off. With rounds = 3 and k = 1, f becomes f0, f1 and six zeros, while g repeats g0, g1 four
// times. The products are then f0 g0, f1 g1 and zeros, so the sum over all rows is unchanged.
Pool make_pool(Rng& rng, uint64_t rounds, const std::vector<uint64_t>& vars) {
  Pool pool;
  pool.extended.num_vars = rounds;
  const size_t big = size_t{1} << rounds;
  for (uint64_t k : vars) {
    const size_t rows = size_t{1} << k;
    SumcheckProblem p;
    p.num_vars = k;
    const bool lead = rng.below(2) == 0;
    const size_t terms = lead ? 2 : 1;
    for (size_t t = 0; t < terms; ++t) {
      // About a third of the coefficients are one, so that unit and general coefficients both
      // occur.
      const B128 coeff = rng.below(3) == 0 ? B128::one() : rng.b128();
      const auto& f = values(rng, rows, pool.data);
      const auto& g = values(rng, rows, pool.data);
      p.add_term(coeff, {PolyVariant::Values(f), PolyVariant::Values(g)});
      auto& f_extended = pool.data.emplace_back(big);  // zero rows past the table
      auto& g_extended = pool.data.emplace_back(big);  // the table repeated
      for (size_t r = 0; r < big; ++r) {
        if (r < rows) f_extended[r] = f[r];
        g_extended[r] = g[r % rows];
      }
      pool.extended.add_term(coeff,
                             {PolyVariant::Values(f_extended), PolyVariant::Values(g_extended)});
    }
    pool.problems.push_back(std::move(p));
    pool.lead.push_back(lead);
  }
  return pool;
}

TEST(PooledSumcheck, EqualsOneSumcheckOverTheExtendedTables) {
  const std::vector<std::vector<uint64_t>> shapes = {
      {3, 1, 0, 3}, {4}, {0, 0}, {2, 4, 1}, {5, 3, 5, 0, 2}};
  for (const auto& vars : shapes) {
    Rng rng(vars.size() * 31 + vars[0]);
    // The largest table sets the number of rounds. The shape {0, 0} gives none at all, and there
    // the round loops below do not run.
    const uint64_t rounds = *std::max_element(vars.begin(), vars.end());
    const Pool pool = make_pool(rng, rounds, vars);
    Transcript pooled_transcript = prefixed();
    // The claim is random here while the ordinary run below gets zero, and all results must still
    // agree. Without a pad the claim therefore must not influence the output.
    auto pooled = prove_pooled_sumcheck(rounds, pool.problems, pool.lead, pooled_transcript,
                                        nullptr, nullptr, rng.b128());
    ASSERT_TRUE(pooled.ok()) << pooled.error().message();
    Transcript plain_transcript = prefixed();
    auto plain = prove_sumcheck(pool.extended, plain_transcript, nullptr, nullptr, B128::zero());
    ASSERT_TRUE(plain.ok());
    EXPECT_EQ(digest(pooled_transcript), digest(plain_transcript));
    EXPECT_EQ(pooled->challenges, plain->challenges);
    ASSERT_EQ(pooled->round_polys.size(), rounds);
    // A pooled round is a fixed array of two values and an ordinary one a vector, hence the
    // conversion before comparing.
    for (uint64_t k = 0; k < rounds; ++k)
      EXPECT_EQ(std::vector<B128>(pooled->round_polys[k].begin(), pooled->round_polys[k].end()),
                plain->round_polys[k]);
    EXPECT_EQ(pooled->final_value, plain->final_value);
    EXPECT_EQ(to_canonical(pooled->pooled_sum), pooled->final_value);

    // Each table's claims are the extensions at its own part of the point.
    const auto& r = pooled->challenges;
    for (size_t j = 0; j < vars.size(); ++j) {
      const SumcheckProblem& p = pool.problems[j];
      // A table of k variables uses the first k challenges. In the shape {3, 1, 0, 3} the second
      // table is evaluated at r[0] alone and its scale is (1 + r[1])(1 + r[2]).
      const std::span<const B128> at(r.data(), vars[j]);
      const auto dense = sumcheck_ref::dense_sources(p);
      B128 value;
      for (const auto& t : p.terms)
        value += t.coeff * sumcheck_ref::multilinear_eval(dense[t.source_indices[0]], at) *
                 sumcheck_ref::multilinear_eval(dense[t.source_indices[1]], at);
      // Stays one for a table that has all the pool's variables, as the loop then has nothing to
      // multiply.
      B128 scale = B128::one();
      for (uint64_t i = vars[j]; i < rounds; ++i) scale *= r[i] + B128::one();
      const PooledTableClaims& c = pooled->table_claims[j];
      EXPECT_EQ(c.value, value);
      EXPECT_EQ(c.scale, scale);
      // The tail is the second factor of the last term and the head that of the first. A table
      // without a leading term has one term, which counts as the tail, and its head must be zero.
      EXPECT_EQ(c.tail_eval,
                sumcheck_ref::multilinear_eval(dense[p.terms.back().source_indices[1]], at));
      EXPECT_EQ(c.head_eval, pool.lead[j] ? sumcheck_ref::multilinear_eval(
                                                dense[p.terms.front().source_indices[1]], at)
                                          : B128::zero());
    }
  }
}

// Tables large enough that their rounds are evaluated in chunks and folded on the pool give
// the same bytes on every pool, and those of one sumcheck over the extended tables.
TEST(PooledSumcheck, IdenticalOnEveryPool) {
  Rng rng(77);
  const std::vector<uint64_t> vars = {13, 12, 3, 0, 13};
  const Pool pool = make_pool(rng, 13, vars);
  const B128 claim = rng.b128();
  std::optional<PooledSumcheckOutput> first;
  std::array<uint8_t, 16> first_digest{};
  test_support::for_each_pool_size([&](size_t) {
    Transcript t = prefixed();
    auto out = prove_pooled_sumcheck(13, pool.problems, pool.lead, t, nullptr, nullptr, claim);
    ASSERT_TRUE(out.ok()) << out.error().message();
    // The first pool size supplies the reference and later ones are compared with it. The digest
    // is stored together with the output, as t ends with this call.
    if (!first) {
      first = std::move(out).value();
      first_digest = digest(t);
      return;
    }
    EXPECT_EQ(digest(t), first_digest);
    EXPECT_EQ(out->round_polys, first->round_polys);
    EXPECT_EQ(out->challenges, first->challenges);
    EXPECT_EQ(out->final_value, first->final_value);
    EXPECT_EQ(out->pooled_sum, first->pooled_sum);
    ASSERT_EQ(out->table_claims.size(), vars.size());
    for (size_t j = 0; j < vars.size(); ++j) {
      const PooledTableClaims& a = out->table_claims[j];
      const PooledTableClaims& b = first->table_claims[j];
      EXPECT_EQ(a.value, b.value) << "table " << j;
      EXPECT_EQ(a.head_eval, b.head_eval) << "table " << j;
      EXPECT_EQ(a.tail_eval, b.tail_eval) << "table " << j;
      EXPECT_EQ(a.scale, b.scale) << "table " << j;
    }
  });
  // A failed ASSERT inside the callback leaves only the callback, so first may still be empty here
  // and is checked before use.
  ASSERT_TRUE(first.has_value());
  Transcript plain_transcript = prefixed();
  auto plain = prove_sumcheck(pool.extended, plain_transcript, nullptr, nullptr, B128::zero());
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(digest(plain_transcript), first_digest);
  EXPECT_EQ(plain->final_value, first->final_value);
}

TEST(PooledSumcheck, MaskedRoundsTakeTwoPadEntriesEach) {
  Rng rng(8);
  const Pool pool = make_pool(rng, 4, {4, 2, 0});
  OneTimePad pad;
  for (int i = 0; i < 8; ++i) pad.entries.push_back(rng.b128());
  const B128 claim = rng.b128();
  Transcript t = prefixed();
  auto masked = prove_pooled_sumcheck(4, pool.problems, pool.lead, t, nullptr, &pad, claim);
  ASSERT_TRUE(masked.ok());
  EXPECT_EQ(pad.pos, 8u);
  // A verifier follows the masked rounds from the claim to the final value.
  Transcript v = prefixed();
  // Follows the claim in internal form, while the round values are canonical; this is why the loop
  // converts in both directions.
  B128 masked_claim = claim;
  for (size_t k = 0; k < 4; ++k) {
    const auto& w = masked->round_polys[k];
    // A round sends the values at points 1 and 2 but not at 0. The values at 0 and 1 add up to the
    // claim, so the one at 0 is the claim plus w[0], addition being its own inverse. All three are
    // absorbed before the challenge is drawn, and that order decides the challenge.
    const std::vector<B128> m{to_canonical(masked_claim + to_internal(w[0])), w[0], w[1]};
    v.absorb_element_vec("round_poly", m);
    EXPECT_EQ(v.challenge("challenge_r"), masked->challenges[k]);
    masked_claim = evaluate_round_poly(m, masked->challenges[k]);
  }
  // After the last round the claim has to be the final value, which is absorbed too before the
  // digests can match.
  EXPECT_EQ(to_canonical(masked_claim), masked->final_value);
  v.absorb_element("final_val", masked->final_value);
  EXPECT_EQ(digest(v), digest(t));

  // The unmasked round values are the masked ones minus the pad, point 1 first.
  Transcript t2 = prefixed();
  // Only round 0 is compared below. The masked values enter the transcript, so the two runs draw
  // different challenges from then on and their later rounds are not comparable.
  auto plain = prove_pooled_sumcheck(4, pool.problems, pool.lead, t2, nullptr, nullptr, claim);
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(to_internal(masked->round_polys[0][0]),
            to_internal(plain->round_polys[0][0]) + pad.entries[0]);
  EXPECT_EQ(to_internal(masked->round_polys[0][1]),
            to_internal(plain->round_polys[0][1]) + pad.entries[1]);

  // Seven entries cover rounds 0 to 2 and half of round 3, so the run fails in the last round.
  OneTimePad short_pad;
  short_pad.entries.assign(pad.entries.begin(), pad.entries.begin() + 7);
  Transcript t3 = prefixed();
  auto failed = prove_pooled_sumcheck(4, pool.problems, pool.lead, t3, nullptr, &short_pad, claim);
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(failed.error().is_protocol("outer", "one-time pad exhausted"));
}

// The tables' unmasked claims (their composite values first) are zeroed on release.
TEST(PooledSumcheck, TableClaimsAreZeroedOnRelease) {
  Rng rng(9);
  const Pool pool = make_pool(rng, 4, {4, 2, 0});
  OneTimePad pad;
  for (int i = 0; i < 8; ++i) pad.entries.push_back(rng.b128());
  // Created before the prover runs, so that it is already watching when the claims are released.
  const test_support::WipeWatch watch;
  std::vector<uint8_t> head;
  {
    Transcript t = prefixed();
    auto out = prove_pooled_sumcheck(4, pool.problems, pool.lead, t, nullptr, &pad, rng.b128());
    ASSERT_TRUE(out.ok());
    const PooledTableClaims& c = out->table_claims[0];
    // Copied out while the output is still alive. These are the leading values of table 0, the
    // first element of the claims, and they identify the block after it has been wiped.
    head = test_support::bytes_of({c.value, c.head_eval});
  }
  // The block is looked for after the scope has ended. Its size is that of three claims, one for
  // each table in {4, 2, 0}.
  EXPECT_TRUE(watch.saw_zeroed_block(3 * sizeof(PooledTableClaims), head));
}

TEST(PooledSumcheck, EdgeCasesAndErrors) {
  Rng rng(9);
  // No tables: every round polynomial is zero and so is the pooled sum.
  {
    Transcript t = prefixed();
    auto out = prove_pooled_sumcheck(3, {}, {}, t, nullptr, nullptr, B128::zero());
    ASSERT_TRUE(out.ok());
    for (const auto& w : out->round_polys) EXPECT_EQ(w, (std::array<B128, 2>{}));
    EXPECT_EQ(out->pooled_sum, B128::zero());
  }
  // No rounds: every table must be of zero variables; the final value is their sum.
  {
    const Pool pool = make_pool(rng, 0, {0, 0});
    Transcript t = prefixed();
    auto out =
        prove_pooled_sumcheck(0, pool.problems, pool.lead, t, nullptr, nullptr, B128::zero());
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(out->pooled_sum, out->table_claims[0].value + out->table_claims[1].value);
    const B128 claim = rng.b128();
    OneTimePad pad;
    Transcript t2 = prefixed();
    // The empty pad is enough because zero rounds draw no entries. With a pad the final value is
    // the claim itself, not the sum of the tables as in the unmasked run above.
    auto masked = prove_pooled_sumcheck(0, pool.problems, pool.lead, t2, nullptr, &pad, claim);
    ASSERT_TRUE(masked.ok());
    EXPECT_EQ(masked->final_value, to_canonical(claim));
  }
  struct Row {
    const char* name;
    uint64_t rounds;
    std::vector<uint64_t> vars;
    bool three_factors;
    const char* message;
  };
  const Row rows[] = {
      {"more variables than the pool", 2, {3}, false, "pooled table outlives the pool's variables"},
      {"no rounds, one variable", 0, {1}, false, "pooled table outlives the pool's variables"},
      {"a term of three factors", 2, {2}, true, "pooled eval round is not of degree 2"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The tables are built for the larger of the two counts so that the extended ones fit. The
    // prover below is still given row.rounds, which is what makes the first two rows fail.
    Pool pool = make_pool(rng, std::max<uint64_t>(row.rounds, row.vars[0]), row.vars);
    if (row.three_factors) {
      auto& idx = pool.problems[0].terms[0].source_indices;
      // Repeating an index turns the first term into a product of three factors without needing
      // another table.
      idx.push_back(idx[0]);
    }
    Transcript t = prefixed();
    const auto before = digest(t);
    auto out = prove_pooled_sumcheck(row.rounds, pool.problems, pool.lead, t, nullptr, nullptr,
                                     B128::zero());
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error(), ProverError::invariant_violation(row.message));
    if (row.three_factors) {
      EXPECT_EQ(digest(t), before);  // refused before round 0's record
    }
  }
  // The flag is already set when the prover starts, so the run must end in a cancellation and not
  // in a proof.
  const uint8_t cancel = 1;
  const Pool pool = make_pool(rng, 2, {2});
  Transcript t = prefixed();
  auto cancelled =
      prove_pooled_sumcheck(2, pool.problems, pool.lead, t, CancelFlag(&cancel), nullptr, {});
  ASSERT_FALSE(cancelled.ok());
  EXPECT_TRUE(is_cancellation(cancelled.error()));
}

// Uses tables of a single value, so the claims can be worked out by hand and no round has to be
// folded first.
TEST(PooledSumcheck, FinalClaimsOfATable) {
  std::vector<B128> a{B128(2, 0)}, b{B128(3, 0)}, c{B128(5, 0)};
  SumcheckProblem p;
  p.add_term(B128(7, 0), {PolyVariant::Values(a), PolyVariant::Values(b)});
  p.add_term(B128(11, 0), {});  // contributes its coefficient
  p.add_term(B128::one(), {PolyVariant::Values(c), PolyVariant::Values(a)});
  const SumcheckState st(p);
  const PooledTableClaims with = pooled_table_final_claims(true, p, st);
  // The value is 7 * 2 * 3 + 11 + 5 * 2 in field arithmetic, so the term without sources adds its
  // bare coefficient. The head is b = 3, second in the first term, and the tail is a = 2, second
  // in the last.
  EXPECT_EQ(with.value,
            B128(7, 0) * B128(2, 0) * B128(3, 0) + B128(11, 0) + B128(5, 0) * B128(2, 0));
  EXPECT_EQ(with.head_eval, B128(3, 0));
  EXPECT_EQ(with.tail_eval, B128(2, 0));
  EXPECT_EQ(with.scale, B128::one());
  EXPECT_EQ(pooled_table_final_claims(false, p, st).head_eval, B128::zero());
  // A problem without terms has no last term to take the tail from, so it aborts.
  EXPECT_THROW((void)pooled_table_final_claims(false, SumcheckProblem{}, st), Abort);
}

// The product path against the generic engine, round by round: every round's values and the
// final evaluations, for sizes on both sides of its four-lane threshold and across several
// parallel chunks, with shared sources, a square and non-unit coefficients; shapes it does
// not take are left to the generic engine.
TEST(ProductRounds, MatchesTheGenericEngineRoundByRound) {
  Rng rng(41);
  for (uint64_t n : {1, 2, 3, 4, 6, 7, 8, 9, 10, 14}) {
    SCOPED_TRACE(testing::Message() << "variables " << n);
    std::deque<std::vector<B128>> data;
    const size_t rows = size_t{1} << n;
    const auto& a = values(rng, rows, data);
    const auto& b = values(rng, rows, data);
    const auto& c = values(rng, rows, data);
    SumcheckProblem p;
    p.num_vars = n;
    p.add_term(B128::one(), {PolyVariant::Values(a), PolyVariant::Values(b)});
    p.add_term(rng.b128(), {PolyVariant::Values(c), PolyVariant::Values(a)});
    p.add_term(rng.b128(), {PolyVariant::Values(c), PolyVariant::Values(c)});
    ASSERT_TRUE(ProductRounds::fits(p));
    ProductRounds fast(p);
    SumcheckState generic(p);
    // The claim handed to both engines, zero for the first round. After that it is the previous
    // round polynomial at its challenge, so any difference would carry on into later rounds.
    B128 u;
    for (uint64_t k = 0; k < n; ++k) {
      const WipedVector<B128> v = fast.round_poly(u);
      ASSERT_EQ(v, generic.round_poly(u)) << "round " << k;
      const B128 r = rng.b128();
      u = evaluate_round_poly(v, r);
      // Both engines must be folded with the same challenge, and only after their round values
      // have been taken, as folding moves them on to the next round.
      fast.fold(r);
      generic.fold(r);
    }
    EXPECT_EQ(fast.final_evals(), generic.final_evals());
  }

  std::vector<B128> a(8), b(8), shorter(4);
  struct Shape {
    const char* name;
    std::function<void(SumcheckProblem&)> make;
  };
  // Each shape departs from an accepted product of two full tables in one respect. With 3
  // variables a full table has 8 rows, so the one with 4 is too short.
  const Shape others[] = {
      {"a column source",
       [&](SumcheckProblem& p) {
         p.add_term(B128::one(), {PolyVariant::Values(a),
                                  PolyVariant::Column(ColumnType::B128, b.data(), b.size())});
       }},
      {"three factors",
       [&](SumcheckProblem& p) {
         p.add_term(B128::one(),
                    {PolyVariant::Values(a), PolyVariant::Values(b), PolyVariant::Values(a)});
       }},
      {"a shorter source",
       [&](SumcheckProblem& p) {
         p.add_term(B128::one(), {PolyVariant::Values(a), PolyVariant::Values(shorter)});
       }},
      {"a minimum degree of 3",
       [&](SumcheckProblem& p) {
         p.add_term(B128::one(), {PolyVariant::Values(a), PolyVariant::Values(b)});
         // The factors alone would fit; asking for a minimum degree of 3 is what rules this
         // problem out.
         p.min_degree = 3;
       }},
  };
  for (const Shape& shape : others) {
    SumcheckProblem p;
    p.num_vars = 3;
    shape.make(p);
    EXPECT_FALSE(ProductRounds::fits(p)) << shape.name;
  }
}

}  // namespace
}  // namespace zintra
