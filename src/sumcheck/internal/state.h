// SumcheckState: the round state of one sumcheck. Built once from a SumcheckProblem, it holds
// the working sources, the terms sorted into the shapes the round evaluator needs, the round
// points and extension weights and the round counters. After set-up only fold changes it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "field/b128.h"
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
};

// Live sources of one evaluation mode.
struct LiveSet {
  std::vector<uint64_t> ungrouped;   // live entries of ungrouped_sources, in order
  std::vector<uint8_t> group_flags;  // one per BitGroup
};

// A term list flattened for the block loops: factors of term t are
// factors[start[t] .. start[t + 1]).
struct FlatTerms {
  std::vector<uint32_t> factors;
  std::vector<uint32_t> start;  // size = terms + 1
  size_t size() const { return start.empty() ? 0 : start.size() - 1; }
};

class SumcheckState {
 public:
  // Takes the kernels over: each evaluates a range of the eq terms, which the generic
  // evaluation then leaves out. Overlapping or out-of-range coverage aborts.
  explicit SumcheckState(const SumcheckProblem& problem, KernelList kernels = {});

  // Values of the current round polynomial at the round points 0 .. degree, canonical. u is
  // the running claim (internal), 0 in round 0.
  std::vector<B128> round_poly(B128 u) const;

  // Binds challenge r (internal) to the lowest remaining variable of every source.
  void fold(B128 r);

  // Every source's value at the full challenge point, in source order (internal).
  std::vector<B128> final_evals() const;

  // The fields below are read by the round evaluation, the kernels and tests; only the
  // constructor and fold write them.
  std::optional<uint64_t> eq_source;
  std::vector<SourceState> sources;
  std::vector<SumcheckTerm> terms;
  std::vector<B128> pending_tensor;
  std::vector<B128> points;
  std::vector<LaneRow> points4;
  std::vector<LaneCoeff> term_coeffs;
  std::vector<BitGroup> bit_groups;
  std::vector<uint64_t> ungrouped_sources;
  std::vector<SumcheckTerm> eq_terms;
  std::vector<LaneCoeff> eq_term_coeffs;
  std::vector<TermRun> eq_term_runs;
  std::vector<SumcheckTerm> other_terms;
  std::vector<LaneCoeff> other_term_coeffs;
  std::vector<std::vector<B128>> eq_weights;
  std::vector<std::vector<B128>> all_weights;
  std::vector<uint64_t> plain_eq_terms;
  std::vector<uint64_t> bit_eq_terms;
  KernelList kernels;
  std::vector<uint8_t> covered;
  std::vector<uint32_t> generic_sources;
  std::vector<uint32_t> term_sources;
  LiveSet generic_live;
  LiveSet all_live;
  std::vector<uint8_t> in_group;
  uint64_t num_vars = 0;
  uint64_t degree = 1;
  uint64_t threads = 1;
  uint64_t current_len = 1;
  uint64_t delayed_count = 0;
  uint64_t round = 0;
  uint64_t delayed_rounds = 2;
  uint64_t eq_base_points = 2;
  uint64_t all_base_points = 2;

  // Flattened copies of terms, eq_terms and other_terms for the block loops.
  FlatTerms flat_terms;
  FlatTerms flat_eq_terms;
  FlatTerms flat_other_terms;

 private:
  void build_groups();
  void bind_kernels();
  void build_runs(const std::vector<TermGroup>& groups);
};

// The default delayed-fold round count for n variables.
uint64_t default_delayed_rounds(uint64_t n);

}  // namespace zintra
