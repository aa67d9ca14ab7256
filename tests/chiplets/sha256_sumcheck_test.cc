// The SHA-256 kernel inside the zerocheck: with the selected kernel the engine gives the generic
// run's rounds and transcript (honest and broken witnesses, random field values, direct round 0
// taken or refused, every pool size, inline in a main table beside a Keccak stretch; the wide
// sixteen-rounds tables are in the slow suite); the direct round against the eq-weighted
// block path, the forms it accepts, and an evaluation starting past point 2.
#include <gtest/gtest.h>

#include "chiplets/sha256/sha256_kernel.h"
#include "field/basis.h"
#include "sumcheck/internal/round_eval.h"
#include "sumcheck/internal/state.h"
#include "support/pool_sizes.h"
#include "support/random.h"
#include "support/sha256_tables.h"

namespace zintra {
namespace {

TEST(Sha256SumcheckTest, ProofsEqualTheGenericEngine) {
  // A flipped carry bit of the last round on block 0, row 1.
  auto flip_carry = [](uint64_t r) {
    return [r](test::Sha256Witness& w) { w.flip_bit(1, 32 + 5 * r + 10 * (r - 1) + 3, 17); };
  };
  const test::ShaEngineCase cases[] = {
      {"honest R1", 128, {1}, true, 1},
      {"honest R4", 64, {4}, true, 1},
      {"flipped R4", 64, {4, test::Sources::Witness, flip_carry(4)}, true, 1},
      {"flipped message R16",
       16,
       {16, test::Sources::Witness, [](test::Sha256Witness& w) { w.flip_bit(2, 8 + 5, 0); }},
       true,
       1},
      {"random R1", 64, {1, test::Sources::Random}, true, 0},
      {"refusing R4", 64, {4}, false, 0},
      {"inline R4", 64, {4, test::Sources::Witness, flip_carry(4)}, true, 1, 3},
      // Round 0 direct for both kernels, round 1 on the block path for both.
      {"keccak and sha R4", 32, {4}, true, 2, 0, true},
  };
  uint64_t seed = 2200;
  for (const test::ShaEngineCase& c : cases) test::expect_kernel_runs_equal_generic(c, seed++);
}

// Pair values of the kernel's sources on pairs [x0, x0 + 4), rows taken modulo the length.
std::vector<PairRow> block_pairs(const SumcheckState& st, const ChipletKernel& k, uint64_t x0) {
  std::vector<PairRow> pairs(st.sources().size());
  for (uint32_t f : k.source_indices()) {
    for (unsigned j = 0; j < 4; ++j) {
      const auto [lo, hi] =
          read_pair(st.sources(), st.pending_tensor(), f, (2 * (x0 + j)) % st.current_len());
      pairs[f].lo.lane[j] = lo;
      pairs[f].hi.lane[j] = hi;
    }
  }
  return pairs;
}

B128 naive_weight(const SourceState& eq, uint64_t pair) {
  if (eq.point.empty()) return B128::zero();
  B128 w = eq.scale;
  for (size_t k = 1; k < eq.point.size(); ++k)
    w *= (pair >> (k - 1)) & 1 ? eq.point[k] : eq.point[k] + B128::one();
  return w;
}

// direct_round against the block path over the same pairs, eq-weighted: 100 pairs (a chunk of
// 64 and one of 36), and all 128 pairs of the table (the last pair's next row wraps to row 0);
// eq points of 8, 1 and 0 coordinates.
TEST(Sha256SumcheckTest, DirectRoundEqualsTheBlockPath) {
  const auto t = test::make_sha_table(
      256,
      {4, test::Sources::Witness,
       [](test::Sha256Witness& w) {
         w.flip_bit(3, 32 + 5 * 4 + 7, 0);    // a carry word
         w.flip_bit(255, 0, 9);               // state_in, last row
         w.flip_bit(0, 8 + 15, 31);           // message, row 0
         w.flip_bit(77, 32 + 4 * 4 + 1, 20);  // maj
         w.flip_bit(14, 24 + 3, 5);           // state_out, even row before a block's last
       }},
      31);
  KernelList list = test::selected_kernels(*t, 4);
  ASSERT_EQ(list.size(), 1u);
  const ChipletKernel& k = *list[0];
  SumcheckState st(t->compiled.problem);
  ASSERT_TRUE(k.supports_direct_round(0, st.sources()));
  std::vector<B128> points;
  for (uint64_t i = 0; i < 5; ++i) points.push_back(to_internal(B128(i, 0)));
  std::vector<LaneRow> points4;
  for (const B128& p : points) points4.push_back(LaneRow::broadcast(p));
  test_support::Rng rng(8);
  struct Case {
    uint64_t pairs;
    size_t coords;
  };
  for (const Case c : {Case{100, 8}, Case{128, 8}, Case{100, 1}, Case{64, 0}}) {
    SCOPED_TRACE(testing::Message() << c.pairs << " pairs, " << c.coords << " coordinates");
    SourceState eq;
    eq.tag = source_tag::SCALED_EQ;
    eq.scale = rng.b128();
    eq.point = rng.b128s(c.coords);
    const uint64_t num_points = points.size();
    std::vector<B128> want(num_points);
    auto state = k.new_round_state();
    for (uint64_t x0 = 0; x0 < c.pairs; x0 += 4) {
      std::vector<LaneRow> out(16);
      k.evaluate_round(block_pairs(st, k, x0), points4, num_points, out, 2, *state);
      for (uint64_t w = 2; w < num_points; ++w)
        for (unsigned j = 0; j < 4 && x0 + j < c.pairs; ++j)
          want[w] += naive_weight(eq, x0 + j) * out[w].lane[j];
    }
    EXPECT_EQ(want[0], B128::zero());
    EXPECT_EQ(want[1], B128::zero());
    EXPECT_EQ(c.coords == 0, want[2].is_zero());
    for (uint64_t parallelism : {1, 4}) {
      std::vector<B128> acc(num_points + 2);  // entries past num_points stay untouched
      k.direct_round(0, st.sources(), eq, {}, c.pairs, std::span(points).subspan(2), parallelism,
                     acc, num_points);
      EXPECT_EQ(std::vector<B128>(acc.begin(), acc.begin() + num_points), want) << parallelism;
      EXPECT_TRUE(acc[num_points].is_zero() && acc[num_points + 1].is_zero());
      std::vector<B128> later(num_points);
      k.direct_round(1, st.sources(), eq, {}, c.pairs, std::span(points).subspan(1), parallelism,
                     later, num_points);
      EXPECT_EQ(later, std::vector<B128>(num_points));
    }
  }
}

// Starting after point 2 still steps the rows over the points below: skip 4 gives the values
// at points 4 and 5 of a run from point 0.
TEST(Sha256SumcheckTest, EvaluationFromALaterPoint) {
  const auto t = test::make_sha_table(16, {16, test::Sources::Random}, 5);
  KernelList list = test::selected_kernels(*t, 16);
  ASSERT_EQ(list.size(), 1u);
  SumcheckState st(t->compiled.problem);
  std::vector<LaneRow> points4;
  for (uint64_t i = 0; i < 6; ++i) points4.push_back(LaneRow::broadcast(to_internal(B128(i, 0))));
  const std::vector<PairRow> pairs = block_pairs(st, *list[0], 0);
  std::vector<LaneRow> all(16), late(16);
  auto s1 = list[0]->new_round_state(), s2 = list[0]->new_round_state();
  list[0]->evaluate_round(pairs, points4, 6, all, 0, *s1);
  list[0]->evaluate_round(pairs, points4, 6, late, 4, *s2);
  for (uint64_t w = 0; w < 16; ++w) EXPECT_EQ(late[w], w >= 4 && w < 6 ? all[w] : LaneRow{}) << w;
}

// Rounds split inside their blocks give the sums of the whole-block evaluation over all pairs,
// for every grouping of the kernels' parts, on pools of 1, 3 and 8 threads: R = 1, 4 and 16
// (the generic eq and other terms in their own task), and a main table holding a Keccak stretch
// beside SHA-256 (parts numbered across both kernels). The last rounds hold two pairs and one,
// a block's lanes left partly empty.
TEST(Sha256SumcheckTest, SplitRoundsEqualTheWholeBlocks) {
  struct Case {
    const char* what;
    uint64_t rows, r;
    bool keccak;
  };
  const Case cases[] = {{"R1", 128, 1, false},
                        {"R4", 256, 4, false},
                        {"R16", 64, 16, false},
                        {"keccak R4", 32, 4, true}};
  uint64_t seed = 70;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto t = test::make_sha_table(c.rows, {c.r}, seed++, 0, c.keccak);
    test_support::for_each_pool_size([&](size_t threads) {
      SCOPED_TRACE(testing::Message() << threads << " threads");
      SumcheckState st(t->compiled.problem, test::selected_kernels(*t, c.r));
      uint64_t parts = 0;
      for (const auto& k : st.kernels()) parts += k->round_parts();
      ASSERT_GT(parts, st.kernels().size());
      test_support::Rng rng(seed);
      const size_t nsrc = st.sources().size();
      std::vector<PairRow> block(nsrc);
      std::vector<LaneRow> point(nsrc);
      KernelStates states;
      uint64_t split_rounds = 0;
      for (uint64_t round = 0; round < st.num_vars(); ++round) {
        const uint64_t pairs = st.current_len() / 2;
        if (round > st.delayed_rounds()) {
          for (uint64_t skip : {0u, 1u}) {
            const RangeMode mode = round_mode(st, skip, false);
            ASSERT_TRUE(mode.kernels_on);
            prepare_kernel_states(st, mode, states);
            const WipedVector<B128> want =
                evaluate_round_range(st, 0, pairs, mode, block.data(), point.data(), states);
            for (uint64_t groups : {uint64_t{1}, uint64_t{2}, uint64_t{3}, parts}) {
              const RoundSplit plan{(pairs + 3) / 4, groups};
              EXPECT_EQ(evaluate_round_split(st, st.round_scratch(), pairs, mode, plan), want)
                  << "round " << round << ", skip " << skip << ", " << groups << " groups";
            }
          }
          ++split_rounds;
        }
        (void)st.round_poly(rng.b128());
        st.fold(rng.b128());
      }
      EXPECT_GE(split_rounds, 2u);
    });
  }
}

TEST(Sha256SumcheckTest, DirectRoundForms) {
  const auto t = test::make_sha_table(64, {4}, 9);
  KernelList list = test::selected_kernels(*t, 4);
  ASSERT_EQ(list.size(), 1u);
  const auto& k = dynamic_cast<const Sha256Kernel&>(*list[0]);
  SumcheckState st(t->compiled.problem);
  const std::vector<SourceState> round0(st.sources().begin(), st.sources().end());
  EXPECT_TRUE(k.supports_direct_round(0, round0));
  EXPECT_FALSE(k.supports_direct_round(1, round0));
  const Sha256KernelTables& tb = k.tables();
  const std::span<const uint32_t> ids = k.source_indices();
  const uint32_t positions[] = {tb.round_tables[3].t[sha256_table::CARRY + 9][31], tb.q,
                                tb.word_tables[2][7], tb.msg_tables[1][0]};
  for (uint32_t pos : positions) {
    std::vector<SourceState> s = round0;
    s[ids[pos]].tag = source_tag::DENSE;
    EXPECT_FALSE(k.supports_direct_round(0, s)) << pos;
  }
  {
    // A value column given as bits, and a bit column given as a value column.
    std::vector<SourceState> s = round0;
    s[ids[tb.word_tables[0][0]]].tag = source_tag::EXPAND_BIT + 2;
    EXPECT_FALSE(k.supports_direct_round(0, s));
    s = round0;
    s[ids[tb.round_tables[0].t[0][0]]].tag = source_tag::COLUMN + 3;
    EXPECT_FALSE(k.supports_direct_round(0, s));
  }
  st.fold(test_support::Rng(1).b128());
  EXPECT_FALSE(k.supports_direct_round(0, st.sources()));
}

}  // namespace
}  // namespace zintra
