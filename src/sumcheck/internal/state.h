// SumcheckState: the round state of one sumcheck. Built once from a SumcheckProblem, it holds
// the working sources, the terms sorted into the shapes the round evaluator needs, the round
// points and extension weights and the round counters. After set-up only fold changes it;
// everything else reads it.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <vector>

#include "core/cancel.h"
#include "core/function_ref.h"
#include "core/wiping.h"
#include "field/b128.h"
#include "sumcheck/bit_planes.h"
#include "sumcheck/internal/bit_group.h"
#include "sumcheck/kernel.h"
#include "sumcheck/lane_row.h"
#include "sumcheck/problem.h"
#include "sumcheck/source_state.h"

namespace zintra {

// A coefficient in four lanes; flag 0 means one (no product is applied).
struct LaneCoeff {
  uint8_t flag = 0;
  LaneRow coeff;
};

// A maximal stretch [start, end) of uncovered eq terms in one term group (or in none); coeff
// is the group's coefficient, which the run's sum is multiplied by once.
struct TermRun {
  LaneCoeff coeff;
  uint64_t start = 0;
  uint64_t end = 0;
  // Linear in its other factors: every term is the factors `common` times at most one factor
  // of its own (single[t - start], NO_FACTOR for none). The run's value at a round point then
  // follows from its linear part at points 0 and 1.
  bool linear = false;
  std::vector<uint32_t> common;
  std::vector<uint32_t> single;
  static constexpr uint32_t NO_FACTOR = 0xFFFFFFFF;
};

// Live sources of one evaluation mode.
struct LiveSet {
  std::vector<uint64_t> ungrouped;   // live entries of ungrouped_sources, in order
  std::vector<uint8_t> group_flags;  // one per BitGroup
};

// One term of a flattened list.
struct TermView {
  B128 coeff;
  std::span<const uint32_t> source_indices;
};

// A term list flattened for the block loops: factors of term t are
// factors[start[t] .. start[t + 1]), its coefficient coeffs[t].
struct FlatTerms {
  std::vector<uint32_t> factors;
  std::vector<uint32_t> start{0};  // size = terms + 1
  std::vector<B128> coeffs;
  size_t size() const { return start.empty() ? 0 : start.size() - 1; }
  TermView operator[](size_t t) const {
    return {coeffs[t],
            std::span<const uint32_t>(factors).subspan(start[t], start[t + 1] - start[t])};
  }
};

struct RoundScratch;  // round_eval.h

// The state's sources, each record made in place where it stays: records are large, and a
// long list is made in runs on the pool, each run's records first written by the thread that
// makes them.
class SourceList {
 public:
  SourceList() = default;
  ~SourceList();
  SourceList(const SourceList&) = delete;
  SourceList& operator=(const SourceList&) = delete;

  // Makes the records of one run in order, each a default record made where it stays.
  class Maker {
   public:
    SourceState& next() { return *new (next_++) SourceState(); }

   private:
    friend class SourceList;
    explicit Maker(SourceState* first) : next_(first) {}
    SourceState* next_;
  };

  // Makes a list of n records: make(r, lo, hi, maker) makes records [lo, hi) of run r (runs of
  // `run` records) through maker.next(), on the pool when `parallel`; each record is made while
  // its cache line is fresh. If runs fail, the first failing run's error is thrown (errors come
  // in record order whatever the pool); every record exists either way (a failed run's rest as
  // default records).
  void build(size_t n, size_t run, bool parallel,
             FunctionRef<void(size_t, size_t, size_t, Maker&)> make);

  size_t size() const { return size_; }
  SourceState* data() { return data_; }
  const SourceState* data() const { return data_; }
  SourceState& operator[](size_t i) { return data_[i]; }
  const SourceState& operator[](size_t i) const { return data_[i]; }
  const SourceState* begin() const { return data_; }
  const SourceState* end() const { return data_ + size_; }
  operator std::span<const SourceState>() const { return {data_, size_}; }  // NOLINT

 private:
  SourceState* data_ = nullptr;
  size_t size_ = 0;
};

class SumcheckState {
 public:
  // Takes the kernels over: each evaluates a range of the eq terms, which the generic
  // evaluation then leaves out. Overlapping or out-of-range coverage aborts. round_poly and
  // fold poll `cancel` as they go (cancel_points()).
  explicit SumcheckState(const SumcheckProblem& problem, KernelList kernels = {},
                         CancelFlag cancel = {});
  ~SumcheckState();
  SumcheckState(const SumcheckState&) = delete;
  SumcheckState& operator=(const SumcheckState&) = delete;

