/*
 * Turns a table of cases into one batch of calls, runs the batch in a single child process and
 * compares the results by index. An accepted call comes last, so a refusal that leaves bad state
 * behind shows up there.
 */
#include "support/isolated_refusals.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace zintra::test {

IsolatedOutcome expect_refusals(std::span<const RefusalCase> cases) {
  std::vector<IsolatedCall> calls;
  for (const RefusalCase& k : cases) {
    BundleDesc d = rich_bundle(8);
    k.edit(d);
    // The witness keeps the unedited description, so an edit changes the bundle alone.
    IsolatedCall call = isolated_call(rich_bundle(8));
    call.bundle = build_bundle(d);
    k.spoil(call);
    calls.push_back(std::move(call));
  }
  calls.push_back(isolated_call(satisfied_rich_bundle(8)));
  const IsolatedOutcome out = prove_isolated(calls);
  EXPECT_TRUE(out.clean()) << out.describe();
  EXPECT_EQ(out.calls.size(), calls.size()) << out.describe();
  // Bounded by both sizes because a child that ends early returns fewer results.
  for (size_t i = 0; i < cases.size() && i < out.calls.size(); ++i) {
    EXPECT_EQ(out.calls[i].code, cases[i].code) << cases[i].name;
    EXPECT_EQ(out.calls[i].message, cases[i].message) << cases[i].name;
    EXPECT_TRUE(out.calls[i].contract.empty()) << cases[i].name << ": " << out.calls[i].contract;
  }
  if (out.calls.size() == calls.size()) {
    EXPECT_EQ(out.calls.back().code, ZINTRA_OK) << out.describe();
  }
  return out;
}

}  // namespace zintra::test
