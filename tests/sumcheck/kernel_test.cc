// The chiplet-kernel interface: a test kernel that evaluates a range of eq terms itself (per
// block, and by brute force in the direct rounds it takes) leaves every proof unchanged; the
// round state, fold_kernel_rows and the coverage aborts.
#include "sumcheck/kernel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>

#include "core/abort.h"
#include "multilinear/poly_variant.h"
#include "prove_checks.h"
#include "sumcheck/internal/round_eval.h"
#include "sumcheck/internal/state.h"
#include "sumcheck/interpolation.h"
#include "support/expect_abort.h"
#include "support/pool_sizes.h"
#include "support/sumcheck_reference.h"

namespace zintra {
namespace {

using sumcheck_ref::PackedOptions;
using sumcheck_ref::RandomOptions;
using sumcheck_ref::Rng;
using sumcheck_ref::Storage;
using namespace sumcheck_test;

// The counters are atomic because the kernel's const methods may run on several pool threads at
// once. Kernels hold a reference to this object, so it has to outlive them.
struct Calls {
  std::atomic<uint64_t> blocks{0};
  std::atomic<uint64_t> direct{0};
};

// Adds nothing to its base. It exists as a distinct type, so that kernel_state_as can tell a state
// made by this kernel from a plain KernelRoundState.
class TestState : public KernelRoundState {
 public:
  using KernelRoundState::KernelRoundState;
};

// Scratch of one direct-round task: the factor values at one point.
struct DirectScratch {
  std::vector<B128> values;
};

// Evaluates the eq terms [start, end) of a problem (eq factor removed, own coefficients).
class TestKernel : public ChipletKernel {
 public:
  // Picks the kernel's terms by their position among the eq terms, not by their index in p.terms.
  // An eq term is one whose last source is the eq source; that last index is dropped from the
  // stored copy, since the eq weight is applied outside evaluate_round. A range of {1, 4} keeps
  // the second, third and fourth eq terms. The problem must have an eq source if it has a term
  // with sources, because eq_source is dereferenced here.
  TestKernel(const SumcheckProblem& p, TermRange range, std::set<uint64_t> direct_modes,
             Calls& calls)
      : range_(range), direct_modes_(std::move(direct_modes)), calls_(calls) {
    std::set<uint32_t> ids;
    uint64_t position = 0;
    for (const SumcheckTerm& t : p.terms) {
      if (t.source_indices.empty() || t.source_indices.back() != *p.eq_source) continue;
      if (position >= range.start && position < range.end) {
        terms_.push_back({t.coeff, {t.source_indices.begin(), t.source_indices.end() - 1}});
        for (uint64_t f : terms_.back().source_indices) ids.insert(static_cast<uint32_t>(f));
      }
      // Advances for eq terms alone; the continue above skips the others, which keeps position in
      // step with the numbering of the range.
      ++position;
    }
    // The set leaves the ids sorted and without duplicates. KernelRoundState throws on unsorted
    // ids, so this order is needed by new_round_state.
    ids_.assign(ids.begin(), ids.end());
  }

  // Adds the covered terms' values for one block to out, one row for each round point from skip
  // on. The factor rows for a point are first placed in the state, in the order of ids_, and then
  // multiplied term by term. The eq factor is left out of these sums.
  void evaluate_round(std::span<const PairRow> pairs, std::span<const LaneRow> points,
                      uint64_t num_points, std::span<LaneRow> out, uint64_t skip,
                      KernelRoundState& state) const override {
    TestState& st = kernel_state_as<TestState>(state, "kt01");
    ++calls_.blocks;
    for (uint64_t w = skip; w < std::min<uint64_t>(num_points, out.size()); ++w) {
      // At points 0 and 1 a factor is simply its low or high row, so those are copied. From point
      // 2 on the rows are interpolated by fold_kernel_rows.
      if (w < 2) {
        for (size_t i = 0; i < ids_.size(); ++i) {
          check(ids_[i] < pairs.size(), "test kernel source out of bounds");
          st.rows[i] = w == 0 ? pairs[ids_[i]].lo : pairs[ids_[i]].hi;
        }
      } else {
        fold_kernel_rows(st, ids_, pairs, points, w);
      }
      for (const SumcheckTerm& t : terms_) {
        LaneRow q = LaneRow::broadcast(t.coeff);
        // positions turns a source id into its slot in rows. With ids 2, 5 and 9, source 5 is
        // found in slot 1.
        for (uint64_t f : t.source_indices) q = mul4(q, st.rows[st.positions[f]]);
        // Added, not assigned, so that contributions already in out are kept.
        out[w] += q;
      }
    }
  }

