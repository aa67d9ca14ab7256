// Query counts around their maxima through zintra.h, in a process of their own: a count at or
// below ZINTRA_MAX_NUM_QUERIES (ZINTRA_MAX_OUTER_QUERIES with zero knowledge) proves and the
// proof verifies; a larger one is refused with its message before any proving work, within a
// fraction of a second however large (10^8 queries took minutes, 200,000 outer queries 71 s and
// 2 GB), and the next call proves.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/isolated_prove.h"

namespace zintra::test {
namespace {

constexpr uint32_t MAX_Q = ZINTRA_MAX_NUM_QUERIES;
constexpr uint32_t MAX_OUTER = ZINTRA_MAX_OUTER_QUERIES;
constexpr char TOO_MANY[] = "Protocol error (ligero): num_queries exceeds 1024";
constexpr char TOO_MANY_OUTER[] = "Protocol error (outer): outer_queries exceeds 256";

struct QueryCase {
  const char* name;
  uint32_t num_queries;
  uint32_t outer_queries;
  bool zero_knowledge;
  int32_t code;
  const char* message;           // for refusals
  uint32_t support = 64;         // ldt_support_size
  bool cancelled_first = false;  // a cancel requested before the call starts
};

// A table of 1,024 rows with a B32 and a B128 column under the case's counts: its codeword is
// longer than the largest query count, which may not exceed it. Without zero knowledge and a
// minimum the support is not checked; with zero knowledge the support (at most the pool's
// rows) must exceed num_queries, so those cases ask for 4.
const QueryCase CASES[] = {
    {"num_queries just below the maximum", MAX_Q - 1, 16, false, ZINTRA_OK, ""},
    {"num_queries at the maximum", MAX_Q, 16, false, ZINTRA_OK, ""},
    {"num_queries one above", MAX_Q + 1, 16, false, ZINTRA_ERR_PROVER, TOO_MANY},
    {"num_queries 10^8", 100000000, 16, false, ZINTRA_ERR_PROVER, TOO_MANY},
    {"num_queries 2^32 - 1", UINT32_MAX, 16, false, ZINTRA_ERR_PROVER, TOO_MANY},
    {"num_queries above, before the support check", MAX_Q + 1, 16, true, ZINTRA_ERR_PROVER,
     TOO_MANY},
    {"outer_queries just below the maximum", 4, MAX_OUTER - 1, true, ZINTRA_OK, ""},
    {"outer_queries at the maximum", 4, MAX_OUTER, true, ZINTRA_OK, ""},
    {"outer_queries one above", 4, MAX_OUTER + 1, true, ZINTRA_ERR_PROVER, TOO_MANY_OUTER},
    {"outer_queries 64,272", 4, 64272, true, ZINTRA_ERR_PROVER, TOO_MANY_OUTER},
    {"outer_queries 200,000", 4, 200000, true, ZINTRA_ERR_PROVER, TOO_MANY_OUTER},
    {"outer_queries 2^32 - 1", 4, UINT32_MAX, true, ZINTRA_ERR_PROVER, TOO_MANY_OUTER},
    {"outer_queries unused without zero knowledge", 32, UINT32_MAX, false, ZINTRA_OK, ""},
    {"both above: num_queries reported", UINT32_MAX, UINT32_MAX, true, ZINTRA_ERR_PROVER, TOO_MANY},
    {"before any proving work: a cancel already requested does not hide it", MAX_Q + 1, 16, false,
     ZINTRA_ERR_PROVER, TOO_MANY, 64, true},
};

IsolatedCall call_for(const QueryCase& k) {
  constexpr uint64_t ROWS = 1024;
  BundleDesc d;
  d.num_rows = ROWS;
  d.num_columns = 2;
  d.column_layout = Bytes{3, 5};
  d.virtual_column_layout = Bytes{3, 5};
  d.main_trace = TraceDesc{
      std::vector<TraceColumnDesc>{counting_column(3, ROWS, 1), counting_column(5, ROWS, 2)}, ROWS};
  d.config = ConfigDesc{.num_queries = k.num_queries,
                        .ldt_support_size = k.support,
                        .min_security_bits = 0,
                        .outer_queries = k.outer_queries,
                        .zero_knowledge = static_cast<uint8_t>(k.zero_knowledge)};
  IsolatedCall call = isolated_call(d);
  if (k.cancelled_first) call.cancel_after_ms = 0;
  return call;
}

TEST(IsolatedQueryCounts, AtMostTheMaximumProvesAboveItIsRefusedBeforeAnyWork) {
  std::vector<IsolatedCall> calls;
  for (const QueryCase& k : CASES) calls.push_back(call_for(k));
  calls.push_back(call_for(CASES[0]));
  const double scale = isolated_time_scale();
  const IsolatedOutcome out = prove_isolated(calls, {.timeout_seconds = 120 * scale});
  ASSERT_TRUE(out.clean()) << out.describe();
  ASSERT_EQ(out.calls.size(), calls.size()) << out.describe();
  for (size_t i = 0; i < std::size(CASES); ++i) {
    const QueryCase& k = CASES[i];
    const IsolatedCallResult& r = out.calls[i];
    EXPECT_EQ(r.code, k.code) << k.name << ": " << r.message;
    EXPECT_TRUE(r.contract.empty()) << k.name << ": " << r.contract;
    if (k.code == ZINTRA_OK) {
      EXPECT_EQ(verify_isolated_proof(calls[i], r.proof), "ok") << k.name;
    } else {
      EXPECT_EQ(r.message, k.message) << k.name;
      EXPECT_LT(r.wall_seconds, 0.5 * scale) << k.name;
    }
  }
  EXPECT_EQ(out.calls.back().code, ZINTRA_OK) << out.describe();
  // Nothing the counts size was allocated.
  EXPECT_LT(out.peak_rss_kb, 512u * 1024) << out.describe();
}

}  // namespace
}  // namespace zintra::test