  // Values of the current round polynomial at the round points 0 .. degree, canonical. u is
  // the running claim (internal), 0 in round 0.
  // The values are witness-derived before masking: they come in wiped storage.
  WipedVector<B128> round_poly(B128 u) const;

  // Binds challenge r (internal) to the lowest remaining variable of every source.
  void fold(B128 r);

  // Every source's value at the full challenge point, in source order (internal).
  WipedVector<B128> final_evals() const;

  // Read access for the round evaluation, the kernels and tests. The constructor sets the
  // state up consistently (every source long enough for the rounds, groups and kernels bound
  // to valid sources and terms) and only fold changes it after.

  // Sources and progress, changed by fold: the rows left (2^(num_vars - round)) and the
  // challenges of the first delayed_count folds as a tensor of 2^delayed_count entries (empty
  // before the first fold), which the lazy forms read.
  std::span<const SourceState> sources() const { return sources_; }
  const std::vector<B128>& pending_tensor() const { return pending_tensor_; }
  // The pending tensor's subset-sum tables, for the packed bit groups' reads.
  const WeightSubsetSums& pending_subset_sums() const { return pending_sums_; }
  uint64_t current_len() const { return current_len_; }
  uint64_t round() const { return round_; }
  uint64_t delayed_count() const { return delayed_count_; }

  // The problem's shape.
  uint64_t num_vars() const { return num_vars_; }
  uint64_t degree() const { return degree_; }
  uint64_t delayed_rounds() const { return delayed_rounds_; }
  uint64_t threads() const { return threads_; }  // the pool's size at set-up
  const std::optional<uint64_t>& eq_source() const { return eq_source_; }

  // Round points 0 .. degree, in one lane and in four, and the weights extending the eq part
  // from eq_base_points values and the whole from all_base_points values.
  const std::vector<B128>& points() const { return points_; }
  const std::vector<LaneRow>& points4() const { return points4_; }
  uint64_t eq_base_points() const { return eq_base_points_; }
  uint64_t all_base_points() const { return all_base_points_; }
  const std::vector<std::vector<B128>>& eq_weights() const { return eq_weights_; }
  const std::vector<std::vector<B128>>& all_weights() const { return all_weights_; }

  // The terms (kept whole without an eq source only, also flattened for the block loops); eq
  // terms without their eq factor and the other terms whole, each list flat only (eq_terms()
  // and flat_eq_terms() are one list, as are the other terms'); the eq terms without and with
  // a bit-valued factor.
  const std::vector<SumcheckTerm>& terms() const { return terms_; }
  const std::vector<LaneCoeff>& term_coeffs() const { return term_coeffs_; }
  const FlatTerms& flat_terms() const { return flat_terms_; }
  const FlatTerms& eq_terms() const { return flat_eq_terms_; }
  const std::vector<LaneCoeff>& eq_term_coeffs() const { return eq_term_coeffs_; }
  const std::vector<TermRun>& eq_term_runs() const { return eq_term_runs_; }
  const FlatTerms& flat_eq_terms() const { return flat_eq_terms_; }
  const FlatTerms& other_terms() const { return flat_other_terms_; }
  const std::vector<LaneCoeff>& other_term_coeffs() const { return other_term_coeffs_; }
  const FlatTerms& flat_other_terms() const { return flat_other_terms_; }
  const std::vector<uint64_t>& plain_eq_terms() const { return plain_eq_terms_; }
  const std::vector<uint64_t>& bit_eq_terms() const { return bit_eq_terms_; }

  // Packed bit groups, each source's membership and the sources read alone.
  const std::vector<BitGroup>& bit_groups() const { return bit_groups_; }
  const std::vector<uint8_t>& in_group() const { return in_group_; }
  // The sources a fold changes: all but the combinations (never folded), ascending.
  const std::vector<uint32_t>& folded_sources() const { return folded_sources_; }
  const std::vector<uint64_t>& ungrouped_sources() const { return ungrouped_sources_; }