  TermRange covered_term_indices() const override { return range_; }
  std::span<const uint32_t> source_indices() const override { return ids_; }
  std::unique_ptr<KernelRoundState> new_round_state() const override {
    return std::make_unique<TestState>(ids_);
  }
  bool supports_direct_round(uint64_t mode, std::span<const SourceState>) const override {
    return direct_modes_.count(mode) != 0;
  }

  // Computes the covered terms' share of a whole round by brute force, eq weight included, and
  // adds it to acc through chunks run in parallel. Unlike evaluate_round it has to apply the eq
  // factor itself. A mode that was not accepted returns before the call is counted and leaves acc
  // untouched.
  void direct_round(uint64_t mode, std::span<const SourceState> sources,
                    const SourceState& eq_source, std::span<const B128> tensor, uint64_t num_pairs,
                    std::span<const B128> points, uint64_t parallelism, std::span<B128> acc,
                    uint64_t num_points) const override {
    if (!direct_modes_.count(mode)) return;
    ++calls_.direct;
    // points omits the first skip round points while acc still has a slot for them. With
    // num_points = 4 and three points, skip is 1 and points[0] belongs to slot 1.
    const uint64_t skip = num_points - points.size();
    run_direct_chunks<DirectScratch>(
        num_pairs, parallelism, acc.first(num_points),
        [&](DirectScratch& scratch, uint64_t lo, uint64_t hi, std::span<B128> values) {
          for (uint64_t x = lo; x < hi; ++x) {
            B128 e = eq_source.scale;
            // Builds the eq weight of pair x from the coordinates after the first, as coordinate 0
            // is the variable of this round. A set bit k of the row 2x takes point[k], a clear one
            // point[k] + 1. For x = 1 the row is 2, so point[1] is taken as it is and later
            // coordinates get the + 1.
            for (size_t k = 1; k < eq_source.point.size(); ++k)
              e *= ((2 * x) >> k) & 1 ? eq_source.point[k] : eq_source.point[k] + B128::one();
            for (uint64_t w = skip; w < num_points; ++w) {
              const B128 at = points[w - skip];
              B128 sum;
              for (const SumcheckTerm& t : terms_) {
                // Clearing keeps the capacity, so the inner loop does not allocate anew for each
                // term.
                scratch.values.clear();
                for (uint64_t f : t.source_indices) {
                  const auto [a0, a1] = read_pair(sources, tensor, f, 2 * x);
                  // The line through the pair's two values: at = 0 gives a0, and at = 1 gives a0 +
                  // a0 + a1 = a1, since equal values cancel in this field.
                  scratch.values.push_back(a0 + at * (a0 + a1));
                }
                B128 q = t.coeff;
                for (const B128& v : scratch.values) q *= v;
                sum += q;
              }
              values[w] += e * sum;
            }
          }
        });
  }

 private:
  TermRange range_;
  std::set<uint64_t> direct_modes_;
  Calls& calls_;
  std::vector<SumcheckTerm> terms_;
  std::vector<uint32_t> ids_;
};

struct KernelSpec {
  TermRange range;
  std::set<uint64_t> direct_modes;
};

// Runs each problem once without kernels and once with them, and demands equal results. The cases
// vary the covered ranges, the modes taken directly and the thread count.
TEST(ChipletKernel, KernelsLeaveTheProofUnchanged) {
  struct Case {
    uint64_t num_vars;
    size_t threads;
    std::vector<KernelSpec> kernels;
  };
  const Case cases[] = {
      {5, 1, {{{0, 3}, {}}}},
      {5, 4, {{{1, 4}, {0, 1, 2, 3, 4}}}},
      {6, 1, {{{0, 2}, {1, 3}}, {{3, 5}, {1, 2, 3}}}},  // direct only where both accept
      {4, 4, {{{2, 2}, {0}}, {{0, 5}, {0, 2}}}},        // an empty range
      {12, 4, {{{0, 2}, {0, 2}}, {{2, 4}, {0, 2, 5}}}},
      {12, 1, {{{1, 5}, {}}}},
  };
  uint64_t seed = 300;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "n=" << c.num_vars << " threads=" << c.threads);
    Rng rng(seed++);
    Storage storage;
    RandomOptions o;
    o.num_vars = c.num_vars;
    o.max_degree = 4;
    o.terms = 5;
    SumcheckProblem p = sumcheck_ref::random_problem(rng, o, storage);
    // Coordinates of one give later rounds with skip 0.
    std::vector<B128>& point = p.sources[*p.eq_source].point;
    for (size_t k = 1; k < point.size(); k += 3) point[k] = B128::one();
    Calls calls;
    // A fresh list is built for each state, since the list holds unique pointers and is moved into
    // the state that uses it.
    auto make = [&] {
      KernelList list;
      for (const KernelSpec& k : c.kernels)
        list.push_back(std::make_unique<TestKernel>(p, k.range, k.direct_modes, calls));
      return list;
    };
    const auto plain = run_in(c.threads, p);
    const auto kernels = run_in(c.threads, p, make);
    expect_same(plain.first, kernels.first);
    EXPECT_EQ(plain.second, kernels.second);
    EXPECT_GT(calls.blocks.load(), 0u);
    // A direct round needs every kernel to accept the mode, so one empty set rules it out. Testing
    // for non-empty sets is enough here because the sets within a case share a mode: {1, 3} and
    // {1, 2, 3} share 1 and 3. A new case with disjoint sets would break this shortcut.
    bool any_direct = !c.kernels.empty();
    for (const KernelSpec& k : c.kernels) any_direct &= !k.direct_modes.empty();
    EXPECT_EQ(calls.direct.load() > 0, any_direct);
  }
}

