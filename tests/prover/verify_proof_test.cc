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

// A witness breaking one constraint row, one boundary or one bus still proves unchecked; the
// proof is rejected at the check that the broken relation reaches.
TEST(VerifyProof, RejectsProofsOfBrokenWitnesses) {
  const auto unchecked = [](const Case& c) { return prove(c, LABEL, WitnessChecks::Off); };
  {
    const Case c = small_case(1);
    EXPECT_EQ(verify(c, unchecked(c)), "main table: round chaining");
  }
  {
    Case c = small_case();
    c.instance.public_inputs[0] = B128(7, 0);
    EXPECT_EQ(verify(c, unchecked(c)), "main table: round chaining");
  }
  {
    const Case c = small_case({}, true);
    EXPECT_EQ(verify(c, unchecked(c)), "bus balance: perm");
  }
}

// A tuple sent on rows 0, 256 and 512 of a 2^12-row table against one receive, each send
// tagged by `clock`. Were the clock the row index's low byte, the three sends would be one
// tuple, and LogUp, which counts multiplicities modulo 2, would balance four copies like none.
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

// A clock that repeats within the table is refused by the prover and by the verifier; one that
// reaches every byte of the row index proves (unchecked: the statement is false), and the three
// sends no longer balance.
TEST(VerifyProof, RowIndexClocksThatRepeatAreRefusedAndWideOnesExposeTheRepeatedTuple) {
  const std::string repeats =
      "Protocol error (logup_bus): permutation bus row-index clock repeats within the table "
      "height; its RowIndexLeBytes and RowIndexByte sources must reach every byte of the row "
      "index below the height, else a tuple sent an even number of times cancels on the bus";
  const SourceKind le1{SourceKind::RowIndexLeBytes{1}}, le2{SourceKind::RowIndexLeBytes{2}};
  const SourceKind byte0{SourceKind::RowIndexByte{0}}, byte1{SourceKind::RowIndexByte{1}};
  const Case wide = repeated_tuple_case({le2});
  const ProofBytes wide_proof = prove(wide, LABEL, WitnessChecks::Off);
  const struct {
    const char* what;
    std::vector<SourceKind> clock;
    bool refused;
  } cases[] = {
      {"low byte", {le1}, true},
      {"second byte alone", {byte1}, true},
      {"two bytes", {le2}, false},
      {"bytes 0 and 1", {byte1, byte0}, false},
      {"low byte and byte 1", {le1, byte1}, false},
  };
  for (const auto& k : cases) {
    const Case c = repeated_tuple_case(k.clock);
    const Result<Proof> proved = prove_record(c, LABEL, WitnessChecks::Off);
    if (k.refused) {
      ASSERT_FALSE(proved.ok()) << k.what;
      EXPECT_EQ(proved.error().message(), repeats) << k.what;
      // A proof of the same shape does not get past the verifier's planning either.
      EXPECT_EQ(verify(c, wide_proof), "planning: " + repeats) << k.what;
    } else {
      ASSERT_TRUE(proved.ok()) << k.what << ": " << proved.error().message();
      EXPECT_EQ(verify(c, write_proof(proved.value())), "bus balance: p") << k.what;
    }
  }
}

}  // namespace
}  // namespace zintra
