// The sumcheck driver: proves one SumcheckProblem round by round, masking the round values
// with one-time pad entries when a pad is given, and records the rounds in the transcript.
#pragma once

#include <cstdint>
#include <memory>

#include "core/cancel.h"
#include "core/result.h"
#include "field/b128.h"
#include "sumcheck/kernel.h"
#include "sumcheck/one_time_pad.h"
#include "sumcheck/problem.h"
#include "transcript/transcript.h"

namespace zintra {

// Per round: "round_poly" with the value count and the (masked) values, then the squeeze
// "challenge_r"; after the last round "final_val". `cancel` is polled before every round.
// With a pad, `claim` (internal) is the masked claimed sum and the final value is the
// masked running claim; without one the claim is not read.
// `kernels` evaluate their covered eq terms; they are released with the state, or at once
// when the problem rules fail. With `keep_state`, a proof that succeeds hands its working
// state (which may read `problem` and the kernels' data until it is released) to the caller
// instead of releasing it: a wide problem's state takes milliseconds to free.
Result<SumcheckOutput> prove_sumcheck(const SumcheckProblem& problem, Transcript& transcript,
                                      KernelList kernels, CancelFlag cancel, OneTimePad* pad,
                                      B128 claim, std::shared_ptr<void>* keep_state = nullptr);

// The same without kernels.
inline Result<SumcheckOutput> prove_sumcheck(const SumcheckProblem& problem, Transcript& transcript,
                                             CancelFlag cancel, OneTimePad* pad, B128 claim) {
  return prove_sumcheck(problem, transcript, KernelList{}, cancel, pad, claim);
}

// The challenge of a round: the squeeze "challenge_r" mapped to the internal basis.
B128 draw_round_challenge(Transcript& transcript);

// Masks canonical round values: m[i] = v[i] + pad (i >= 1, in order), then
// m[0] = m[1] + masked_claim. Fewer than two values fail with "sm01", a pad that runs out with
// the pad error.
Result<std::vector<B128>> mask_round_values(std::span<const B128> values, OneTimePad& pad,
                                            B128 masked_claim);

}  // namespace zintra
