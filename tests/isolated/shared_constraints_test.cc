// Constraint ASTs of a few kilobytes whose nodes reuse the node below them, 64 levels deep,
// through zintra.h in a child process: each is proven (and verified) or refused with its
// protocol error within a second, where evaluating a reused node again at every use took 2^64
// steps.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/isolated_prove.h"

namespace zintra::test {
namespace {

constexpr uint64_t ROWS = 64;
constexpr int DEPTH = 64;

// One B32 column of ROWS rows; `nodes` start with their base, each level appends the nodes
// that `level` makes over the top node so far; the last node is the root. Every level is zero
// on every row, so the witness satisfies the constraint.
template <class Level>
BundleDesc chain(std::vector<AstNodeDesc> nodes, Level&& level, bool zero_knowledge = false) {
  for (int i = 0; i < DEPTH; ++i) level(nodes, static_cast<uint32_t>(nodes.size() - 1));
  BundleDesc d;
  d.num_columns = 1;
  d.column_layout = Bytes{3};
  d.virtual_column_layout = Bytes{3};
  d.num_rows = ROWS;
  d.main_trace = TraceDesc{std::vector<TraceColumnDesc>{counting_column(3, ROWS, 3)}, ROWS};
  const uint32_t root = static_cast<uint32_t>(nodes.size() - 1);
  d.constraint_ast = ConstraintAstDesc{std::move(nodes), std::vector<uint32_t>{root}, {}};
  if (zero_knowledge)
    d.config = ConfigDesc{.num_queries = 32,
                          .ldt_support_size = 300,
                          .min_security_bits = 0,
                          .outer_queries = 16,
                          .zero_knowledge = 1};
  return d;
}

TEST(SharedConstraints, DeepReuseProvesOrIsRefusedWithinASecond) {
  using Nodes = std::vector<AstNodeDesc>;
  struct Case {
    std::string name;
    BundleDesc bundle;
    std::string refusal;  // empty: proves
    double seconds = 1;   // the bound, natively
  };
  const std::vector<Case> cases = {
      {"add(x, x)",
       chain({ast_column(0)}, [](Nodes& n, uint32_t x) { n.push_back(ast_add(x, x)); })},
      {"add(x, x), zero knowledge",
       chain(
           {ast_column(0)}, [](Nodes& n, uint32_t x) { n.push_back(ast_add(x, x)); }, true)},
      {"sum(x, x) over a next row", chain({ast_column(0, true)},
                                          [](Nodes& n, uint32_t x) {
                                            n.push_back(ast_sum({x, x}));
                                          })},
      // 1 + 5 + 4 = 0 in canonical coordinates: each level vanishes, like the others.
      {"sum(x, scale(5, x), scale(4, x))", chain({ast_column(0)},
                                                 [](Nodes& n, uint32_t x) {
                                                   n.push_back(ast_scale(B128(5, 0), x));
                                                   n.push_back(ast_scale(B128(4, 0), x));
                                                   n.push_back(ast_sum({x, x + 1, x + 2}));
                                                 })},
      {"mul(x, x)",
       chain({ast_column(0)}, [](Nodes& n, uint32_t x) { n.push_back(ast_mul(x, x)); }),
       "Protocol error (air): sumcheck degree exceeds the interpolation stack bound"},
      {"add(x, x) over a product",
       chain({ast_column(0), ast_mul(0, 0)},
             [](Nodes& n, uint32_t x) { n.push_back(ast_add(x, x)); }),
       // 2^64 terms: refused once the lowering has made its bound's worth (a few tenths).
       "Protocol error (air): constraint lowering exceeds its size bound", 3},
  };
  std::vector<IsolatedCall> calls;
  for (const Case& c : cases) calls.push_back(isolated_call(c.bundle));
  const double scale = isolated_time_scale();
  const IsolatedOutcome out = prove_isolated(calls, {.timeout_seconds = 60 * scale});
  ASSERT_TRUE(out.clean()) << out.describe();
  ASSERT_EQ(out.calls.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const IsolatedCallResult& r = out.calls[i];
    EXPECT_LE(r.wall_seconds, cases[i].seconds * scale);
    if (cases[i].refusal.empty()) {
      ASSERT_EQ(r.code, ZINTRA_OK) << r.message;
      EXPECT_EQ(verify_isolated_proof(calls[i], r.proof), "ok");
    } else {
      EXPECT_EQ(r.code, ZINTRA_ERR_PROVER);
      EXPECT_EQ(r.message, cases[i].refusal);
    }
  }
}

}  // namespace
}  // namespace zintra::test
