// The zero-knowledge benchmark's bundle at 16 rows is a true statement: the test-side verifier
// accepts its proof without zero knowledge, and one flipped cell in a constrained column or in
// a bus column of the chiplet table fails exactly the check it breaks. With zero knowledge
// the same bundle proves and verifies. The prover refuses each flipped cell, naming its row.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "support/proof_bytes.h"
#include "testkit/bench_statement.h"
#include "testkit/verifier.h"

namespace zintra {
namespace {

constexpr std::string_view LABEL = "zk-bench";
constexpr uint64_t VARS = 4;

// A copy of `trace` with byte `byte` of column `col` flipped (col past the end: none).
ColumnTrace flipped(const ColumnTrace& trace, size_t col, size_t byte) {
  ColumnTrace t = ColumnTrace::create(trace.num_vars()).value();
  for (size_t c = 0; c < trace.num_columns(); ++c) {
    ColumnData d = ColumnData::copy_of(trace.column(c).col_type(), trace.column(c).bytes());
    if (c == col) d.mutable_bytes()[byte] ^= 1;
    EXPECT_TRUE(t.push_column(std::move(d)).ok());
  }
  return t;
}

Config small_config(bool zk) { return {8, 16, 0, zk ? 4u : 0u, zk}; }

TEST(ZkBenchStatement, VerifiesAndEachFlippedCellFailsItsCheck) {
  const test::ZkBenchStatement s = test::zk_bench_statement(VARS, false);
  ASSERT_EQ(s.witness.chiplets.size(), 1u);
  EXPECT_EQ(s.witness.chiplets[0].num_vars(), VARS - 2);
  // The prover refuses a flipped cell; proven unchecked, the verifier rejects it.
  struct Case {
    const char* what;
    bool chiplet;
    size_t col, byte;
    std::string refusal, rejection;
  };
  const Case cases[] = {
      {"honest", false, SIZE_MAX, 0, "", "ok"},
      // Row 6 is outside the selected quarter: only the constraint sees it.
      {"d of a B32 group", false, 3, 4 * 6, "table zk-bench root 0 fails at row 6",
       "main table: round chaining"},
      {"d of the B128 group", false, 35, 16 * 6 + 9, "table zk-bench root 8 fails at row 6",
       "main table: round chaining"},
      {"a chiplet bus column", true, 5, 4 * 2,
       "table zk-bench-chiplet bus zkbench1 does not balance at row 2", "bus balance: zkbench1"},
  };
  const KernelRegistry builtins = KernelRegistry::with_builtins();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WitnessSet w{flipped(s.witness.main, c.chiplet ? SIZE_MAX : c.col, c.byte), {}};
    w.chiplets.push_back(flipped(s.witness.chiplets[0], c.chiplet ? c.col : SIZE_MAX, c.byte));
    run_in_pool([&] {
      const Result<Proof> p =
          prove_instance(s.program, s.instance, w, Transcript(), small_config(false), {3}, {});
      EXPECT_EQ(p.ok() ? "" : p.error().message(),
                c.refusal.empty() ? "" : "Protocol error (prover): " + c.refusal);
    });
    const std::vector<uint8_t> bytes =
        test::proof_bytes_with(s.program, s.instance, w, small_config(false), {3}, builtins, LABEL,
                               {}, WitnessChecks::Off);
    ASSERT_FALSE(bytes.empty());
    EXPECT_EQ(test::verify_proof(s.program, s.instance, small_config(false), LABEL, bytes),
              c.rejection);
  }
}

TEST(ZkBenchStatement, ProvesWithZeroKnowledge) {
  const test::ZkBenchStatement s = test::zk_bench_statement(VARS, true);
  EXPECT_TRUE(s.config.zero_knowledge);
  EXPECT_EQ(s.config.outer_queries, 128u);
  const std::vector<uint8_t> off = test::proof_bytes_with(
      s.program, s.instance, s.witness, small_config(false), {3}, KernelRegistry::with_builtins(),
      LABEL);
  const std::vector<uint8_t> on = test::proof_bytes_with(
      s.program, s.instance, s.witness, small_config(true), {3}, KernelRegistry::with_builtins(),
      LABEL);
  ASSERT_FALSE(on.empty());
  EXPECT_GT(on.size(), off.size());
  EXPECT_EQ(test::verify_proof(s.program, s.instance, small_config(true), LABEL, on), "ok");
}

}  // namespace
}  // namespace zintra