// A small table of heavy rows: every round down to eight pairs goes to the pool in chunks of
// whole blocks or whole 64-row windows of the packed bit groups, with a kernel in the blocks
// (its round states kept from round to round). The proof equals the one of the calling thread
// alone and the reference, for every pool size.
TEST(ChipletKernel, HeavySmallTablesShareTheirRoundsOnThePool) {
  Rng rng(41);
  Storage storage;
  PackedOptions o;
  o.num_vars = 7;
  o.delayed_rounds = 2;
  o.full_b64 = true;
  SumcheckProblem p = sumcheck_ref::packed_problem(rng, o, storage);
  // Heavy rows: products of three bit sources times eq, then balanced once more.
  const uint64_t eq = *p.eq_source;
  for (int i = 0; i < 1500; ++i)
    p.terms.push_back({rng.b128(), {rng.below(64), rng.below(eq), rng.below(eq), eq}});
  sumcheck_ref::balance_zerocheck(p, rng, storage);
  // Counted after balancing, which can add terms. The range below then covers about a sixth of the
  // eq terms: 1500 of them would give {500, 750}.
  const uint64_t eq_terms = std::count_if(p.terms.begin(), p.terms.end(), [&](const auto& t) {
    return !t.source_indices.empty() && t.source_indices.back() == eq;
  });
  Calls calls;
  auto make = [&] {
    KernelList list;
    list.push_back(std::make_unique<TestKernel>(p, TermRange{eq_terms / 3, eq_terms / 2},
                                                std::set<uint64_t>{}, calls));
    return list;
  };
  const auto alone = run_in(1, p);
  expect_matches_reference(p, alone.first, nullptr);
  test_support::for_each_pool_size([&](size_t threads) {
    // The rounds this test is about are shared out on two threads and more.
    SumcheckState st(p, make());
    for (uint64_t r = 0; r < p.num_vars; ++r) {
      const uint64_t pairs = st.current_len() / 2;
      // The plan is taken before round_poly and fold, while the state still describes this round.
      // With 7 variables the pairs go 64, 32, 16, 8 and on down, so the first four rounds have to
      // be split.
      const RoundSchedule plan = schedule_round(st, round_mode(st, r == 0 ? 2 : 1, false), pairs);
      if (threads >= 2 && pairs >= 8) {
        EXPECT_GT(plan.chunks, 1u) << "round " << r;
      }
      // At least, not exactly: chunks are made of whole blocks or windows, so the last one may
      // reach past the final pair.
      EXPECT_GE(plan.chunks * plan.size, pairs);
      (void)st.round_poly(B128::zero());
      st.fold(rng.b128());
    }
  });
  for (size_t threads : test_support::POOL_SIZES) {
    SCOPED_TRACE(testing::Message() << "threads=" << threads);
    const auto shared = run_in(threads, p, make);
    expect_same(alone.first, shared.first);
    EXPECT_EQ(alone.second, shared.second);
  }
}

