// The host-side SHA-256 program: its stored words are the library's B32 elements of the
// canonical words, the definition it writes decodes to the built-in chiplet (so the table gets
// the kernel), and its proof through the C entry verifies.
#include "testkit/sha256_host.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "blake3.h"
#include "chiplets/builtin_entries.h"
#include "chiplets/fingerprint.h"
#include "chiplets/registry.h"
#include "chiplets/sha256/sha256_chiplet.h"
#include "field/basis.h"
#include "statement/bundle_decode.h"
#include "statement/bundle_verify.h"
#include "testkit/bundle_builder.h"
#include "testkit/chiplet_desc.h"
#include "testkit/verifier.h"
#include "zintra.h"

namespace zintra {
namespace {

constexpr uint64_t ROUNDS[] = {1, 2, 4, 8, 16};

DecodedBundle decode(const std::vector<uint8_t>& bytes) {
  const AlignedBundle aligned(bytes);
  EXPECT_TRUE(verify_bundle(aligned.bytes()).ok());
  Result<DecodedBundle> d = decode_bundle(aligned.bytes());
  if (!d.ok()) throw std::runtime_error(d.error().message());
  return std::move(d).value();
}

// The nodes reachable from the roots, renumbered in one depth-first pass (children in operand
// order, each node once), so two arenas of the same trees and sharing compare equal whatever
// order their nodes were created in and whatever unused nodes they hold.
ConstraintAst canonical(const ConstraintAst& ast) {
  ConstraintAst out;
  std::map<uint32_t, uint32_t> index;
  const auto visit = [&](const auto& self, uint32_t n) -> uint32_t {
    if (auto it = index.find(n); it != index.end()) return it->second;
    AstNode node = ast.nodes.at(n);
    if (auto* a = std::get_if<AstNode::Add>(&node.node)) {
      a->left = self(self, a->left);
      a->right = self(self, a->right);
    } else if (auto* m = std::get_if<AstNode::Mul>(&node.node)) {
      m->left = self(self, m->left);
      m->right = self(self, m->right);
    } else if (auto* s = std::get_if<AstNode::Scale>(&node.node)) {
      s->child = self(self, s->child);
    } else if (auto* s = std::get_if<AstNode::Sum>(&node.node)) {
      for (uint32_t& c : s->children) c = self(self, c);
    }
    out.nodes.push_back(std::move(node));
    return index[n] = static_cast<uint32_t>(out.nodes.size() - 1);
  };
  for (uint32_t r : ast.roots) out.roots.push_back(visit(visit, r));
  out.labels = ast.labels;
  return out;
}

// The definition's bundle bytes with its constraint tree in canonical order: equal bytes mean
// equal definitions, field by field.
test::Bytes definition_bytes(ChipletDef def) {
  def.constraint_ast = canonical(def.constraint_ast);
  test::BundleDesc b;
  b.chiplet_defs = std::vector<test::ChipletDefDesc>{test::describe_chiplet(def)};
  return test::build_bundle(b);
}

TEST(Sha256Host, StoredWordsAreTheLibrarysB32Elements) {
  std::mt19937 rng(7);
  std::vector<uint32_t> words = {0, 1, 2, 3, 0xffffffffu, 0x80000000u};
  for (unsigned t = 0; t < 32; ++t) words.push_back(uint32_t{1} << t);
  for (int i = 0; i < 64; ++i) words.push_back(rng());
  for (uint32_t w : words) {
    const uint32_t v = test::host_b32_from_canonical(w);
    EXPECT_EQ(v, apply_basis_rows(CANONICAL_TO_INTERNAL_32, w)) << std::hex << w;
    EXPECT_EQ(apply_basis_rows(INTERNAL_TO_CANONICAL_32, v), w) << std::hex << w;
  }
  // The examples zintra.h gives.
  EXPECT_EQ(test::host_b32_from_canonical(2), 0x40a46afau);
  EXPECT_EQ(test::host_b32_from_canonical(3), 0x40a46afbu);
}

// For every R and a fixed-column count of 1 and 3, the written definition decodes to the
// built chiplet's definition (with that count): the same fingerprint, the registry's stored key for
// R, a kernel builder, and every field and constraint tree equal.
TEST(Sha256Host, WrittenDefinitionIsTheBuiltInOne) {
  const std::vector<BuiltinKernelEntry> entries = builtin_kernel_entries();
  ASSERT_GE(entries.size(), 13u);
  const KernelRegistry registry = KernelRegistry::with_builtins();
  for (size_t n = 0; n < 5; ++n) {
    const uint64_t r = ROUNDS[n];
    for (uint64_t count : {1u, 3u}) {
      SCOPED_TRACE(testing::Message() << "R " << r << " count " << count);
      const DecodedBundle d = decode(test::sha256_host_definition_bundle(r, count));
      ASSERT_EQ(d.program.chiplet_defs.size(), 1u);
      const ChipletDef& written = d.program.chiplet_defs[0];
      Result<Sha256Chiplet> chiplet = Sha256Chiplet::build(64 / r, r);
      ASSERT_TRUE(chiplet.ok());
      ChipletDef* built = &chiplet.value().def;
      for (FixedColumn& f : built->fixed_columns)
        std::get<FixedShape::Cadence>(f.shape.shape).count = count;

      EXPECT_EQ(chiplet_fingerprint(written), entries[8 + n].key);
      EXPECT_NE(registry.kernel_builder_for(written), nullptr);
      ASSERT_EQ(written.constraint_ast.roots.size(), built->constraint_ast.roots.size());
      const ConstraintAst a = canonical(written.constraint_ast);
      const ConstraintAst b = canonical(built->constraint_ast);
      EXPECT_EQ(a.nodes.size(), b.nodes.size());
      EXPECT_EQ(a.labels, b.labels);
      EXPECT_EQ(definition_bytes(written), definition_bytes(*built));
    }
  }
}

// One changed operand order is a different definition: no stored key, no kernel.
TEST(Sha256Host, ComparisonSeesASwappedOperand) {
  const DecodedBundle d = decode(test::sha256_host_definition_bundle(4, 1));
  ChipletDef def = d.program.chiplet_defs[0];
  const std::optional<ChipletDef> built = sha256_chiplet_factory(4);
  ASSERT_TRUE(built);
  ConstraintAst& ast = def.constraint_ast;
  // The first root of the last round's Maj: b + (a + b)(b + c) becomes b + (b + c)(a + b).
  const uint32_t root = ast.roots[3 * 480 + 32];
  auto& sum = std::get<AstNode::Add>(ast.nodes[root].node);
  auto& maj = std::get<AstNode::Add>(ast.nodes[sum.right].node);
  auto& product = std::get<AstNode::Mul>(ast.nodes[maj.right].node);
  std::swap(product.left, product.right);
  EXPECT_NE(definition_bytes(def), definition_bytes(*built));
  EXPECT_NE(chiplet_fingerprint(def), chiplet_fingerprint(*built));
  EXPECT_EQ(KernelRegistry::with_builtins().kernel_builder_for(def), nullptr);
}

TEST(Sha256Host, MessageCompressionsChainFromTheInitialValue) {
  struct Case {
    std::string message;
    size_t blocks;
    const char* digest;
  };
  const Case cases[] = {
      {"abc", 1, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", 2,
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(119, 'x'), 2, nullptr},
      {std::string(120, 'x'), 3, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message.size());
    const std::vector<test::Sha256Compression> blocks = test::sha256_message_compressions(c.message);
    ASSERT_EQ(blocks.size(), c.blocks);
    for (unsigned i = 0; i < 8; ++i) EXPECT_EQ(blocks[0].state_in[i], test::reference_sha256_iv(i));
    for (size_t b = 1; b < blocks.size(); ++b)
      EXPECT_EQ(blocks[b].state_in,
                test::reference_sha256_compress(blocks[b - 1].state_in, blocks[b - 1].message));
    const test::Sha256State last =
        test::reference_sha256_compress(blocks.back().state_in, blocks.back().message);
    std::string hex;
    for (uint32_t w : last) {
      char buf[9];
      std::snprintf(buf, sizeof buf, "%08x", w);
      hex += buf;
    }
    if (c.digest != nullptr) {
      EXPECT_EQ(hex, c.digest);
    }
    const test::Sha256Digest want = test::reference_sha256(c.message);
    for (unsigned i = 0; i < 32; ++i)
      EXPECT_EQ(static_cast<uint8_t>(last[i / 4] >> (24 - 8 * (i % 4))), want[i]) << i;
  }
}

const std::string LABEL = "sha256-host";

struct Proved {
  int32_t code = 0;
  std::string message;
  std::vector<uint8_t> proof;
};

Proved prove(const test::Sha256HostProgram& p) {
  uint8_t seed[32] = {5};
  uint8_t* proof = nullptr;
  size_t len = 0;
  ZintraError* error = nullptr;
  Proved out;
  out.code = zintra_prove_b128_default(
      p.bundle.data(), p.bundle.size(), p.main_witness.data(), p.main_witness.size(),
      &p.chiplet_witness, 1, reinterpret_cast<const uint8_t*>(LABEL.data()), LABEL.size(), seed,
      nullptr, &proof, &len, &error);
  if (error != nullptr) out.message = zintra_error_message(error);
  out.proof.assign(proof, proof + len);
  zintra_free_proof(proof, len);
  zintra_free_error(error);
  return out;
}

std::vector<test::Sha256Compression> example_blocks() {
  std::string message;
  while (message.size() < 200) message += "zintra proves SHA-256 on binary tower fields. ";
  return test::sha256_message_compressions(message);
}

// The example's program: four compressions of a message proven through the C entry; the
// proof verifies against the statement decoded from the bundle, not under another label.
TEST(Sha256Host, ExampleProofVerifies) {
  const std::vector<test::Sha256Compression> blocks = example_blocks();
  ASSERT_EQ(blocks.size(), 4u);
  const test::Sha256HostProgram p = test::sha256_host_program(blocks);
  EXPECT_EQ(p.main_rows, 8u);
  EXPECT_EQ(p.chiplet_rows, 64u);
  const DecodedBundle statement = decode(p.bundle);
  const Proved proved = prove(p);
  ASSERT_EQ(proved.code, ZINTRA_OK) << proved.message;
  EXPECT_EQ(test::verify_proof(statement, LABEL, proved.proof), "ok");
  EXPECT_NE(test::verify_proof(statement, "other", proved.proof), "ok");

  // A request whose output word is not the compression's: the bus no longer balances, and the
  // prover refuses it at the chiplet row that answers that compression.
  test::Sha256HostProgram spoiled = test::sha256_host_program(blocks);
  spoiled.main_words[24][2] ^= 1;
  const Proved bad = prove(spoiled);
  EXPECT_EQ(bad.code, ZINTRA_ERR_PROVER);
  EXPECT_EQ(bad.message,
            "Protocol error (prover): table Sha256Chiplet bus sha256_rounds does not balance at "
            "row 32");
  EXPECT_TRUE(bad.proof.empty());
}

// The example's bundle, byte for byte (b3sum of the bytes): the writer creates its nodes in a
// fixed order, so the bytes are the same on every platform and compiler.
TEST(Sha256Host, ExampleBundleBytesArePinned) {
  const test::Sha256HostProgram p = test::sha256_host_program(example_blocks());
  blake3_hasher h;
  blake3_hasher_init(&h);
  blake3_hasher_update(&h, p.bundle.data(), p.bundle.size());
  uint8_t digest[32];
  blake3_hasher_finalize(&h, digest, sizeof digest);
  std::string hex;
  for (uint8_t b : digest) {
    char buf[3];
    std::snprintf(buf, sizeof buf, "%02x", b);
    hex += buf;
  }
  EXPECT_EQ(p.bundle.size(), 289432u);
  EXPECT_EQ(hex, "dd76fa92b4f00309cadb28b472b95eb14e5616ee9961adfd8fff673aa9a8180d");
}

}  // namespace
}  // namespace zintra
