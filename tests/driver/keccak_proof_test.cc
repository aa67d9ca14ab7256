// A Keccak chiplet table answering a main table's requests on "keccak_link", proven end to
// end: the built-in kernel is built for the table, the proof bytes are the same with it as
// with the generic evaluator alone, and the test-side verifier accepts them.
#include <gtest/gtest.h>

#include <random>
#include <string_view>
#include <vector>

#include "chiplets/keccak/keccak_kernel.h"
#include "support/counting_registry.h"
#include "support/proof_bytes.h"
#include "testkit/keccak_statement.h"
#include "testkit/logup_replay.h"
#include "testkit/verifier.h"

namespace zintra {
namespace {

constexpr std::string_view LABEL = "keccak";
const Config CONFIG{8, 16, 0, 0, false};

// The sum of the tables' published "keccak_link" claims: zero when the bus balances.
B128 link_claim_sum(const Proof& p) {
  const std::vector<std::vector<NamedValue>> claims = {p.main_claims.logup_claims,
                                                       p.chiplet_claims.at(0).logup_claims};
  return test::logup_claim_sums(claims).at("keccak_link");
}

// The main trace with byte `byte` of column `col` flipped.
ColumnTrace flipped_main(const ColumnTrace& main, size_t col, size_t byte) {
  ColumnTrace t = ColumnTrace::create(main.num_vars()).value();
  for (size_t c = 0; c < main.num_columns(); ++c) {
    ColumnData d = ColumnData::copy_of(main.column(c).col_type(), main.column(c).bytes());
    if (c == col) d.mutable_bytes()[byte] ^= 1;
    EXPECT_TRUE(t.push_column(std::move(d)).ok());
  }
  return t;
}

TEST(KeccakProofTest, ProofBytesEqualWithAndWithoutTheKernel) {
  // The zero state and a random one: two blocks in a 64-row table.
  std::mt19937_64 rng(21);
  std::vector<test::KeccakState> inputs(2);
  for (uint64_t& l : inputs[1]) l = rng();
  const test::KeccakStatement s = test::keccak_statement(inputs, 64);
  const ChipletDef& def = s.program.chiplet_defs[0];
  const KernelRegistry builtins = KernelRegistry::with_builtins();
  ASSERT_NE(builtins.kernel_builder_for(def), nullptr);
  int built = 0;
  const KernelRegistry counting = test::counting_registry(def, keccak_kernel_builder, built);
  const KernelRegistry empty;
  const std::array<uint8_t, 32> seed{21};
  std::vector<std::vector<uint8_t>> bytes;
  for (const KernelRegistry* r : {&builtins, &counting, &empty}) {
    bytes.push_back(
        test::proof_bytes_with(s.program, s.instance, s.witness, CONFIG, seed, *r, LABEL,
                               // The requests are live: the honest bus balances.
                               [](const Proof& p) { EXPECT_EQ(link_claim_sum(p), B128::zero()); }));
  }
  EXPECT_EQ(built, 1);
  EXPECT_EQ(bytes[0], bytes[1]);
  EXPECT_EQ(bytes[0], bytes[2]);
  EXPECT_EQ(test::verify_proof(s.program, s.instance, CONFIG, LABEL, bytes[0]), "ok");
}

TEST(KeccakProofTest, ARequestForAWrongOutputLeavesTheBusUnbalanced) {
  std::mt19937_64 rng(5);
  std::vector<test::KeccakState> inputs(1);
  for (uint64_t& l : inputs[0]) l = rng();
  const test::KeccakStatement s = test::keccak_statement(inputs, 32);
  // Main row 1 requests the output; lane 7's column holds 8 bytes a row.
  WitnessSet witness{flipped_main(s.witness.main, 7, 8), {}};
  witness.chiplets.push_back(ColumnTrace::create(5).value());
  for (const ColumnData& c : s.witness.chiplets[0].columns()) {
    ASSERT_TRUE(witness.chiplets[0].push_column(ColumnData::copy_of(c.col_type(), c.bytes())).ok());
  }
  const std::vector<uint8_t> bytes = test::proof_bytes_with(
      s.program, s.instance, witness, CONFIG, {}, KernelRegistry::with_builtins(), LABEL,
      [](const Proof& p) { EXPECT_NE(link_claim_sum(p), B128::zero()); }, WitnessChecks::Off);
  EXPECT_EQ(test::verify_proof(s.program, s.instance, CONFIG, LABEL, bytes),
            "bus balance: keccak_link");
}

}  // namespace
}  // namespace zintra
