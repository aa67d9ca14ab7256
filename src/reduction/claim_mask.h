// Masking of published claims: each claim takes the next one-time pad entry, added in the
// internal basis, before it is absorbed.
#pragma once

#include <span>
#include <vector>

#include "core/result.h"
#include "proof/proof.h"
#include "sumcheck/one_time_pad.h"

namespace zintra {

// Per claim in order: a copy of its bus id and its value (canonical) plus the next pad entry;
// without a pad the values pass unchanged. A pad that runs out is ("outer", "one-time pad
// exhausted"); entries taken before stay taken.
Result<std::vector<NamedValue>> mask_claimed_values(std::span<const NamedValue> claims,
                                                    OneTimePad* pad);

}  // namespace zintra
