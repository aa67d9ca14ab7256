// A main table requesting two Keccak permutations and two SHA-256 compressions, proven with
// zero knowledge on: the proof bytes under the built-in registry (both kernels) equal those of
// the generic evaluator alone, and the proof verifies.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "support/proof_bytes.h"
#include "testkit/sha256_statement.h"
#include "testkit/verifier.h"

namespace zintra {
namespace {

TEST(Sha256ProofSlowTest, KeccakAndSha256WithZeroKnowledge) {
  std::mt19937_64 rng(25);
  std::vector<test::KeccakState> perms(2);
  std::vector<test::Sha256Compression> blocks(2);
  for (auto& st : perms)
    for (uint64_t& l : st) l = rng();
  for (auto& b : blocks) {
    for (auto& x : b.state_in) x = static_cast<uint32_t>(rng());
    for (auto& x : b.message) x = static_cast<uint32_t>(rng());
  }
  const test::Sha256Statement s = test::keccak_and_sha256_statement(perms, 64, blocks, 4, 32);
  const KernelRegistry builtins = KernelRegistry::with_builtins();
  ASSERT_NE(builtins.kernel_builder_for(s.program.chiplet_defs[0]), nullptr);
  ASSERT_NE(builtins.kernel_builder_for(s.program.chiplet_defs[1]), nullptr);
  const KernelRegistry empty;
  const Config config{8, 16, 0, 8, true};
  const std::array<uint8_t, 32> seed{25};
  const std::vector<uint8_t> with = test::proof_bytes_with(
      s.program, s.instance, s.witness, config, seed, builtins, "keccak_sha256",
      [](const Proof& p) { EXPECT_TRUE(p.pad_root.has_value()); });
  const std::vector<uint8_t> without = test::proof_bytes_with(
      s.program, s.instance, s.witness, config, seed, empty, "keccak_sha256");
  ASSERT_FALSE(with.empty());
  EXPECT_EQ(with, without);
  EXPECT_EQ(test::verify_proof(s.program, s.instance, config, "keccak_sha256", with), "ok");
}

}  // namespace
}  // namespace zintra
