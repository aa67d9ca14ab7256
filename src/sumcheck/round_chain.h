// The running claim a verifier's chain of sumcheck rounds reaches: each round's value at 0 is
// the running claim plus its value at 1, and the claim moves to the round polynomial's value
// at the round's challenge. The rounds are read as sent (canonical values at the points
// 1 .. N - 1), each value first unmasked with the pad entry it took, when pad entries are given.
#pragma once

#include <span>
#include <vector>

#include "field/b128.h"

namespace zintra {

// `claim` and the result internal; `round_pads` the entries the rounds took, in order (empty:
// the rounds are unmasked); one challenge per round. A round without values, or fewer pad
// entries than values, aborts.
B128 chained_claim(B128 claim, std::span<const std::vector<B128>> rounds,
                   std::span<const B128> round_pads, std::span<const B128> challenges);

}  // namespace zintra
