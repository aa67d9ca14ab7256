/*
 * Replays the rounds from the verifier's side, restoring the full list of values for each before
 * evaluating it at that round's challenge.
 */
#include "sumcheck/round_chain.h"

#include "core/abort.h"
#include "core/wiping.h"
#include "field/basis.h"
#include "sumcheck/interpolation.h"

namespace zintra {

B128 chained_claim(B128 claim, std::span<const std::vector<B128>> rounds,
                   std::span<const B128> round_pads, std::span<const B128> challenges) {
  check(rounds.size() == challenges.size(), "sumcheck rounds without their challenges");
  B128 u = claim;
  size_t taken = 0;
  WipedVector<B128> full;  // the unmasked round values
  for (size_t k = 0; k < rounds.size(); ++k) {
    const std::vector<B128>& sent = rounds[k];
    check(!sent.empty(), "sumcheck round without values");
    full.assign(sent.size() + 1, B128::zero());
    for (size_t i = 0; i < sent.size(); ++i) {
      full[i + 1] = sent[i];
      if (round_pads.empty()) continue;
      // The count runs on across rounds: with two values per round, round 1 takes entries 2 and 3.
      check(taken < round_pads.size(), "sumcheck rounds took more pad entries than given");
      // Adding the entry a second time cancels the mask, since addition is its own inverse here.
      full[i + 1] = to_canonical(to_internal(sent[i]) + round_pads[taken++]);
    }
    full[0] = to_canonical(u + to_internal(full[1]));
    u = evaluate_round_poly(full, challenges[k]);
  }
  return u;
}

}  // namespace zintra