TEST(ChipletKernel, RoundStateAndItsKind) {
  const uint32_t ids[] = {2, 5, 9};
  const KernelRoundState st(ids);
  // The table runs up to the largest id, so it has ten entries for an id of 9. Ids that are not
  // listed read 0, the same as the first listed one, so a lookup is meaningful for listed ids
  // alone.
  EXPECT_EQ(st.positions, (std::vector<uint32_t>{0, 0, 0, 0, 0, 1, 0, 0, 0, 2}));
  EXPECT_EQ(st.rows.size(), 3u);
  EXPECT_EQ(st.deltas, std::vector<LaneRow>(3));
  EXPECT_TRUE(KernelRoundState({}).positions.empty());
  const uint32_t unsorted[] = {9, 3};
  EXPECT_THROW(KernelRoundState{unsorted}, Abort);
  KernelRoundState base(ids);
  EXPECT_ABORT(kernel_state_as<TestState>(base, "kt01"), "kt01");
}

TEST(ChipletKernel, FoldKernelRowsWalksThePoints) {
  Rng rng(17);
  std::vector<LaneRow> points;
  for (uint64_t i = 0; i < 16; ++i) points.push_back(LaneRow::broadcast(round_point(i)));
  std::vector<PairRow> pairs(6);
  for (PairRow& p : pairs)
    for (size_t j = 0; j < 4; ++j) {
      // Every lane gets its own random value, so a mix-up between lanes would show.
      p.lo.lane[j] = rng.b128();
      p.hi.lane[j] = rng.b128();
    }
  const uint32_t ids[] = {1, 4, 5};
  KernelRoundState st(ids);
  // One state is carried through the points in rising order from 2, the way evaluate_round uses
  // it.
  for (uint64_t b = 2; b < 16; ++b) {
    fold_kernel_rows(st, ids, pairs, points, b);
    for (size_t i = 0; i < 3; ++i) {
      const PairRow& p = pairs[ids[i]];
      EXPECT_EQ(st.rows[i], p.lo + mul4(p.lo + p.hi, points[b])) << "b=" << b << " i=" << i;
    }
  }
  // The point index must lie inside points: 16 is one past the end of sixteen points, and 2 one
  // past the end of two.
  EXPECT_THROW(fold_kernel_rows(st, ids, pairs, points, 16), Abort);
  EXPECT_THROW(fold_kernel_rows(st, ids, pairs, std::span(points).first(2), 2), Abort);
}

TEST(ChipletKernel, CoverageAborts) {
  Rng rng(5);
  Storage storage;
  RandomOptions o;
  o.num_vars = 3;
  o.terms = 3;  // three eq terms and the balancing one
  o.other_terms = false;
  const SumcheckProblem p = sumcheck_ref::random_problem(rng, o, storage);
  Calls calls;
  // The problem has four eq terms, numbered 0 to 3. Range {3, 5} therefore fails at 4, and {0, 3}
  // with {2, 4} collide at 2. In the last row both ranges are empty, {3, 1} because its start lies
  // past its end, and an empty range is accepted.
  struct Row {
    std::vector<TermRange> ranges;
    const char* text;  // nullptr: binds
  };
  const Row rows[] = {
      {{{3, 5}}, "kernel covered_term_indices out of range: idx=4, len=4"},
      {{{0, 3}, {2, 4}}, "kernel covered_term_indices overlap at eq_term 2"},
      {{{0, 2}, {2, 4}}, nullptr},
      {{{3, 1}, {0, 0}}, nullptr},
  };
  for (const Row& row : rows) {
    KernelList list;
    for (const TermRange& r : row.ranges)
      list.push_back(std::make_unique<TestKernel>(p, r, std::set<uint64_t>{}, calls));
    if (row.text == nullptr) {
      const SumcheckState st(p, std::move(list));
      EXPECT_EQ(st.kernels().size(), row.ranges.size());
      continue;
    }
    EXPECT_ABORT(SumcheckState(p, std::move(list)), row.text);
  }
  // Without eq terms any non-empty range is out of range.
  SumcheckProblem no_eq = p;
  no_eq.eq_source.reset();
  KernelList list;
  // The kernel is built from p, not no_eq, because its constructor dereferences the eq source. The
  // state is what gets the problem without one.
  list.push_back(std::make_unique<TestKernel>(p, TermRange{0, 1}, std::set<uint64_t>{}, calls));
  EXPECT_ABORT(SumcheckState(no_eq, std::move(list)),
               "kernel covered_term_indices out of range: idx=0, len=0");
}

}  // namespace
}  // namespace zintra
