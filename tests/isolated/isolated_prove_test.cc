// The isolated prove harness itself: a call through zintra.h in a child process gives the
// library's codes and proofs, odd arguments reach the library as given, and a child that
// crashes, reads past a buffer or hangs is reported as such instead of taking the test along.
#include "support/isolated_prove.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <vector>

namespace zintra::test {
namespace {

TEST(IsolatedProve, AValidCallGivesAProofTheVerifierAcceptsOnEveryRepeat) {
  IsolatedCall call = isolated_call(example_program());
  call.repeats = 2;
  const IsolatedOutcome out = prove_isolated(call);
  ASSERT_TRUE(out.clean()) << out.describe();
  ASSERT_EQ(out.calls.size(), 2u);
  for (const IsolatedCallResult& c : out.calls) {
    ASSERT_EQ(c.code, ZINTRA_OK) << out.describe();
    EXPECT_TRUE(c.contract.empty()) << c.contract;
    EXPECT_EQ(c.proof.size(), c.proof_len);
    EXPECT_EQ(verify_isolated_proof(call, c.proof), "ok");
  }
  // The seed is hedged with fresh randomness on every call.
  EXPECT_NE(out.calls[0].proof, out.calls[1].proof);
  EXPECT_GT(out.peak_rss_kb, 0u);
}

// Each odd argument reaches the library as given and meets its own code; all in one process,
// followed by a clean call.
TEST(IsolatedProve, OddArgumentsGetTheirCodesAndACleanCallFollows) {
  const IsolatedCall valid = isolated_call(satisfied_rich_bundle(8));
  struct Case {
    const char* name;
    void (*spoil)(IsolatedCall&);
    int32_t code;
  } cases[] = {
      {"null seed", [](IsolatedCall& c) { c.null_seed = true; }, ZINTRA_ERR_BAD_ARGUMENT},
      {"null bundle", [](IsolatedCall& c) { c.null_bundle = true; }, ZINTRA_ERR_BAD_ARGUMENT},
      {"null data", [](IsolatedCall& c) { c.main[0].null_data = true; }, ZINTRA_ERR_BAD_ARGUMENT},
      {"rows lie", [](IsolatedCall& c) { c.main[1].num_rows = 16; }, ZINTRA_ERR_ROW_COUNT},
      {"misaligned", [](IsolatedCall& c) { c.main[0].misalign = 2; }, ZINTRA_ERR_MISALIGNED},
      {"col type", [](IsolatedCall& c) { c.main[1].col_type = 6; }, ZINTRA_ERR_COLUMN_TYPE},
      {"null chiplet columns", [](IsolatedCall& c) { c.chiplets[0].null_columns = true; },
       ZINTRA_ERR_BAD_ARGUMENT},
      {"null main list", [](IsolatedCall& c) { c.null_main = true; }, ZINTRA_ERR_BAD_ARGUMENT},
  };
  std::vector<IsolatedCall> calls;
  for (const Case& k : cases) {
    calls.push_back(valid);
    k.spoil(calls.back());
  }
  calls.push_back(valid);
  calls.back().null_proof_out = true;
  calls.back().null_error_out = true;
  const IsolatedOutcome out = prove_isolated(calls);
  ASSERT_TRUE(out.clean()) << out.describe();
  ASSERT_EQ(out.calls.size(), calls.size());
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(out.calls[i].code, cases[i].code) << cases[i].name << ": " << out.calls[i].message;
    EXPECT_TRUE(out.calls[i].has_error) << cases[i].name;
    EXPECT_TRUE(out.calls[i].contract.empty()) << cases[i].name << ": " << out.calls[i].contract;
  }
  EXPECT_EQ(out.calls.back().code, ZINTRA_OK) << out.describe();
  EXPECT_EQ(out.calls.back().proof_len, 0u);  // no out-pointers, nothing handed out
}

// A column whose buffer is shorter than its num_rows claims makes the library read past it: the
// read faults (or the sanitizer reports it) in the child, which the outcome shows.
TEST(IsolatedProve, AReadPastTheCallersBufferEndsTheChildNotTheTest) {
  IsolatedCall call = isolated_call(rich_bundle(8));
  call.main[0].bytes.resize(call.main[0].bytes.size() / 2);  // 4 of the 8 rows it claims
  const IsolatedOutcome out = prove_isolated(call);
  EXPECT_FALSE(out.clean()) << out.describe();
  EXPECT_TRUE(out.calls.empty()) << out.describe();
  EXPECT_TRUE(out.end == IsolatedEnd::Signalled ||
              (out.end == IsolatedEnd::Exited && out.exit_status != 0))
      << out.describe();
}

TEST(IsolatedProve, ASignalAndAHangAreReportedWithTheCallsBeforeThem) {
  const IsolatedCall call = isolated_call(BundleDesc{});
  const IsolatedOutcome killed = prove_isolated(call, {.action = IsolatedProcess::Action::Raise,
                                                       .action_signal = SIGTERM,
                                                       .action_after_calls = 1});
  EXPECT_EQ(killed.end, IsolatedEnd::Signalled) << killed.describe();
  EXPECT_EQ(killed.signal, SIGTERM);
  EXPECT_FALSE(killed.finished);
  ASSERT_EQ(killed.calls.size(), 1u) << killed.describe();
  EXPECT_EQ(killed.calls[0].code, ZINTRA_OK);

  const IsolatedOutcome hung = prove_isolated(
      call,
      {.timeout_seconds = 1, .action = IsolatedProcess::Action::Hang, .action_after_calls = 0});
  EXPECT_EQ(hung.end, IsolatedEnd::TimedOut) << hung.describe();
  EXPECT_FALSE(hung.finished);
  EXPECT_TRUE(hung.calls.empty());
}

TEST(IsolatedProve, ACancelRequestedBeforeTheCallIsCode6WithItsLatency) {
  IsolatedCall call = isolated_call(BundleDesc{});
  call.cancel_after_ms = 0;
  const IsolatedOutcome out = prove_isolated(call, {.threads = "2"});
  ASSERT_TRUE(out.clean()) << out.describe();
  EXPECT_EQ(out.calls[0].code, ZINTRA_ERR_CANCELLED) << out.describe();
  EXPECT_GE(out.calls[0].cancel_latency_seconds, 0);
}

}  // namespace
}  // namespace zintra::test
