/*
 * Drives the round loop: the working state yields a round's values, they are masked if a pad is
 * given and absorbed, and the challenge squeezed after them folds the state for the next round.
 * Two running claims are kept apart: u follows the unmasked values and goes back into the state,
 * while masked_claim follows the values sent. Cancellation or an error returns early, leaving the
 * rounds absorbed so far in the transcript.
 */
#include "sumcheck/prove.h"

#include "field/basis.h"
#include "sumcheck/internal/state.h"
#include "sumcheck/interpolation.h"

namespace zintra {

B128 draw_round_challenge(Transcript& transcript) { return transcript.challenge("challenge_r"); }

Result<std::vector<B128>> mask_round_values(std::span<const B128> values, OneTimePad& pad,
                                            B128 masked_claim) {
  if (values.size() < 2) return ProverError::protocol("sumcheck", "sm01");
  std::vector<B128> m(values.size());
  for (size_t i = 1; i < values.size(); ++i) {
    const std::optional<B128> p = pad.next();
    if (!p) return ProverError::protocol("outer", "one-time pad exhausted");
    m[i] = to_canonical(to_internal(values[i]) + *p);
  }
  // Addition is its own inverse in this field, so m[0] + m[1] equals the masked claim and the
  // value at 0 takes no pad entry: three values use two.
  m[0] = to_canonical(to_internal(m[1]) + masked_claim);
  return m;
}

Result<SumcheckOutput> prove_sumcheck(const SumcheckProblem& problem, Transcript& transcript,
                                      KernelList kernels, CancelFlag cancel, OneTimePad* pad,
                                      B128 claim, std::shared_ptr<void>* keep_state) {
  ZINTRA_TRY(check_problem_rules(problem));
  const auto held = std::make_shared<SumcheckState>(problem, std::move(kernels), cancel);
  SumcheckState& state = *held;
  const uint64_t rounds = state.num_vars();
  SumcheckOutput out;
  out.round_polys.reserve(rounds);
  out.challenges.reserve(rounds);
  B128 u;
  B128 masked_claim = claim;
  for (uint64_t k = 0; k < rounds; ++k) {
    if (cancel_requested(cancel)) return ProverError::cancelled();
    const WipedVector<B128> v = state.round_poly(u);
    ZINTRA_TRY(state.cancel_points().status());
    check(!v.empty(), "sumcheck round polynomial is empty");
    std::vector<B128> w;
    if (pad != nullptr) {
      ZINTRA_TRY_ASSIGN(w, mask_round_values(v, *pad, masked_claim));
    }
    const std::span<const B128> sent = pad != nullptr ? std::span<const B128>(w) : v;
    transcript.absorb_element_vec("round_poly", sent);
    const B128 r = draw_round_challenge(transcript);
    out.challenges.push_back(r);
    u = evaluate_round_poly(v, r);
    if (pad != nullptr) masked_claim = evaluate_round_poly(w, r);
    // The value at 0 is left out, as it follows from the running claim and the value at 1.
    out.round_polys.emplace_back(sent.begin() + 1, sent.end());
    state.fold(r);
    ZINTRA_TRY(state.cancel_points().status());
  }
  out.final_evals = state.final_evals();
  // With a pad, the unmasked final value stays out of the transcript.
  const B128 f = pad != nullptr ? masked_claim : problem_value(problem, out.final_evals);
  out.final_value = to_canonical(f);
  transcript.absorb_element("final_val", out.final_value);
  if (keep_state != nullptr) *keep_state = held;
  return out;
}

}  // namespace zintra