  // The kernels and the eq terms they cover.
  const KernelList& kernels() const { return kernels_; }
  const std::vector<uint8_t>& covered() const { return covered_; }

  // Sources named by the generic evaluation and by any term, ascending, and the sources read
  // per block in the rounds the kernels take directly and in those they join block by block.
  const std::vector<uint32_t>& generic_sources() const { return generic_sources_; }
  // The generic sources whose values at points 2 and above the evaluation reads: all but the
  // own factors of linear runs. linear_runs() counts the linear runs.
  const std::vector<uint32_t>& point_sources() const { return point_sources_; }
  uint64_t linear_runs() const { return linear_runs_; }
  const std::vector<uint32_t>& term_sources() const { return term_sources_; }
  // Entries of a round scratch's point buffer that the blocks write and read: through the last
  // source whose values at points 2 and above are taken, none when every value read is at
  // points 0 and 1 (the kernels cover the rest).
  size_t point_entries() const { return point_entries_; }
  const LiveSet& generic_live() const { return generic_live_; }
  const LiveSet& all_live() const { return all_live_; }

  // The round evaluation's scratch, one slot per pool thread at set-up, kept from round to
  // round so its buffers are sized and zeroed once. Each slot has its own lock.
  std::span<RoundScratch> round_scratch() const;

  // The polls of round_poly and fold, in runs of blocks, chunks and sources. Once one has seen
  // the flag set they leave the rest of their work undone: the round's values and the folded
  // sources are then meaningless, and the state serves for nothing but its release. Whoever
  // drives the rounds checks stopped() after each call and returns the cancellation error.
  CancelPoints& cancel_points() const { return cancel_; }

 private:
  // The combination sources' lists, one set per run of sources made together.
  std::vector<CombinationLists> combinations_;
  SourceList sources_;
  std::vector<B128> pending_tensor_;
  WeightSubsetSums pending_sums_;
  uint64_t current_len_ = 1;
  uint64_t round_ = 0;
  uint64_t delayed_count_ = 0;

  uint64_t num_vars_ = 0;
  uint64_t degree_ = 1;
  uint64_t delayed_rounds_ = 2;
  uint64_t threads_ = 1;
  std::optional<uint64_t> eq_source_;

  std::vector<B128> points_;
  std::vector<LaneRow> points4_;
  uint64_t eq_base_points_ = 2;
  uint64_t all_base_points_ = 2;
  std::vector<std::vector<B128>> eq_weights_;
  std::vector<std::vector<B128>> all_weights_;

  std::vector<SumcheckTerm> terms_;
  std::vector<LaneCoeff> term_coeffs_;
  FlatTerms flat_terms_;
  std::vector<LaneCoeff> eq_term_coeffs_;
  std::vector<TermRun> eq_term_runs_;
  FlatTerms flat_eq_terms_;
  std::vector<LaneCoeff> other_term_coeffs_;
  FlatTerms flat_other_terms_;
  std::vector<uint64_t> plain_eq_terms_;
  std::vector<uint64_t> bit_eq_terms_;

  std::vector<BitGroup> bit_groups_;
  std::vector<uint8_t> in_group_;
  std::vector<uint32_t> folded_sources_;
  std::vector<uint64_t> ungrouped_sources_;

  KernelList kernels_;
  std::vector<uint8_t> covered_;

  std::vector<uint32_t> generic_sources_;
  std::vector<uint32_t> point_sources_;
  uint64_t linear_runs_ = 0;
  std::vector<uint32_t> term_sources_;
  size_t point_entries_ = 0;
  LiveSet generic_live_;
  LiveSet all_live_;

  std::unique_ptr<RoundScratch[]> scratch_;
  mutable CancelPoints cancel_;
};

// The default delayed-fold round count for n variables.
uint64_t default_delayed_rounds(uint64_t n);

// The delayed-fold round count, from `base` on, of n variables with `members` packed-group bit
// sources: raised (up to 5, and below n) until the lists the materialising fold makes of them
// take at most 2^20 entries. Until that fold a group is read from its column's bit planes,
// 1/128 of its members' lists at B128 per entry: a wide table (thousands of members) would
// otherwise write tens of MB of lists at one fold and read them whole in the next rounds.
uint64_t wide_delayed_rounds(uint64_t n, uint64_t members, uint64_t base);

}  // namespace zintra
