// The pooled sumcheck: one degree-2 sumcheck over the evaluation tables of all pooled
// layouts at once. A table of k variables takes part in rounds 0 .. k - 1 and from then on
// contributes its final value times (1 + X), as if extended to the pool's variables by zero
// rows.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "core/cancel.h"
#include "core/result.h"
#include "core/wiping.h"
#include "field/b128.h"
#include "sumcheck/one_time_pad.h"
#include "sumcheck/problem.h"
#include "transcript/transcript.h"

namespace zintra {

class SumcheckState;

// What a finished table contributes from then on (internal basis).
struct PooledTableClaims {
  B128 value;      // composite value at the table's point
  B128 head_eval;  // final value of the first term's second source, or 0 without a lead
  B128 tail_eval;  // final value of the last term's second source
  B128 scale;      // 1 when the table finishes, times (1 + r) for every later challenge
};

struct PooledSumcheckOutput {
  B128 final_value;                              // canonical
  std::vector<std::array<B128, 2>> round_polys;  // canonical, values at points 1 and 2
  B128 pooled_sum;                               // internal, sum of value * scale
  std::vector<B128> challenges;                  // internal
  WipedVector<PooledTableClaims> table_claims;   // one per table; the values unmasked
};

// The claims of a table whose variables are exhausted, from its state's final evaluations.
PooledTableClaims pooled_table_final_claims(bool lead_present, const SumcheckProblem& problem,
                                            const SumcheckState& state);

// R rounds over `problems`; lead_present[j] says whether table j's evaluation record carries
// its optional leading vector (one flag per problem; fewer flags than problems abort). Records and
// masking as prove_sumcheck, with three values per round and two pad entries per round.
Result<PooledSumcheckOutput> prove_pooled_sumcheck(uint64_t rounds,
                                                   std::span<const SumcheckProblem> problems,
                                                   const std::vector<bool>& lead_present,
                                                   Transcript& transcript, CancelFlag cancel,
                                                   OneTimePad* pad, B128 claim);

}  // namespace zintra
