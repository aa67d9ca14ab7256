// A SHA-256 chiplet table (four rounds per row) answering a main table's requests on
// "sha256_rounds", proven end to end: the built-in kernel is built for the table, the proof
// bytes are the same with it as with the generic evaluator alone, and the proof verifies; a
// definition with one root changed gets no kernel and still proves; the host-written bundle's
// table gets the kernel too. (With zero knowledge on: sha256_proof_slow_test.cc.)
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "chiplets/fingerprint.h"
#include "chiplets/keccak/keccak_kernel.h"
#include "chiplets/sha256/sha256_kernel.h"
#include "core/parallel.h"
#include "driver/proof_writer.h"
#include "prover/prove_instance.h"
#include "statement/bundle_decode.h"
#include "statement/bundle_verify.h"
#include "support/counting_registry.h"
#include "testkit/logup_replay.h"
#include "testkit/sha256_host.h"
#include "testkit/sha256_statement.h"
#include "testkit/statement_trace.h"
#include "testkit/verifier.h"

namespace zintra {
namespace {

constexpr std::string_view LABEL = "sha256";

// The sums of the tables' published claims on each bus: zero when the buses balance.
void expect_balanced(const Proof& p, std::initializer_list<std::string_view> buses) {
  std::vector<std::vector<NamedValue>> claims = {p.main_claims.logup_claims};
  for (const auto& c : p.chiplet_claims) claims.push_back(c.logup_claims);
  const auto sums = test::logup_claim_sums(claims);
  for (std::string_view bus : buses) EXPECT_EQ(sums.at(std::string(bus)), B128::zero()) << bus;
}

// Proof bytes of the statement under each registry, in order.
std::vector<std::vector<uint8_t>> proofs(const test::Sha256Statement& s,
                                         std::initializer_list<const KernelRegistry*> registries,
                                         std::initializer_list<std::string_view> buses = {
                                             "sha256_rounds"}) {
  const Config config{8, 16, 0, 0, false};
  const std::array<uint8_t, 32> seed{22};
  std::vector<std::vector<uint8_t>> bytes;
  for (const KernelRegistry* r : registries) {
    run_in_pool([&] {
      Transcript t;
      t.absorb_raw("zintra-transcript-v1");
      t.absorb_raw(LABEL);
      const Result<Proof> p = prove_instance_with_kernels(s.program, s.instance, s.witness,
                                                          std::move(t), config, seed, {}, *r);
      ASSERT_TRUE(p.ok()) << p.error().message();
      expect_balanced(p.value(), buses);
      const ProofBytes b = write_proof(p.value());
      bytes.emplace_back(b.bytes().begin(), b.bytes().end());
      EXPECT_EQ(test::verify_proof(s.program, s.instance, config, LABEL, b.bytes()), "ok");
    });
  }
  return bytes;
}

// The definition's key with the SHA-256 kernel builder (four rounds per row), counting builds.
KernelRegistry counting_sha256(const ChipletDef& def, int& built) {
  return test::counting_registry(
      def,
      [](const SourceColumnMap& m, std::span<const B128> a, std::span<const uint64_t> o) {
        return sha256_kernel_builder(4, m, a, o);
      },
      built);
}

// The statement's SHA-256 table gets the built-in kernel, built once, and its proof bytes are
// the same under the built-in, a counting and an empty registry.
void expect_kernel_built_once_same_bytes(const test::Sha256Statement& s) {
  const ChipletDef& def = s.program.chiplet_defs[0];
  const KernelRegistry builtins = KernelRegistry::with_builtins();
  ASSERT_NE(builtins.kernel_builder_for(def), nullptr);
  int built = 0;
  const KernelRegistry counting = counting_sha256(def, built);
  const KernelRegistry empty;
  const auto bytes = proofs(s, {&builtins, &counting, &empty});
  EXPECT_EQ(built, 1);
  ASSERT_EQ(bytes.size(), 3u);
  EXPECT_EQ(bytes[0], bytes[1]);
  EXPECT_EQ(bytes[0], bytes[2]);
}

test::Sha256Statement statement() {
  std::mt19937 rng(22);
  std::vector<test::Sha256Compression> blocks(2);
  for (auto& b : blocks) {
    for (auto& x : b.state_in) x = rng();
    for (auto& x : b.message) x = rng();
  }
  return test::sha256_statement(blocks, 4, 32);
}

TEST(Sha256ProofTest, ProofBytesEqualWithAndWithoutTheKernel) {
  expect_kernel_built_once_same_bytes(statement());
}

TEST(Sha256ProofTest, ATableWithOneRootChangedGetsNoKernel) {
  test::Sha256Statement s = statement();
  // The last root squared: it still vanishes on the honest witness.
  ConstraintAst& ast = s.program.chiplet_defs[0].constraint_ast;
  const uint32_t last = ast.roots.back();
  ast.nodes.push_back({AstNode::Mul{last, last}});
  ast.roots.back() = static_cast<uint32_t>(ast.nodes.size() - 1);
  const KernelRegistry builtins = KernelRegistry::with_builtins();
  EXPECT_EQ(builtins.kernel_builder_for(s.program.chiplet_defs[0]), nullptr);
  const KernelRegistry empty;
  const auto bytes = proofs(s, {&builtins, &empty});
  ASSERT_EQ(bytes.size(), 2u);
  EXPECT_EQ(bytes[0], bytes[1]);
}

// The bundle a host writes through the schema alone (testkit/sha256_host), decoded, with the
// host's witness columns: its chiplet table gets the built-in kernel, built once, and proves
// with the same bytes as the generic evaluator.
TEST(Sha256ProofTest, HostWrittenBundleGetsTheKernel) {
  std::mt19937 rng(24);
  std::vector<test::Sha256Compression> blocks(3);
  for (auto& b : blocks) {
    for (auto& x : b.state_in) x = rng();
    for (auto& x : b.message) x = rng();
  }
  const test::Sha256HostProgram host = test::sha256_host_program(blocks);
  const AlignedBundle aligned(host.bundle);
  ASSERT_TRUE(verify_bundle(aligned.bytes()).ok());
  Result<DecodedBundle> decoded = decode_bundle(aligned.bytes());
  ASSERT_TRUE(decoded.ok()) << decoded.error().message();
  const auto columns = [](std::span<const ZintraWitnessColumn> records, uint64_t rows) {
    std::vector<ColumnData> out;
    for (const ZintraWitnessColumn& c : records)
      out.push_back(ColumnData::borrowed(static_cast<ColumnType>(c.col_type), c.data, rows));
    return test::owned_trace(rows, out, "host witness");
  };
  test::Sha256Statement s{decoded.value().program, decoded.value().instance,
                          WitnessSet{columns(host.main_witness, host.main_rows), {}}};
  s.witness.chiplets.push_back(columns(host.chiplet_columns, host.chiplet_rows));
  expect_kernel_built_once_same_bytes(s);
}

// A main table requesting two Keccak permutations and two SHA-256 compressions: both chiplet
// tables get their kernels, and the proof bytes equal the generic ones and verify.
TEST(Sha256ProofTest, KeccakAndSha256TablesInOneProof) {
  std::mt19937_64 rng(23);
  std::vector<test::KeccakState> perms(2);
  for (auto& st : perms)
    for (uint64_t& l : st) l = rng();
  std::vector<test::Sha256Compression> blocks(2);
  for (auto& b : blocks) {
    for (auto& x : b.state_in) x = static_cast<uint32_t>(rng());
    for (auto& x : b.message) x = static_cast<uint32_t>(rng());
  }
  const test::Sha256Statement s = test::keccak_and_sha256_statement(perms, 64, blocks, 4, 32);
  const ChipletDef& keccak = s.program.chiplet_defs[0];
  const ChipletDef& sha = s.program.chiplet_defs[1];
  int built = 0;
  std::vector<BuiltinKernelEntry> entries;
  for (const std::pair<const ChipletDef*, KernelBuilder>&d :
       {std::pair<const ChipletDef*, KernelBuilder>{&keccak, keccak_kernel_builder},
        {&sha, [](const SourceColumnMap&m, std::span<const B128> a, std::span<const uint64_t> o) {
           return sha256_kernel_builder(4, m, a, o);
         }}}) {
    KernelRegistryEntry e;
    e.factory = [] { return std::optional<ChipletDef>(); };
    e.builder = [inner = d.second, &built](const SourceColumnMap& m, std::span<const B128> a,
                                           std::span<const uint64_t> o) {
      std::unique_ptr<ChipletKernel> k = inner(m, a, o);
      built += k ? 1 : 0;
      return k;
    };
    entries.push_back({chiplet_fingerprint(*d.first), std::move(e)});
  }
  const KernelRegistry counting = KernelRegistry::from_entries(std::move(entries));
  const KernelRegistry builtins = KernelRegistry::with_builtins();
  const KernelRegistry empty;
  const auto bytes = proofs(s, {&builtins, &counting, &empty}, {"keccak_link", "sha256_rounds"});
  EXPECT_EQ(built, 2);
  ASSERT_EQ(bytes.size(), 3u);
  EXPECT_EQ(bytes[0], bytes[1]);
  EXPECT_EQ(bytes[0], bytes[2]);
}

}  // namespace
}  // namespace zintra
