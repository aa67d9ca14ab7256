// Tables of refusals through zintra.h, run in one process of their own (isolated_prove.h):
// each case is a call on rich_bundle(8), main layout (B32, Bit) over 8 rows and one chiplet
// definition of layout (B32) whose witness has 4 rows, with `edit` applied to the bundle and
// `spoil` to the call. The cases run in order, then a valid call; every case must get its code
// and message, keep zintra.h's promises, and leave the child clean.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "support/isolated_prove.h"

namespace zintra::test {

struct RefusalCase {
  const char* name;
  void (*edit)(BundleDesc&);
  void (*spoil)(IsolatedCall&);
  int32_t code;
  std::string message;
};

// No edit of the bundle, no spoiling of the call.
inline void none(BundleDesc&) {}
inline void keep(IsolatedCall&) {}

// Runs the cases and the valid call, checks them, and returns the outcome for further checks.
IsolatedOutcome expect_refusals(std::span<const RefusalCase> cases);

}  // namespace zintra::test
