// The sumcheck driver against the brute-force reference, a verifier replay, masking, thread
// and threshold independence, and the driver's errors.
#include "sumcheck/prove.h"

#include <gtest/gtest.h>

#include <array>
#include <optional>

#include "core/abort.h"
#include "core/parallel.h"
#include "field/basis.h"
#include "multilinear/poly_variant.h"
#include "prove_checks.h"
#include "sumcheck/interpolation.h"
#include "support/cancel_positions.h"
#include "support/pool_sizes.h"
#include "support/sumcheck_reference.h"
#include "support/wipe_watch.h"

namespace zintra {
namespace {

using sumcheck_ref::RandomOptions;
using sumcheck_ref::Rng;
using sumcheck_ref::Storage;
using namespace sumcheck_test;

struct Case {
  uint64_t num_vars;
  bool eq;
  size_t max_degree;
  size_t terms;
};

TEST(ProveSumcheck, MatchesReferenceOnRandomProblems) {
  const Case cases[] = {{1, true, 3, 3},  {2, false, 2, 3}, {3, true, 5, 5}, {4, false, 5, 4},
                        {5, true, 4, 6},  {6, false, 3, 5}, {7, true, 3, 4}, {0, true, 3, 2},
                        {0, false, 2, 2}, {3, true, 1, 2},  {6, true, 5, 3}, {7, false, 4, 3}};
  uint64_t seed = 1;
  for (const Case& c : cases) {
    for (int trial = 0; trial < 8; ++trial) {
      SCOPED_TRACE(testing::Message() << "n=" << c.num_vars << " eq=" << c.eq << " seed=" << seed);
      Rng rng(seed++);
      Storage st;
      RandomOptions o;
      o.num_vars = c.num_vars;
      o.eq = c.eq;
      o.max_degree = c.max_degree;
      o.terms = c.terms;
      const SumcheckProblem p = sumcheck_ref::random_problem(rng, o, st);
      Transcript t = prefixed(seed);
      auto out = prove_sumcheck(p, t, nullptr, nullptr, rng.b128());
      ASSERT_TRUE(out.ok()) << out.error().message();
      expect_matches_reference(p, *out, nullptr);
      const Transcript v = replay(*out, claimed_sum(p), prefixed(seed));
      EXPECT_EQ(digest(v), digest(t));
    }
  }
}

// A minimum degree above the longest term: every round sends that many values, all on the
// round polynomial of the terms, and the proof still replays.
TEST(ProveSumcheck, AMinimumDegreeSendsMoreValuesOfTheSamePolynomial) {
  uint64_t seed = 500;
  for (const bool eq : {true, false}) {
    for (const uint64_t max_degree : {2u, 3u}) {
      SCOPED_TRACE(testing::Message() << "eq " << eq << " max_degree " << max_degree);
      Rng rng(seed++);
      Storage st;
      RandomOptions o;
      o.num_vars = 4;
      o.eq = eq;
      o.max_degree = max_degree;
      SumcheckProblem p = sumcheck_ref::random_problem(rng, o, st);
      const auto ref_out = [&] {
        Transcript t = prefixed(seed);
        return prove_sumcheck(p, t, nullptr, nullptr, B128::zero());
      }();
      ASSERT_TRUE(ref_out.ok());
      p.min_degree = ref_out->round_polys[0].size() + 2;
      Transcript t = prefixed(seed);
      auto out = prove_sumcheck(p, t, nullptr, nullptr, B128::zero());
      ASSERT_TRUE(out.ok()) << out.error().message();
      const auto ref = sumcheck_ref::run_reference(p, out->challenges);
      for (size_t k = 0; k < p.num_vars; ++k) {
        ASSERT_EQ(out->round_polys[k].size(), p.min_degree);
        std::vector<B128> canon;
        for (const B128& x : ref.rounds[k]) canon.push_back(to_canonical(x));
        for (size_t i = 1; i <= p.min_degree; ++i)
          EXPECT_EQ(to_internal(out->round_polys[k][i - 1]),
                    evaluate_round_poly(canon, round_point(i)))
              << "round " << k << " point " << i;
      }
      EXPECT_EQ(out->final_value, to_canonical(ref.final_value));
      EXPECT_EQ(digest(replay(*out, claimed_sum(p), prefixed(seed))), digest(t));
    }
  }
}

TEST(ProveSumcheck, MaskedRoundsAndPadConsumption) {
  for (uint64_t seed = 100; seed < 106; ++seed) {
    Rng rng(seed);
    Storage st;
    RandomOptions o;
    o.num_vars = 2 + seed % 4;
    o.eq = seed % 2 == 0;
    const SumcheckProblem p = sumcheck_ref::random_problem(rng, o, st);
    size_t degree = 1;
    for (const auto& t : p.terms) degree = std::max(degree, t.source_indices.size());
    const size_t needed = p.num_vars * degree;  // R (N - 1)
    OneTimePad pad;
    for (size_t i = 0; i < needed + 3; ++i) pad.entries.push_back(rng.b128());
    const B128 claim = rng.b128();
    Transcript t = prefixed(seed);
    auto out = prove_sumcheck(p, t, nullptr, &pad, claim);
    ASSERT_TRUE(out.ok()) << out.error().message();
    EXPECT_EQ(pad.pos, needed);
    const std::vector<B128> entries(pad.entries.begin(), pad.entries.end());
    expect_matches_reference(p, *out, &entries);
    // m[0] + m[1] equals the masked running claim; the verifier follows from the claim.
    const Transcript v = replay(*out, claim, prefixed(seed));
    EXPECT_EQ(digest(v), digest(t));

    OneTimePad short_pad;
    short_pad.entries.assign(pad.entries.begin(), pad.entries.begin() + needed - 1);
    Transcript t2 = prefixed(seed);
    auto failed = prove_sumcheck(p, t2, nullptr, &short_pad, claim);
    ASSERT_FALSE(failed.ok());
    EXPECT_TRUE(failed.error().is_protocol("outer", "one-time pad exhausted"));
    EXPECT_EQ(short_pad.pos, needed - 1);
  }
}

// What the driver holds before masking is zeroed on release: every round's values (recognised
// by the reference's values at points 0 and 1, canonical) and the final evaluations.
TEST(ProveSumcheck, UnmaskedValuesAreZeroedOnRelease) {
  for (const bool eq : {false, true}) {
    SCOPED_TRACE(eq ? "zerocheck" : "sumcheck");
    Rng rng(eq ? 41 : 42);
    Storage st;
    RandomOptions o;
    o.num_vars = 5;
    o.eq = eq;
    const SumcheckProblem p = sumcheck_ref::random_problem(rng, o, st);
    OneTimePad pad;
    for (size_t i = 0; i < 16 * p.num_vars; ++i) pad.entries.push_back(rng.b128());
    const test_support::WipeWatch watch;
    std::vector<B128> challenges;
    {
      Transcript t = prefixed(1);
      auto out = prove_sumcheck(p, t, nullptr, &pad, rng.b128());
      ASSERT_TRUE(out.ok()) << out.error().message();
      challenges = out->challenges;
    }
    const auto ref = sumcheck_ref::run_reference(p, challenges);
    using test_support::bytes_of;
    for (size_t k = 0; k < p.num_vars; ++k)
      EXPECT_TRUE(watch.saw_zeroed_holding(
          bytes_of({to_canonical(ref.rounds[k][0]), to_canonical(ref.rounds[k][1])})))
          << "round " << k;
    EXPECT_TRUE(watch.saw_zeroed_block(p.sources.size() * sizeof(B128),
                                       bytes_of({ref.final_evals[0], ref.final_evals[1]})));
  }
}

// Zerochecks over combinations 64 levels deep, each level naming the one below two or three
// times (what a chain of Add or Sum nodes over one shared node lowers to), with levels of the
// chain read by terms of their own: every table size reads them through whole blocks, partial
// blocks and single pairs, and matches the reference on every pool. Reading the parts again
// at every use would take 2^64 reads.
TEST(ProveSumcheck, DeepSharedCombinationsMatchTheReference) {
  for (const uint64_t width : {2u, 3u}) {
    for (const uint64_t n : {1u, 2u, 3u, 5u}) {
      SCOPED_TRACE(testing::Message() << "width " << width << " num_vars " << n);
      Rng rng(10 * width + n);
      const std::vector<B128> a = rng.b128s(uint64_t{1} << n), b = rng.b128s(uint64_t{1} << n);
      SumcheckProblem p;
      p.num_vars = n;
      p.sources.push_back(PolyVariant::ScaledEq(B128::one(), rng.b128s(n)));
      p.eq_source = 0;
      p.sources.push_back(PolyVariant::Values(a));
      p.sources.push_back(PolyVariant::Values(b));
      p.sources.push_back(PolyVariant::LinearCombination({1, 2}, {rng.b128(), B128::one()}));
      for (int level = 0; level < 64; ++level) {
        const uint64_t below = p.sources.size() - 1;
        p.sources.push_back(
            PolyVariant::LinearCombination(std::vector<uint64_t>(width, below), rng.b128s(width)));
      }
      const uint64_t top = p.sources.size() - 1;
      // Terms without the eq factor: a zerocheck's eq part must vanish on every row, the
      // other part need not, and it is read through the same blocks, partial blocks and pairs.
      p.terms = {{B128::one(), {top}},
                 {rng.b128(), {top, 1}},
                 {rng.b128(), {top - 9, 2}},
                 {rng.b128(), {top, top - 30}}};
      test_support::for_each_pool_size([&](size_t) {
        Transcript t = prefixed(n);
        auto out = prove_sumcheck(p, t, nullptr, nullptr, B128::zero());
        ASSERT_TRUE(out.ok()) << out.error().message();
        expect_matches_reference(p, *out, nullptr);
      });
    }
  }
}

TEST(ProveSumcheck, IndependentOfThreadsAndThresholds) {
  // 11 variables: round 0 has 1024 pairs (the sequential limit), 12 variables: 2048 (chunked).
  for (uint64_t n : {11u, 12u}) {
    Rng rng(n);
    Storage st;
    RandomOptions o;
    o.num_vars = n;
    o.max_degree = 3;
    o.terms = 3;
    const SumcheckProblem p = sumcheck_ref::random_problem(rng, o, st);
    const auto base = run_in(1, p);
    expect_matches_reference(p, base.first, nullptr);
    for (size_t threads : test_support::POOL_SIZES) {
      SCOPED_TRACE(testing::Message() << "n=" << n << " threads=" << threads);
      const auto other = run_in(threads, p);
      expect_same(base.first, other.first);
      EXPECT_EQ(base.second, other.second);
    }
  }
}

// An eq coordinate of one zeroes the eq factor at point 0 of its round, so that round cannot
// derive the eq part at 0 from the claim and evaluates it instead.
TEST(ProveSumcheck, RoundsWithAnEqCoordinateOfOneMatchTheReference) {
  struct Row {
    const char* name;
    uint64_t num_vars;
    uint64_t first;  // coordinates first, first + step, ... below num_vars are one
    uint64_t step;
  };
  const Row rows[] = {
      {"every coordinate", 5, 0, 1},
      {"every other round", 6, 1, 2},
      {"only the last round", 4, 3, 4},
      {"every round from the third on", 7, 2, 1},
      {"every third round, chunked on the pool", 12, 1, 3},
  };
  uint64_t seed = 500;
  for (const Row& row : rows) {
    Rng rng(seed++);
    Storage st;
    RandomOptions o;
    o.num_vars = row.num_vars;
    o.max_degree = 4;
    SumcheckProblem p = sumcheck_ref::random_problem(rng, o, st);
    std::vector<B128>& point = p.sources[*p.eq_source].point;
    for (uint64_t k = row.first; k < row.num_vars; k += row.step) point[k] = B128::one();
    // A combination may read the eq source: balance the changed composite once more.
    sumcheck_ref::balance_zerocheck(p, rng, st);
    const B128 claim = claimed_sum(p);
    test_support::for_each_pool_size([&](size_t) {
      SCOPED_TRACE(row.name);  // the pool's worker does not see the traces of this thread
      Transcript t = prefixed(seed);
      auto out = prove_sumcheck(p, t, nullptr, nullptr, B128::zero());
      ASSERT_TRUE(out.ok()) << out.error().message();
      expect_matches_reference(p, *out, nullptr);
      EXPECT_EQ(digest(replay(*out, claim, prefixed(seed))), digest(t));
    });
  }
}

TEST(ProveSumcheck, FoldPassIdenticalAroundItsThreshold) {
  // current_len x sources = 2^11 x 8 = 16384 folds sequentially, 2^11 x 9 on the pool.
  for (size_t nsrc : {8u, 9u}) {
    Rng rng(nsrc);
    Storage st;
    SumcheckProblem p;
    p.num_vars = 11;
    std::vector<PolyVariant> cols;
    for (size_t i = 0; i < nsrc; ++i) {
      auto& v = st.words.emplace_back(size_t{1} << 10);  // 2^11 B32 elements
      for (uint64_t& e : v) e = rng.next();
      cols.push_back(PolyVariant::Column(ColumnType::B32, v.data(), size_t{1} << 11));
    }
    for (size_t i = 0; i < nsrc; ++i) p.add_term(rng.b128(), {cols[i], cols[(i + 1) % nsrc]});
    ASSERT_EQ(p.sources.size(), nsrc);
    const auto base = run_in(1, p);
    expect_matches_reference(p, base.first, nullptr);
    for (size_t threads : test_support::POOL_SIZES) {
      SCOPED_TRACE(testing::Message() << "threads=" << threads);
      expect_same(base.first, run_in(threads, p).first);
    }
  }
}

TEST(ProveSumcheck, ExplicitDelayedRoundsMatchTheDefault) {
  Rng rng(42);
  Storage st;
  RandomOptions o;
  o.num_vars = 6;
  SumcheckProblem p = sumcheck_ref::random_problem(rng, o, st);
  const auto base = run_in(1, p);
  for (uint64_t delayed : {2u, 3u, 6u}) {
    p.delayed_rounds = delayed;
    expect_same(base.first, run_in(1, p).first);
  }
}

TEST(ProveSumcheck, CancelBeforeRoundZeroWritesNothing) {
  Rng rng(5);
  Storage st;
  const SumcheckProblem p = sumcheck_ref::random_problem(rng, {}, st);
  const uint8_t cancel = 1;
  Transcript t = prefixed(1);
  const auto before = digest(t);
  OneTimePad pad;
  pad.entries.resize(100);
  auto out = prove_sumcheck(p, t, CancelFlag(&cancel), &pad, B128::zero());
  ASSERT_FALSE(out.ok());
  EXPECT_TRUE(is_cancellation(out.error()));
  EXPECT_EQ(digest(t), before);
  EXPECT_EQ(pad.pos, 0u);
}

// The flag is polled before every round and, in a long one, every few blocks of its sums and
// sources of its fold: set at any poll, the sumcheck stops there with the cancellation error
// (on one thread, with no poll after it); one past the last, it gives the uncancelled proof.
TEST(ProveSumcheck, PollsBeforeEveryRoundAndWithinLongOnes) {
  for (const uint64_t n : {4u, 11u}) {
    SCOPED_TRACE(n);
    Rng rng(6 + n);
    Storage st;
    RandomOptions o;
    o.num_vars = n;
    const SumcheckProblem p = sumcheck_ref::random_problem(rng, o, st);
    with_pool_threads(1, [&] {
      auto run = [&](CancelFlag flag) {
        Transcript t = prefixed(1);
        return prove_sumcheck(p, t, flag, nullptr, B128::zero());
      };
      const auto whole = run(CancelFlag());
      ASSERT_TRUE(whole.ok());
      CancelCountdown all(UINT64_MAX);
      ASSERT_TRUE(run(all.flag()).ok());
      const uint64_t polls = all.polls();
      EXPECT_GE(polls, n);
      // 1,024 pairs in round 0: polls inside the rounds.
      EXPECT_GT(polls, n > 4 ? 2 * n : n - 1);
      std::vector<uint64_t> at = test_support::cancel_positions(polls);
      at.push_back(polls + 1);
      for (const uint64_t k : at) {
        CancelCountdown countdown(k);
        const auto out = run(countdown.flag());
        const bool cancelled = k <= polls;
        ASSERT_EQ(out.ok(), !cancelled) << k;
        if (cancelled) {
          EXPECT_TRUE(is_cancellation(out.error())) << k;
        } else {
          EXPECT_EQ(out->round_polys, whole->round_polys);
          EXPECT_EQ(out->final_evals, whole->final_evals);
        }
        EXPECT_EQ(countdown.polls(), std::min(k, polls)) << k;
      }
    });
  }
}

TEST(ProveSumcheck, ZeroVariables) {
  Rng rng(9);
  Storage st;
  RandomOptions o;
  o.num_vars = 0;
  o.eq = false;
  const SumcheckProblem p = sumcheck_ref::random_problem(rng, o, st);
  const uint8_t cancel = 1;  // never read without rounds
  const B128 claim = rng.b128();
  for (bool masked : {false, true}) {
    OneTimePad pad;
    Transcript t = prefixed(3);
    auto out = prove_sumcheck(p, t, CancelFlag(&cancel), masked ? &pad : nullptr, claim);
    ASSERT_TRUE(out.ok());
    EXPECT_TRUE(out->round_polys.empty());
    const auto dense = sumcheck_ref::dense_sources(p);
    for (size_t f = 0; f < dense.size(); ++f) EXPECT_EQ(out->final_evals[f], dense[f][0]);
    EXPECT_EQ(out->final_value, to_canonical(masked ? claim : claimed_sum(p)));
    Transcript expect = prefixed(3);
    expect.absorb_element("final_val", out->final_value);
    EXPECT_EQ(digest(t), digest(expect));
  }
}

TEST(ProveSumcheck, ErrorTable) {
  Rng rng(11);
  Storage st;
  RandomOptions o;
  o.num_vars = 3;
  const SumcheckProblem base = sumcheck_ref::random_problem(rng, o, st);
  struct Row {
    const char* name;
    std::optional<uint64_t> delayed;
    std::optional<uint64_t> eq;
    const char* message;
  };
  const uint64_t nsrc = base.sources.size();
  uint64_t plain_index = 0;
  while (base.sources[plain_index].tag == PolyVariant::TAG_SCALED_EQ) ++plain_index;
  const Row rows[] = {
      {"delayed 1", 1, base.eq_source, "sm02"},
      {"delayed above n", 4, base.eq_source, "sm02"},
      {"delayed checked first", 1, nsrc, "sm02"},
      {"eq index past sources", std::nullopt, nsrc, "sm03"},
      {"eq not a ScaledEq", std::nullopt, plain_index, "sm03"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SumcheckProblem p = base;
    p.delayed_rounds = row.delayed;
    p.eq_source = row.eq;
    Transcript t = prefixed(2);
    const auto before = digest(t);
    auto out = prove_sumcheck(p, t, nullptr, nullptr, B128::zero());
    ASSERT_FALSE(out.ok());
    EXPECT_TRUE(out.error().is_protocol("sumcheck", row.message)) << out.error().message();
    EXPECT_EQ(digest(t), before);
  }
  OneTimePad pad;
  pad.entries.resize(4);
  const B128 one_value[] = {B128::one()};
  auto m = mask_round_values(one_value, pad, B128::zero());
  ASSERT_FALSE(m.ok());
  EXPECT_TRUE(m.error().is_protocol("sumcheck", "sm01"));
}

}  // namespace
}  // namespace zintra
