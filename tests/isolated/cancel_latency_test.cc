// Cancellation through zintra.h, in a child process: a cancel requested at any moment of a
// proof (spread over its whole length, so every phase is hit) ends the call with code 6 within
// 100 ms, and the next call in the same process gives a proof the verifier accepts. A point
// over the bound is tried again a few times: a long stretch without a poll shows on every try,
// a busy machine's scheduling delay does not.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "support/isolated_prove.h"

namespace zintra::test {
namespace {

constexpr double LATENCY_BOUND_SECONDS = 0.1;
// Cancel requests per proof, at (i + 0.5) / POINTS of its length.
constexpr int POINTS = 12;
// Further tries of a point whose cancellation took longer than the bound.
constexpr int RETRIES = 3;

std::vector<Sha256Compression> blocks(uint64_t count) {
  std::vector<Sha256Compression> out(count);
  uint32_t x = 0x9e3779b9;
  for (Sha256Compression& b : out) {
    for (uint32_t& w : b.state_in) w = x = x * 1664525u + 1013904223u;
    for (uint32_t& w : b.message) w = x = x * 1664525u + 1013904223u;
  }
  return out;
}

// A B32 column of `rows` zeros.
TraceColumnDesc zero_column(uint64_t rows) {
  TraceColumnDesc c;
  c.col_type = 3;
  c.data = Bytes(4 * rows, 0);
  return c;
}

// A generic table of 2^14 rows and four B32 columns, proven by the generic evaluator: a
// product of two columns (one of them zero) and a chain of 64 sums each reusing the one
// before, over the other two.
BundleDesc generic_table() {
  constexpr uint64_t ROWS = uint64_t{1} << 14;
  BundleDesc d;
  d.num_columns = 4;
  d.column_layout = Bytes{3, 3, 3, 3};
  d.virtual_column_layout = Bytes{3, 3, 3, 3};
  d.num_rows = ROWS;
  std::vector<AstNodeDesc> nodes;
  for (uint32_t c = 0; c < 4; ++c) nodes.push_back(ast_column(c));
  nodes.push_back(ast_mul(0, 3));
  nodes.push_back(ast_add(1, 2));
  for (int i = 0; i < 64; ++i) {
    const uint32_t top = static_cast<uint32_t>(nodes.size() - 1);
    nodes.push_back(ast_add(top, top));
  }
  d.constraint_ast = ConstraintAstDesc{
      nodes, std::vector<uint32_t>{4, static_cast<uint32_t>(nodes.size() - 1)}, {}};
  d.main_trace = TraceDesc{
      std::vector<TraceColumnDesc>{counting_column(3, ROWS, 1), counting_column(3, ROWS, 2),
                                   counting_column(3, ROWS, 3), zero_column(ROWS)},
      ROWS};
  d.config = ConfigDesc{.num_queries = 64,
                        .ldt_support_size = 300,
                        .min_security_bits = 0,
                        .outer_queries = 16,
                        .zero_knowledge = 1};
  return d;
}

// The call timed, then cancelled at POINTS moments spread over that time and once more
// uncancelled, in one process on one worker thread.
void expect_prompt_cancellation(const std::string& name, const IsolatedCall& call) {
  SCOPED_TRACE(name);
  const double scale = isolated_time_scale();
  const IsolatedProcess process{.threads = "1", .timeout_seconds = 600 * scale};
  IsolatedCall twice = call;  // the second call runs as warm as the cancelled ones will
  twice.repeats = 2;
  const IsolatedOutcome timed = prove_isolated(twice, process);
  ASSERT_TRUE(timed.clean()) << timed.describe();
  ASSERT_EQ(timed.calls.size(), 2u);
  ASSERT_EQ(timed.calls[1].code, ZINTRA_OK) << timed.calls[1].message;
  const double length = timed.calls[1].wall_seconds;

  std::vector<IsolatedCall> calls;
  for (int i = 0; i < POINTS; ++i) {
    calls.push_back(call);
    calls.back().cancel_after_ms =
        std::max(1, static_cast<int>(1000 * length * (i + 0.5) / POINTS));
  }
  calls.push_back(call);
  const IsolatedOutcome out = prove_isolated(calls, process);
  ASSERT_TRUE(out.clean()) << out.describe();
  ASSERT_EQ(out.calls.size(), calls.size());
  const double bound = LATENCY_BOUND_SECONDS * scale;
  int cancelled = 0;
  double worst = 0;
  for (int i = 0; i < POINTS; ++i) {
    const IsolatedCallResult& r = out.calls[i];
    if (r.code == ZINTRA_OK) continue;  // finished before the request
    EXPECT_EQ(r.code, ZINTRA_ERR_CANCELLED) << i << ": " << r.message;
    EXPECT_GE(r.cancel_latency_seconds, 0) << i;
    double best = r.cancel_latency_seconds;
    for (int k = 0; k < RETRIES && best > bound; ++k) {
      const IsolatedOutcome again = prove_isolated(std::vector<IsolatedCall>{calls[i]}, process);
      ASSERT_TRUE(again.clean()) << again.describe();
      const IsolatedCallResult& a = again.calls.at(0);
      if (a.code == ZINTRA_OK) {  // finished before the request this time
        best = 0;
        break;
      }
      EXPECT_EQ(a.code, ZINTRA_ERR_CANCELLED) << i << ": " << a.message;
      best = std::min(best, a.cancel_latency_seconds);
    }
    EXPECT_LE(best, bound) << "cancel at point " << i << ", best of " << RETRIES + 1 << " tries";
    worst = std::max(worst, best);
    ++cancelled;
  }
  // A loaded machine runs some proofs faster than the timed one: the last points may come late.
  EXPECT_GE(cancelled, POINTS / 3) << out.describe();
  const IsolatedCallResult& last = out.calls.back();
  ASSERT_EQ(last.code, ZINTRA_OK) << last.message;
  EXPECT_EQ(verify_isolated_proof(call, last.proof), "ok");
  std::printf("[ latency  ] %s: %.0f ms proof, %d cancelled, longest %.1f ms\n", name.c_str(),
              1000 * length, cancelled, 1000 * worst);
}

TEST(CancelLatency, EveryPhaseStopsWithin100msAndTheNextCallProves) {
  expect_prompt_cancellation("SHA-256, 64 blocks", isolated_call(sha256_host_program(blocks(64))));
  expect_prompt_cancellation("generic 2^14-row table, zero knowledge",
                             isolated_call(generic_table()));
}

}  // namespace
}  // namespace zintra::test
