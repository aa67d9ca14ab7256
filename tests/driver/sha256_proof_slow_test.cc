// SHA-256 chiplet tables proven end to end with zero knowledge on: a main table requesting two
// compressions, and one requesting two Keccak permutations and two compressions. The proof
// bytes under the built-in registry (every chiplet table with its kernel) equal those of the
// generic evaluator alone, carry the pad root and the outer proof, and verify.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "support/proof_bytes.h"
#include "testkit/sha256_statement.h"
#include "testkit/verifier.h"

namespace zintra {
namespace {

TEST(Sha256ProofSlowTest, ProofBytesEqualWithAndWithoutTheKernelsWithZeroKnowledge) {
  std::mt19937_64 rng(25);
  std::vector<test::KeccakState> perms(2);
  std::vector<test::Sha256Compression> blocks(2);
  for (auto& st : perms)
    for (uint64_t& l : st) l = rng();
  for (auto& b : blocks) {
    for (auto& x : b.state_in) x = static_cast<uint32_t>(rng());
    for (auto& x : b.message) x = static_cast<uint32_t>(rng());
  }
  const test::Sha256Statement statements[] = {
      test::sha256_statement(blocks, 4, 32),
      test::keccak_and_sha256_statement(perms, 64, blocks, 4, 32)};
  const KernelRegistry builtins = KernelRegistry::with_builtins();
  const KernelRegistry empty;
  const Config config{8, 16, 0, 8, true};
  const std::array<uint8_t, 32> seed{25};
  for (const test::Sha256Statement& s : statements) {
    SCOPED_TRACE(s.program.name);
    for (const ChipletDef& def : s.program.chiplet_defs)
      ASSERT_NE(builtins.kernel_builder_for(def), nullptr) << def.name;
    const std::vector<uint8_t> with = test::proof_bytes_with(
        s.program, s.instance, s.witness, config, seed, builtins, "sha256_zk",
        [](const Proof& p) { EXPECT_TRUE(p.pad_root.has_value()); });
    const std::vector<uint8_t> without = test::proof_bytes_with(
        s.program, s.instance, s.witness, config, seed, empty, "sha256_zk");
    ASSERT_FALSE(with.empty());
    EXPECT_EQ(with, without);
    EXPECT_EQ(test::verify_proof(s.program, s.instance, config, "sha256_zk", with), "ok");
  }
}

}  // namespace
}  // namespace zintra
