#include "pcs/merkle.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>

#include "blake3.h"
#include "core/abort.h"
#include "core/parallel.h"
#include "field/basis.h"
#include "pcs/leaf_digest.h"
#include "pcs/merkle_lanes.h"
#include "support/expect_abort.h"
#include "support/isa_paths.h"
#include "support/pool_sizes.h"
#include "support/random.h"
#include "support/wipe_watch.h"
#include "testkit/pool_opening.h"

namespace zintra {
namespace {

using test_support::Rng;

Digest from_hex(const std::string& hex) {
  Digest d{};
  for (size_t i = 0; i < 32; ++i)
    d[i] = static_cast<uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
  return d;
}

Digest blake3_of(const std::vector<uint8_t>& bytes) {
  blake3_hasher h;
  blake3_hasher_init(&h);
  blake3_hasher_update(&h, bytes.data(), bytes.size());
  Digest d;
  blake3_hasher_finalize(&h, d.data(), 32);
  return d;
}

// Reference inner node through the plain incremental hasher.
Digest node_of(const Digest& a, const Digest& b) {
  std::vector<uint8_t> m{0x01};
  m.insert(m.end(), a.begin(), a.end());
  m.insert(m.end(), b.begin(), b.end());
  return blake3_of(m);
}

std::vector<Digest> random_digests(size_t n, uint64_t seed) {
  Rng rng(seed);
  std::vector<Digest> v(n);
  for (auto& d : v)
    for (auto& b : d) b = static_cast<uint8_t>(rng());
  return v;
}

std::vector<uint8_t> random_bytes(size_t n, uint64_t seed) {
  Rng rng(seed);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

// Serial root of the zero-padded leaves, level by level.
Digest naive_root(std::vector<Digest> level) {
  if (level.empty()) return Digest{};
  level.resize(std::bit_ceil(level.size()), Digest{});
  while (level.size() > 1) {
    std::vector<Digest> up(level.size() / 2);
    for (size_t j = 0; j < up.size(); ++j) up[j] = node_of(level[2 * j], level[2 * j + 1]);
    level.swap(up);
  }
  return level[0];
}

// Verifier-style replay: the root from the opened leaves and the proof, consuming every
// sibling in order (zero digest when the walk fails).
Digest walk_root(const MerkleTree& tree, std::vector<uint64_t> indices,
                 const MerkleBatchProof& proof) {
  std::map<uint64_t, Digest> known;
  for (uint64_t i : indices) known[i] = tree.leaves()[i];
  const std::optional<Digest> root = test::merkle_walk(tree.num_leaves(), known, proof.siblings);
  EXPECT_TRUE(root.has_value());
  return root.value_or(Digest{});
}

TEST(MerkleTest, B3sumFixtureThreeLeaves) {
  // Leaves: b3sum of "leaf0", "leaf1", "leaf2"; the fourth leaf is 32 zero bytes. Inner nodes
  // and root: b3sum of the 65-byte files 01 || left || right.
  const std::vector<Digest> leaves = {
      from_hex("c9ed7b28ea3182dc282e888247dad76bba1a5b1674cc2cf8c9b84ee9ee206b20"),
      from_hex("6f2053ef94dc94339f971c876e11cc40068b09f2950df6312c27649753efc45f"),
      from_hex("f6fab96267ec1095eb81886e5de39bb792a4785197d224136615b17aa7248fbe")};
  const MerkleTree tree = MerkleTree::from_leaves(leaves);
  ASSERT_EQ(tree.num_leaves(), 4u);
  ASSERT_EQ(tree.nodes().size(), 7u);
  EXPECT_EQ(tree.nodes()[1],
            from_hex("a4014f40b930aafc47d34a02dd1419379dceb0da62f53370bd3b03db4b549dfb"));
  EXPECT_EQ(tree.nodes()[2],
            from_hex("087d3c5e9418c2f186f33211a0f25eb974c006f7c6bacda33e77dc3cadb795bb"));
  EXPECT_EQ(tree.root(),
            from_hex("24ed376e7ce4a39bd6030f0947079130a18198ab420ad5b3a228421f3d10f458"));
  EXPECT_EQ(tree.nodes()[6], Digest{});

  // The padding leaf opens; the first index past it is refused.
  auto p3 = tree.prove_batch(std::vector<uint64_t>{3});
  ASSERT_TRUE(p3.ok());
  EXPECT_EQ(walk_root(tree, {3}, *p3), tree.root());
  const auto bad = tree.prove_batch(std::vector<uint64_t>{1, 4, 9});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "Merkle leaf index out of bounds: leaf_index=4, num_leaves=4");
}

TEST(MerkleTest, SiblingOrderOfFourLeaves) {
  const MerkleTree tree = MerkleTree::from_leaves(random_digests(4, 1));
  const auto nodes = tree.nodes();
  auto both = tree.prove_batch(std::vector<uint64_t>{2, 3});
  ASSERT_TRUE(both.ok());
  EXPECT_EQ(both->siblings, std::vector<Digest>{nodes[1]});
  auto one = tree.prove_batch(std::vector<uint64_t>{2});
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(one->siblings, (std::vector<Digest>{nodes[6], nodes[1]}));
  auto messy = tree.prove_batch(std::vector<uint64_t>{3, 2, 3, 2});
  ASSERT_TRUE(messy.ok());
  EXPECT_EQ(messy->siblings, both->siblings);
  auto none = tree.prove_batch({});
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->siblings.empty());
}

TEST(MerkleTest, EmptyAndSingleLeafTrees) {
  const MerkleTree empty = MerkleTree::from_leaves({});
  EXPECT_EQ(empty.root(), Digest{});
  EXPECT_TRUE(empty.built());
  EXPECT_TRUE(empty.nodes().empty());
  EXPECT_EQ(empty.prove_batch(std::vector<uint64_t>{0}).error(),
            ProverError::merkle_leaf_index_out_of_bounds(0, 0));
  EXPECT_TRUE(empty.prove_batch({}).ok());
  EXPECT_EQ(MerkleTree().root(), Digest{});

  MerkleTree full = MerkleTree::from_leaves(random_digests(5, 4));
  const Digest root = full.root();
  MerkleTree moved = std::move(full);
  EXPECT_EQ(moved.root(), root);
  EXPECT_EQ(full.num_leaves(), 0u);  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(full.root(), Digest{});

  const auto leaf = random_digests(1, 2);
  const MerkleTree one = MerkleTree::from_leaves(leaf);
  EXPECT_EQ(one.root(), leaf[0]);
  auto p = one.prove_batch(std::vector<uint64_t>{0, 0});
  ASSERT_TRUE(p.ok());
  EXPECT_TRUE(p->siblings.empty());
  EXPECT_EQ(walk_root(one, {0}, *p), leaf[0]);
}

TEST(MerkleTest, UnbuiltTreeAborts) {
  MerkleTree t = MerkleTree::with_leaf_level(4);
  EXPECT_FALSE(t.built());
  EXPECT_ABORT((void)t.root(), "MerkleTree::root called before build_layers");
  EXPECT_ABORT((void)t.prove_batch(std::vector<uint64_t>{0}),
               "MerkleTree::prove_batch called before build_layers");
  EXPECT_THROW(MerkleTree::with_leaf_level(3), Abort);
  // A caller-filled leaf level builds to the same root as from_leaves.
  const auto leaves = random_digests(4, 3);
  std::copy(leaves.begin(), leaves.end(), t.leaves().begin());
  t.build_layers();
  EXPECT_EQ(t.root(), MerkleTree::from_leaves(leaves).root());
}

TEST(MerkleTest, ProofsReplayToTheRoot) {
  Rng rng(5);
  for (size_t a : {1, 2, 3, 5, 8, 13, 64, 100, 1024, 1500, 2048, 4100}) {
    const auto leaves = random_digests(a, a);
    const MerkleTree tree = MerkleTree::from_leaves(leaves);
    ASSERT_EQ(tree.root(), naive_root(leaves)) << a;
    const uint64_t l = tree.num_leaves();
    for (int trial = 0; trial < 6; ++trial) {
      // Random sets with repeats, adjacent pairs and indices into the padding, unsorted.
      std::vector<uint64_t> idx;
      const size_t k = 1 + rng() % 9;
      for (size_t i = 0; i < k; ++i) {
        const uint64_t o = rng() % l;
        idx.push_back(o);
        if (rng() % 3 == 0)
          if (l >= 2) idx.push_back(o ^ 1);
        if (rng() % 4 == 0) idx.push_back(o);
      }
      if (trial == 0) idx.push_back(l - 1);
      auto proof = tree.prove_batch(idx);
      ASSERT_TRUE(proof.ok());
      EXPECT_EQ(walk_root(tree, idx, *proof), tree.root()) << a << " trial " << trial;
      std::vector<uint64_t> sorted = idx;
      std::sort(sorted.begin(), sorted.end());
      sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
      EXPECT_EQ(tree.prove_batch(sorted)->siblings, proof->siblings);
    }
    // Every leaf opened: nothing to send.
    std::vector<uint64_t> all(l);
    for (uint64_t i = 0; i < l; ++i) all[i] = i;
    EXPECT_TRUE(tree.prove_batch(all)->siblings.empty());
  }
}

TEST(MerkleTest, TwoChunkTreeAndThreadCounts) {
  const auto leaves = random_digests(2048, 9);
  const MerkleTree tree = MerkleTree::from_leaves(leaves);
  const std::vector<Digest> half0(leaves.begin(), leaves.begin() + 1024);
  const std::vector<Digest> half1(leaves.begin() + 1024, leaves.end());
  EXPECT_EQ(tree.root(), node_of(naive_root(half0), naive_root(half1)));

  const auto big = random_digests((1 << 14) + 3, 10);
  const Digest want = naive_root(big);
  test_support::for_each_pool_size(
      [&](size_t) { EXPECT_EQ(MerkleTree::from_leaves(big).root(), want); });
}

TEST(MerkleTest, LeafFillBuildsTheTreeOfItsLeaves) {
  // Leaf counts of one and of several subtree jobs, the filled leaves short of them or not:
  // the root of the filled leaves zero-padded, on every pool size, each leaf filled once.
  struct Case {
    uint64_t leaves, filled;
  };
  const std::vector<Case> cases = {{1, 0},       {1, 1},       {2, 1},       {8, 8},
                                   {1024, 1000}, {4096, 4096}, {4096, 1025}, {4096, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.leaves << " leaves, " << c.filled << " filled");
    const auto leaves = random_digests(c.filled, 11 + c.leaves);
    std::vector<Digest> padded = leaves;
    padded.resize(c.leaves);
    const Digest want = naive_root(padded);
    test_support::for_each_pool_size([&](size_t) {
      std::vector<uint8_t> writes(c.filled);
      const MerkleTree tree = MerkleTree::from_leaf_fill(
          c.leaves, c.filled, [&](uint64_t lo, uint64_t hi, Digest* out) {
            for (uint64_t i = lo; i < hi; ++i) {
              out[i - lo] = leaves[i];
              ++writes[i];
            }
          });
      EXPECT_TRUE(tree.built());
      EXPECT_EQ(tree.root(), want);
      EXPECT_TRUE(std::equal(tree.leaves().begin(), tree.leaves().end(), padded.begin()));
      EXPECT_EQ(std::count(writes.begin(), writes.end(), 1), static_cast<long>(c.filled));
    });
  }
  EXPECT_EQ(MerkleTree::from_leaf_fill(0, 0, [](uint64_t, uint64_t, Digest*) {}).num_leaves(), 0u);
  EXPECT_ABORT((void)MerkleTree::from_leaf_fill(3, 0, [](uint64_t, uint64_t, Digest*) {}),
               "MerkleTree leaf count must be a power of two");
  EXPECT_ABORT((void)MerkleTree::from_leaf_fill(4, 5, [](uint64_t, uint64_t, Digest*) {}),
               "MerkleTree fills more leaves than it has");
}

TEST(MerkleTest, NodeKernelPathsFollowProcessorFeatures) {
  const CpuFeatures& f = detected_cpu_features();
  using merkle_lanes::final_blocks_dispatch;
  EXPECT_EQ(test_support::has_isa_path(final_blocks_dispatch, IsaPath::Avx2), f.avx2);
  EXPECT_EQ(test_support::has_isa_path(final_blocks_dispatch, IsaPath::Neon), f.neon);
}

TEST(MerkleTest, NodeKernelsAgree) {
  using namespace merkle_lanes;
  const std::vector<IsaPath> paths = final_blocks_dispatch.available();
  for (size_t count : {0, 1, 3, 4, 7, 8, 9, 15, 16, 17, 33, 100}) {
    const auto children = random_digests(2 * count, 100 + count);
    std::vector<Digest> want(count), got(count);
    for (size_t j = 0; j < count; ++j) want[j] = node_of(children[2 * j], children[2 * j + 1]);
    hash_nodes_one_hasher(children.data(), count, got.data());
    EXPECT_EQ(got, want) << count;
    for (IsaPath p : paths) {
      std::fill(got.begin(), got.end(), Digest{});
      hash_nodes_lanes(children.data(), count, got.data(),
                       final_blocks_dispatch.table(p)->final_blocks);
      EXPECT_EQ(got, want) << count << " " << isa_path_name(p);
    }
  }
}

TEST(MerkleTest, LastBlockKernelsAgree) {
  // Every last-block length and both flag sets on every path, counts around the lane widths:
  // single-block messages (chaining value IV) against the plain hasher, blocks after a first
  // one (random chaining values) against the portable path's library compression.
  using namespace merkle_lanes;
  const std::vector<IsaPath> paths = final_blocks_dispatch.available();
  const uint8_t root = FLAG_CHUNK_END | FLAG_ROOT;
  for (size_t count : {1, 4, 7, 8, 9, 17}) {
    for (uint32_t len = 1; len <= 64; ++len) {
      SCOPED_TRACE(testing::Message() << count << " blocks of " << len << " bytes");
      std::vector<uint8_t> blocks = random_bytes(64 * count, 1000 * count + len);
      for (size_t i = 0; i < count; ++i)
        std::fill(blocks.begin() + 64 * i + len, blocks.begin() + 64 * (i + 1), 0);
      std::vector<Digest> iv(count), want(count), cvs = random_digests(count, len);
      for (size_t i = 0; i < count; ++i) {
        std::memcpy(iv[i].data(), BLAKE3_IV, 32);
        want[i] = blake3_of({blocks.begin() + 64 * i, blocks.begin() + 64 * i + len});
      }
      std::vector<Digest> later(count);
      last_blocks_portable(cvs.data(), blocks.data(), len, root, count, later.data());
      for (IsaPath p : paths) {
        const LastBlocksFn f = final_blocks_dispatch.table(p)->last_blocks;
        std::vector<Digest> got(count);
        f(iv.data(), blocks.data(), len, root | FLAG_CHUNK_START, count, got.data());
        EXPECT_EQ(got, want) << isa_path_name(p);
        f(cvs.data(), blocks.data(), len, root, count, got.data());
        EXPECT_EQ(got, later) << isa_path_name(p);
      }
    }
  }
}

TEST(LeafDigestTest, B3sumFixtures) {
  // Slot A: four B32 symbols, slot B: four B64 symbols; S = 2 segments of N = 2.
  const uint8_t a[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  uint8_t b[32];
  for (int i = 0; i < 32; ++i) b[i] = static_cast<uint8_t>(0x11 * (1 + i / 8));
  const SlotCodewords slots[2] = {{a, 4}, {b, 8}};
  EXPECT_EQ(position_record_len(slots, 2), 24u);
  std::vector<Digest> d(2);
  position_digests(slots, 2, d);
  // b3sum of 00 | 05060708 2222222222222222 | 0d0e0f10 4444444444444444
  EXPECT_EQ(d[1], from_hex("db4c29e8773c71daad03d027c24251783a61f10787ffea98e088c82e27aed533"));

  // No slots: BLAKE3(00) at every position; no tables: BLAKE3(02).
  position_digests({}, 3, d);
  EXPECT_EQ(d[0], from_hex("2d3adedff11b61f14c886e35afa036736dcd87a74d27b5c1510225d0f592e213"));
  EXPECT_EQ(d[1], d[0]);
  pooled_leaves({}, d);
  EXPECT_EQ(d[1], from_hex("ab13bedf42e84bae0f7c62c7dd6a8ada571e8829bed6ea558217f0361b5e25d0"));

  // The oracle cell 1 is 1 in both bases: BLAKE3(00 | 01 00 .. 00).
  const std::vector<B128> row = {B128::one()};
  const std::span<const B128> rows[1] = {row};
  std::vector<Digest> leaf(1);
  oracle_leaves(rows, leaf);
  EXPECT_EQ(leaf[0], from_hex("d7b233e0eeeb75938dea86d521bec7dd82d22e32273e84256e65723bafb42df9"));
}

// An oracle leaf's record at position j: the prefix, then each row's cell, canonical, as 16
// bytes low word first.
std::vector<uint8_t> oracle_record(const std::vector<std::vector<B128>>& cells, size_t j) {
  std::vector<uint8_t> rec{0x00};
  for (const auto& r : cells) {
    const B128 c = to_canonical(r[j]);
    for (int k = 0; k < 8; ++k) rec.push_back(static_cast<uint8_t>(c.lo >> (8 * k)));
    for (int k = 0; k < 8; ++k) rec.push_back(static_cast<uint8_t>(c.hi >> (8 * k)));
  }
  return rec;
}

TEST(LeafDigestTest, FormsAgainstNaiveRecords) {
  // Large records (one position per chunk) and small ones (64 per chunk), S = 3.
  for (size_t slot_count : {size_t{5}, size_t{16385}}) {
    const uint64_t s = slot_count > 100 ? 1 : 3, n = slot_count > 100 ? 3 : 200;
    std::vector<std::vector<uint8_t>> bufs;
    std::vector<SlotCodewords> slots;
    for (size_t i = 0; i < slot_count; ++i) {
      const uint32_t w = 4u << (i % 3);
      bufs.push_back(random_bytes(s * n * w, i));
      slots.push_back({bufs.back(), w});
    }
    std::vector<Digest> got(n), again(n);
    position_digests(slots, s, got);
    with_pool_threads(3, [&] { position_digests(slots, s, again); });
    EXPECT_EQ(got, again);
    for (uint64_t j = 0; j < n; j += (j < 5 ? 1 : 37)) {
      std::vector<uint8_t> rec{0x00};
      for (uint64_t seg = 0; seg < s; ++seg)
        for (const auto& sl : slots)
          for (uint32_t k = 0; k < sl.symbol_bytes; ++k)
            rec.push_back(sl.bytes[(seg * n + j) * sl.symbol_bytes + k]);
      EXPECT_EQ(got[j], blake3_of(rec)) << slot_count << " " << j;
    }
  }

  const auto d1 = random_digests(300, 1), d2 = random_digests(300, 2);
  const std::span<const Digest> tables[2] = {d1, d2};
  std::vector<Digest> leaves(300);
  pooled_leaves(tables, leaves);
  for (size_t j : {0, 1, 299}) {
    std::vector<uint8_t> rec{0x02};
    rec.insert(rec.end(), d1[j].begin(), d1[j].end());
    rec.insert(rec.end(), d2[j].begin(), d2[j].end());
    EXPECT_EQ(leaves[j], blake3_of(rec));
  }

  // More rows than one 16 KiB stream buffer holds.
  Rng rng(3);
  std::vector<std::vector<B128>> cells(1500, std::vector<B128>(4));
  for (auto& r : cells)
    for (auto& c : r) c = rng.b128();
  std::vector<std::span<const B128>> rows(cells.begin(), cells.end());
  std::vector<Digest> oracle(4);
  oracle_leaves(rows, oracle);
  for (size_t j = 0; j < 4; ++j) EXPECT_EQ(oracle[j], blake3_of(oracle_record(cells, j))) << j;
}

// Oracle leaves of 1 .. 63 rows fit one chunk and are hashed side by side; 64 rows take two
// chunks. Against naive records, across the 16-message batches and the 128-position blocks.
TEST(LeafDigestTest, OracleLeavesAroundTheOneChunkEdge) {
  Rng rng(5);
  for (const auto& [height, positions] : std::vector<std::pair<size_t, size_t>>{
           {1, 37}, {3, 37}, {4, 37}, {17, 300}, {63, 37}, {64, 37}}) {
    SCOPED_TRACE(height);
    std::vector<std::vector<B128>> cells(height, std::vector<B128>(positions));
    for (auto& r : cells)
      for (auto& c : r) c = rng.b128();
    cells[0][1] = B128::zero();
    const std::vector<std::span<const B128>> rows(cells.begin(), cells.end());
    std::vector<Digest> got(positions);
    oracle_leaves(rows, got);
    for (size_t j = 0; j < positions; ++j)
      ASSERT_EQ(got[j], blake3_of(oracle_record(cells, j))) << j;
  }
}

// What the leaf hashing copies of its messages is zeroed on release: the records laid out
// from the codewords (the record at the job's first position, prefixed), the last blocks of
// messages hashed side by side (a pad seed's 40-byte input holds the seed there), and the
// hasher that absorbs a record or an oracle position too long for one chunk.
TEST(LeafDigestTest, CopiesOfTheMessagesAreZeroedOnRelease) {
  auto hasher_blocks = [](const test_support::WipeWatch& watch) {
    size_t n = 0;
    for (const auto& b : watch.blocks()) n += b.zero && b.bytes == sizeof(blake3_hasher);
    return n;
  };
  for (const size_t symbols : {size_t{7}, size_t{300}}) {
    SCOPED_TRACE(testing::Message() << "record of " << 1 + 4 * symbols << " bytes");
    std::vector<std::vector<uint8_t>> bufs;
    std::vector<SlotCodewords> slots;
    for (size_t i = 0; i < symbols; ++i) {
      bufs.push_back(random_bytes(9 * 4, 200 + i));
      slots.push_back({bufs.back(), 4});
    }
    std::vector<uint8_t> first{0x00};
    for (size_t i = 0; i < 7; ++i) first.insert(first.end(), &bufs[i][0], &bufs[i][4]);
    test_support::WipeWatch watch;
    std::vector<Digest> got(9);
    position_digests(slots, 1, got);
    EXPECT_TRUE(watch.saw_zeroed_holding(first));
    EXPECT_EQ(hasher_blocks(watch) > 0, symbols > 255);
  }
  {
    std::vector<uint8_t> inputs = random_bytes(3 * 40, 7);
    test_support::WipeWatch watch;
    std::vector<Digest> got(3);
    hash_short_messages(inputs.data(), 40, 40, 3, got.data());
    EXPECT_TRUE(watch.saw_zeroed_holding(std::span(inputs.data(), 32)));
  }
  for (const size_t height : {size_t{63}, size_t{64}}) {
    SCOPED_TRACE(testing::Message() << height << " oracle rows");
    std::vector<std::vector<B128>> cells(height, std::vector<B128>(5, B128(3, 4)));
    const std::vector<std::span<const B128>> rows(cells.begin(), cells.end());
    test_support::WipeWatch watch;
    std::vector<Digest> got(5);
    oracle_leaves(rows, got);
    EXPECT_EQ(hasher_blocks(watch) > 0, height == 64);
  }
}

TEST(LeafDigestTest, RecordLengthsAroundBlockAndChunkEdges) {
  // Records of 1 + 4k bytes: one block alone, a one-byte last block after whole blocks, longer
  // last blocks, the longest one-chunk record and the first of two chunks; 37 positions, so
  // the last batch of a job is part-filled.
  const uint64_t n = 37;
  for (const size_t symbols :
       {size_t{1}, size_t{16}, size_t{17}, size_t{100}, size_t{255}, size_t{256}}) {
    SCOPED_TRACE(testing::Message() << "record of " << 1 + 4 * symbols << " bytes");
    std::vector<std::vector<uint8_t>> bufs;
    std::vector<SlotCodewords> slots;
    for (size_t i = 0; i < symbols; ++i) {
      bufs.push_back(random_bytes(n * 4, 100 + i));
      slots.push_back({bufs.back(), 4});
    }
    std::vector<Digest> got(n);
    position_digests(slots, 1, got);
    for (uint64_t j = 0; j < n; ++j) {
      std::vector<uint8_t> rec{0x00};
      for (const auto& sl : slots) rec.insert(rec.end(), &sl.bytes[4 * j], &sl.bytes[4 * j + 4]);
      EXPECT_EQ(got[j], blake3_of(rec)) << j;
    }
  }
  // Leaves of 1 + 32T bytes: last blocks of 33 and one byte, up to the first two-chunk leaf.
  for (const size_t t : {size_t{1}, size_t{2}, size_t{3}, size_t{31}, size_t{32}}) {
    SCOPED_TRACE(testing::Message() << t << " tables");
    std::vector<std::vector<Digest>> d;
    for (size_t i = 0; i < t; ++i) d.push_back(random_digests(n, 10 + i));
    const std::vector<std::span<const Digest>> tables(d.begin(), d.end());
    std::vector<Digest> leaves(n);
    pooled_leaves(tables, leaves);
    for (uint64_t j = 0; j < n; ++j) {
      std::vector<uint8_t> rec{0x02};
      for (const auto& di : d) rec.insert(rec.end(), di[j].begin(), di[j].end());
      EXPECT_EQ(leaves[j], blake3_of(rec)) << j;
    }
  }
}

}  // namespace
}  // namespace zintra
