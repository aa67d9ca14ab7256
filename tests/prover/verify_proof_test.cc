#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "prover/pipeline.h"
#include "prover/proof_cases.h"

namespace zintra {
namespace {

using namespace proof_cases;

TEST(VerifyProof, AcceptsB32ColumnsOnly) {
  for (const uint64_t n : {0, 1, 4}) {
    const Case c = b32_case(n);
    EXPECT_EQ(verify(c, prove(c)), "ok") << n;
  }
}

TEST(VerifyProof, AcceptsChipletTablesShorterTallerAndOfOneRow) {
  Case c(3);
  Rng rng(11);
  square_table(c, std::nullopt, 8, rng);
  for (const uint64_t num_vars : {1, 6, 0}) {
    c.chiplet(num_vars);
    square_table(c, c.program.chiplet_defs.size() - 1, uint64_t{1} << num_vars, rng);
  }
  const ProofPlan plan = plan_proof(c.program, c.instance, c.witness, c.config).value();
  EXPECT_LT(plan.pool.layouts[0].table_num_vars, plan.pool.num_vars);
  EXPECT_GT(plan.pool.layouts[1].table_num_vars, plan.pool.num_vars);
  EXPECT_EQ(verify(c, prove(c)), "ok");
}

TEST(VerifyProof, AcceptsEveryColumnTypeExpandedBitsBoundariesAndFixedColumns) {
  const Case c = every_type_case();
  EXPECT_EQ(verify(c, prove(c)), "ok");
}

TEST(VerifyProof, AcceptsPermutationLookupAndOrderedBusesBesideATableWithout) {
  const Case c = bus_case();
  EXPECT_EQ(verify(c, prove(c)), "ok");
}

// 256 sampled positions of the few-KB proof, and of the proof with three kinds of bus.
TEST(VerifyProof, RejectsSingleByteChangesAtSampledPositions) {
  for (const bool buses : {false, true}) {
    SCOPED_TRACE(buses ? "buses" : "small");
    const Case c = buses ? bus_case() : small_case();
    const size_t size = prove(c).size();
    if (!buses) {
      EXPECT_LT(size, 8192u);
    }
    Rng rng(41);
    std::vector<size_t> positions;
    for (int k = 0; k < 256; ++k) positions.push_back(rng.next() % size);
    expect_flips_rejected(c, positions);
  }
}

TEST(VerifyProof, RejectsTheWrongLabelTruncationAndTrailingBytes) {
  const Case c = small_case();
  const ProofBytes proof = prove(c);
  EXPECT_NE(verify(c, proof, "other"), "ok");
  const std::span<const uint8_t> bytes = proof.bytes();
  EXPECT_EQ(verify_proof(c.program, c.instance, c.config, LABEL, bytes.first(bytes.size() - 1)),
            "parse: not a proof buffer");
  std::vector<uint8_t> longer(bytes.begin(), bytes.end());
  longer.push_back(0);
  EXPECT_EQ(verify_proof(c.program, c.instance, c.config, LABEL, longer),
            "parse: bytes differ from the record's writing");
}

// Records that write a valid buffer but are not a proof without zero knowledge of the statement.
TEST(VerifyProof, RejectsRecordsOfTheWrongShapeWhenParsing) {
  const Case c = small_case();
  const ProofBytes proof = prove(c);
  const test::ParsedProof parsed = test::parse_proof(c.program, proof.bytes());
  ASSERT_EQ(parsed.error, "");
  const struct {
    void (*edit)(Proof&);
    std::string error;
  } cases[] = {
      {[](Proof& p) {
         p.pad_root.emplace();
         p.outer.emplace();
       },
       "parse: zero-knowledge section"},
      {[](Proof& p) {
         p.logup_h_root.reset();
         p.h_opening.reset();
       },
       "parse: h root and h opening exactly with a bus"},
      {[](Proof& p) { p.chiplet_heights.push_back(4); },
       "parse: one chiplet height per definition"},
      {[](Proof& p) { p.chiplet_values.clear(); },
       "parse: one record of each kind per chiplet table"},
  };
  for (const auto& k : cases) {
    Proof edited = parsed.proof;
    k.edit(edited);
    EXPECT_EQ(verify(c, write_proof(edited)), k.error);
  }
  EXPECT_EQ(verify(c, write_proof(parsed.proof)), "ok");
}

// A witness breaking one constraint row, one boundary or one bus still proves; the proof is
// rejected at the check that the broken relation reaches.
TEST(VerifyProof, RejectsProofsOfBrokenWitnesses) {
  {
    const Case c = small_case(1);
    EXPECT_EQ(verify(c, prove(c)), "main table: round chaining");
  }
  {
    Case c = small_case();
    c.instance.public_inputs[0] = B128(7, 0);
    EXPECT_EQ(verify(c, prove(c)), "main table: round chaining");
  }
  {
    const Case c = small_case({}, true);
    EXPECT_EQ(verify(c, prove(c)), "bus balance: perm");
  }
}

// A tuple sent on three rows of a 2^12-row table against one receive: the sender's clock is the
// row index's low byte, so rows 0, 256 and 512 send the same tuple, and LogUp, which counts
// multiplicities modulo 2, balances four copies like none.
Case repeated_tuple_case(const std::vector<SourceKind>& clock) {
  Case c(12);
  Rng rng(53);
  std::vector<uint32_t> v = random_b32s(rng, 4096);
  std::vector<uint8_t> sel(4096, 0);
  for (const uint64_t row : {0, 256, 512}) {
    v[row] = 7;
    sel[row] = 1;
  }
  c.main_column(ColumnType::B32, v);
  c.main_column(ColumnType::Bit, sel);
  std::vector<SourceKind> sources = {{SourceKind::Column{0}}};
  sources.insert(sources.end(), clock.begin(), clock.end());
  PermutationCheck send = endpoint("p", sources);
  send.spec.selector = 1;
  c.program.permutation_checks = {send};
  c.chiplet(0).permutation_checks = {endpoint("p", sources)};
  c.chiplet_column(0, ColumnType::B32, std::vector<uint32_t>{7});
  return c;
}

// Shows the fault: a one-byte clock on a 2^12-row table lets the verifier accept a proof that
// three sends of one tuple were received once.
TEST(VerifyProof, OneByteClockOnATallTableAcceptsATupleSentThreeTimes) {
  const Case c = repeated_tuple_case({{SourceKind::RowIndexLeBytes{1}}});
  EXPECT_EQ(verify(c, prove(c)), "ok");
}

}  // namespace
}  // namespace zintra
