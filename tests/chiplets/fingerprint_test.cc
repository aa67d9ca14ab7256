/*
 * Checks chiplet fingerprints, and the node and root digests beneath them, against byte streams
 * assembled by hand and hashed with BLAKE3 directly. Expected values are built from the leaves up,
 * because a parent's stream embeds its children's 32-byte digests. Other tests edit fresh copies
 * of one small definition, share a digest memo across column bases, and run deep, heavily shared
 * and malformed graphs to bound the work and check the aborts.
 */
#include "chiplets/fingerprint.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "blake3.h"
#include "support/ast_builder.h"
#include "support/fingerprint_cases.h"

namespace zintra {
namespace {

using test::AstBuilder;
using CT = ColumnType;
using Bytes = std::vector<uint8_t>;

// Hand-written byte streams, independent of the library's hasher.
void put_u64(Bytes& b, uint64_t v) {
  // Low byte first whatever the host's byte order, so 3 becomes 03 followed by seven zero bytes.
  for (int i = 0; i < 8; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void put_u32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void put_felt(Bytes& b, B128 v) {
  put_u64(b, v.lo);
  put_u64(b, v.hi);
}
void put(Bytes& b, const Bytes& more) { b.insert(b.end(), more.begin(), more.end()); }
void put_text(Bytes& b, std::string_view s) { b.insert(b.end(), s.begin(), s.end()); }
Bytes blake3_of(const Bytes& b) {
  blake3_hasher h;
  blake3_hasher_init(&h);
  blake3_hasher_update(&h, b.data(), b.size());
  Bytes out(32);
  blake3_hasher_finalize(&h, out.data(), 32);
  return out;
}
Bytes bytes_of(const Fingerprint& f) { return Bytes(f.begin(), f.end()); }

const B128& K1 = test::FINGERPRINT_K1;
const B128& K2 = test::FINGERPRINT_K2;
const B128& K3 = test::FINGERPRINT_K3;
using test::small_def;

// A column's stream is tag 0, a four-byte index and a next-row flag. The index is relative to the
// column base, so tests with a nonzero base pass the difference.
Bytes column_digest(uint32_t col, bool next) {
  Bytes b{0};
  put_u32(b, col);
  b.push_back(next ? 1 : 0);
  return blake3_of(b);
}

// Root 0 is Sum(Add(col 0, next col 1), Mul(next col 1, K1)) and root 1 is Scale(K2, col 2). The
// first byte of a node's stream gives its kind, and child digests follow in operand order.
Bytes expected_small_fingerprint() {
  Bytes k1{1};
  put_felt(k1, K1);
  Bytes add{2};
  put(add, column_digest(0, false));
  put(add, column_digest(1, true));
  Bytes mul{3};
  put(mul, column_digest(1, true));
  put(mul, blake3_of(k1));
  Bytes sum{5};
  put_u64(sum, 2);
  put(sum, blake3_of(add));
  put(sum, blake3_of(mul));
  Bytes scale{4};
  put_felt(scale, K2);
  put(scale, column_digest(2, false));

  Bytes s;
  put_text(s, "zintra.chiplet.fingerprint.v2");
  s.push_back(0);
  put_u64(s, 3);
  // Type bytes of Bit, B32 and B8, the same three that ExpanderLayoutIsHashed gets from an
  // expander.
  put(s, {0, 3, 1});
  put_u64(s, 2);
  put(s, blake3_of(sum));
  put(s, blake3_of(scale));
  put_u64(s, 2);
  // Endpoint a.
  put_u64(s, 7);
  // The length prefix keeps neighbouring fields apart: without it a label's last bytes could be
  // read as the start of the next source.
  auto label = [&](std::string_view l) {
    put_u64(s, l.size());
    put_text(s, l);
  };
  s.push_back(0), put_u64(s, 2), label("col");
  s.push_back(1), put_u64(s, 0), label("");
  s.push_back(2), put_u64(s, 3), label("le");
  s.push_back(3), put_felt(s, K3), label("k");
  s.push_back(4), put_u64(s, 5), label("rb");
  s.push_back(5), put_u64(s, 1), label("ph");
  s.push_back(6), s.push_back(1), label("kappa_emit_rank");
  s.push_back(1), put_u64(s, 0);
  s.push_back(0);
  // Endpoint b.
  put_u64(s, 1);
  // Source kind 1 carries a counted list, here 1 and 2; in endpoint a its count is zero.
  s.push_back(1), put_u64(s, 2), put_u64(s, 1), put_u64(s, 2), label("pair");
  s.push_back(0);
  s.push_back(1);
  return blake3_of(s);
}

TEST(FingerprintTest, HandAssembledStream) {
  EXPECT_EQ(bytes_of(chiplet_fingerprint(small_def())), expected_small_fingerprint());

  // The main table hashes its virtual layout, roots and endpoints the same way.
  const ChipletDef d = small_def();
  Program p;
  p.name = "main";
  p.virtual_column_layout = d.virtual_column_layout;
  // Differs from the virtual layout, so the match below shows that this layout does not enter the
  // hash.
  p.column_layout = {CT::B128};
  p.constraint_ast = d.constraint_ast;
  p.permutation_checks = d.permutation_checks;
  EXPECT_EQ(bytes_of(chiplet_fingerprint(p)), expected_small_fingerprint());

  // Nothing but the tag, the types and two zero counts.
  ChipletDef empty;
  empty.virtual_column_layout = {CT::B64};
  Bytes s;
  put_text(s, "zintra.chiplet.fingerprint.v2");
  s.push_back(0);
  put_u64(s, 1);
  s.push_back(4);
  put_u64(s, 0);
  put_u64(s, 0);
  EXPECT_EQ(bytes_of(chiplet_fingerprint(empty)), blake3_of(s));
}

TEST(FingerprintTest, ChangesThatKeepIt) {
  const Fingerprint base = chiplet_fingerprint(small_def());
  for (const auto& [what, edit] : test::fingerprint_keeping_edits()) {
    ChipletDef d = small_def();
    edit(d);
    EXPECT_EQ(chiplet_fingerprint(d), base) << what;
  }
}

TEST(FingerprintTest, ChangesThatAlterIt) {
  const Fingerprint base = chiplet_fingerprint(small_def());
  for (const auto& [what, edit] : test::fingerprint_altering_edits()) {
    ChipletDef d = small_def();
    edit(d);
    EXPECT_NE(chiplet_fingerprint(d), base) << what;
  }
}

// Sums whose digest input fills one block, crosses blocks, fills one chunk or outgrows it.
TEST(FingerprintTest, LongNodeInputs) {
  // The input is 1 + 8 + 32k bytes. With 64-byte blocks and 1024-byte chunks, k = 1 gives 41 bytes
  // in one block, k = 2 gives 73 in two, k = 31 gives 1001 in one chunk and k = 32 gives 1033,
  // which needs a second.
  for (uint32_t k : {1u, 2u, 30u, 31u, 32u, 33u, 70u}) {
    AstBuilder b;
    std::vector<uint32_t> cols;
    Bytes sum{5};
    put_u64(sum, k);
    for (uint32_t i = 0; i < k; ++i) {
      cols.push_back(b.col(i));
      put(sum, column_digest(i, false));
    }
    b.root(b.sum(cols));
    AstDigestMemo memo;
    const std::optional<Fingerprint> d = hash_ast_node(b.ast, b.ast.roots[0], memo, 0);
    ASSERT_TRUE(d) << k;
    EXPECT_EQ(bytes_of(*d), blake3_of(sum)) << k;
  }
}

TEST(FingerprintTest, ExpanderLayoutIsHashed) {
  ChipletDef d = small_def();
  VirtualExpanderBuilder b;
  b.control_bits(1).pass_through(1, CT::B32).pass_through(1, CT::B8);
  d.virtual_expander = b.build().value();
  d.virtual_column_layout = {CT::B128};  // not read when an expander exists
  EXPECT_EQ(chiplet_fingerprint(d), chiplet_fingerprint(small_def()));
}

TEST(FingerprintTest, RootRuns) {
  // Roots: Column 5, Add(Column 5, Const), Column 7.
  AstBuilder b;
  uint32_t c5 = b.col(5), k = b.cnst(K2);
  b.root(c5).root(b.add(c5, k)).root(b.col(7));
  const ConstraintAst& ast = b.ast;

  Bytes zero;
  put_u64(zero, 0);
  // The arguments are first root, root count and column base. An empty run starting at the end
  // still has a digest; a run reaching past the three roots has none.
  ASSERT_TRUE(hash_ast_roots(ast, 3, 0, 0));
  EXPECT_EQ(bytes_of(*hash_ast_roots(ast, 3, 0, 0)), blake3_of(zero));
  EXPECT_FALSE(hash_ast_roots(ast, 3, 1, 0));
  EXPECT_FALSE(hash_ast_roots(ast, 2, 2, 0));
  // Start plus count wraps to 1 in 64 bits, so a plain sum would look in range.
  EXPECT_FALSE(hash_ast_roots(ast, UINT64_MAX, 2, 0));

  Bytes one;
  put_u64(one, 1);
  put(one, column_digest(2, false));
  EXPECT_EQ(bytes_of(*hash_ast_roots(ast, 0, 1, 3)), blake3_of(one));
  // Column 5 lies below base 6 and has no relative index, so the root has no digest.
  EXPECT_FALSE(hash_ast_roots(ast, 0, 1, 6));
  EXPECT_FALSE(hash_ast_roots(ast, 1, 1, 6));  // the Add above it has none either
  EXPECT_TRUE(hash_ast_roots(ast, 2, 1, 6));

  // One memo across bases gives the same answers as fresh ones.
  AstDigestMemo memo;
  // Bases 3 and 6 return after others have run, so an answer kept from the wrong base would show
  // as a mismatch.
  for (uint64_t base : {3, 6, 3, 0, 6}) {
    for (uint64_t start = 0; start < 3; ++start) {
      EXPECT_EQ(hash_ast_roots(ast, start, 1, base, memo), hash_ast_roots(ast, start, 1, base))
          << base << " " << start;
    }
  }
}

TEST(FingerprintTest, DeepAndSharedAstsFinish) {
  // A chain a million nodes deep.
  {
    AstBuilder b;
    uint32_t top = b.col(0);
    for (int i = 0; i < 1000000; ++i) top = b.add(top, b.cnst(K2));
    b.root(top);
    ChipletDef d;
    d.constraint_ast = std::move(b.ast);
    AstDigestMemo memo;
    // The digest itself is dropped: the test is that the walk finishes at this depth and stays
    // under the visit limit.
    chiplet_fingerprint(d, memo);
    EXPECT_LT(memo.visits(), 5000000u);
  }
  // Add(x, x) nested 10^5 times: 2^(10^5) paths without a memo.
  {
    AstBuilder b;
    uint32_t x = b.col(4);
    for (int i = 0; i < 100000; ++i) x = b.add(x, x);
    b.root(x);
    AstDigestMemo memo;
    EXPECT_TRUE(hash_ast_roots(b.ast, 0, 1, 0, memo));
    // The graph has 100001 nodes, so this allows fewer than four visits per node.
    EXPECT_LT(memo.visits(), 400000u);
    // Below the base nothing has a digest, and the memo remembers that too.
    AstDigestMemo low;
    EXPECT_FALSE(hash_ast_roots(b.ast, 0, 1, 5, low));
    EXPECT_LT(low.visits(), 400000u);
  }
}

TEST(FingerprintTest, BadIndicesAbort) {
  AstBuilder b;
  b.root(b.add(0, 9));
  EXPECT_THROW(chiplet_fingerprint(ChipletDef{.constraint_ast = b.ast}), Abort);
  AstBuilder loop;
  // The first node gets index 0, so this Add is its own child and the walk meets a cycle.
  loop.add(0, 0);
  loop.root(0);
  EXPECT_THROW(hash_ast_roots(loop.ast, 0, 1, 0), Abort);
}

}  // namespace
}  // namespace zintra
