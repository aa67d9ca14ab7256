#include "pcs/merkle.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>

#include "blake3.h"
#include "core/abort.h"
#include "core/huge_pages.h"
#include "core/parallel.h"
#include "pcs/merkle_lanes.h"

// blake3_hash_many and blake3_compress_in_place, internal routines of the reference BLAKE3
// library, from its own private header (C only, so included last, with C linkage).
extern "C" {
#include "blake3_impl.h"
}

namespace zintra {

namespace merkle_lanes {

void final_blocks_portable(const Digest* cvs, const uint8_t* last, size_t count, Digest* out) {
  for (size_t i = 0; i < count; ++i) {
    uint32_t cv[8];
    std::memcpy(cv, cvs[i].data(), 32);
    uint8_t block[64] = {last[i]};
    blake3_compress_in_place(cv, block, 1, 0, FLAG_CHUNK_END | FLAG_ROOT);
    std::memcpy(out[i].data(), cv, 32);
  }
}

void last_blocks_portable(const Digest* cvs, const uint8_t* blocks, uint32_t block_len,
                          uint8_t flags, size_t count, Digest* out) {
  for (size_t i = 0; i < count; ++i) {
    uint32_t cv[8];
    std::memcpy(cv, cvs[i].data(), 32);
    blake3_compress_in_place(cv, blocks + 64 * i, static_cast<uint8_t>(block_len), 0, flags);
    std::memcpy(out[i].data(), cv, 32);
  }
}

namespace {

constexpr FinalBlocksOps PORTABLE_FINAL_BLOCKS = {final_blocks_portable, last_blocks_portable};
#if defined(__x86_64__)
constexpr FinalBlocksOps AVX2_FINAL_BLOCKS = {final_blocks_avx2, last_blocks_avx2};
#endif
#if defined(__aarch64__)
constexpr FinalBlocksOps NEON_FINAL_BLOCKS = {final_blocks_neon, last_blocks_neon};
#endif

constexpr IsaTable<FinalBlocksOps> FINAL_BLOCKS_TABLES[] = {
    {IsaPath::Portable, runs_anywhere, &PORTABLE_FINAL_BLOCKS},
#if defined(__x86_64__)
    {IsaPath::Avx2, [](const CpuFeatures& f) { return f.avx2; }, &AVX2_FINAL_BLOCKS},
#endif
#if defined(__aarch64__)
    {IsaPath::Neon, [](const CpuFeatures& f) { return f.neon; }, &NEON_FINAL_BLOCKS},
#endif
};

constexpr FinalBlocksOps BOOTSTRAP_FINAL_BLOCKS = {
    first_use<final_blocks_dispatch, &FinalBlocksOps::final_blocks>,
    first_use<final_blocks_dispatch, &FinalBlocksOps::last_blocks>};

}  // namespace

constinit IsaDispatch<FinalBlocksOps> final_blocks_dispatch{"merkle lanes", FINAL_BLOCKS_TABLES,
                                                            &BOOTSTRAP_FINAL_BLOCKS};

void hash_nodes_lanes(const Digest* children, size_t count, Digest* out, FinalBlocksFn finish) {
  constexpr size_t BATCH = 16;
  alignas(64) uint8_t blocks[BATCH][64];
  const uint8_t* inputs[BATCH];
  uint8_t last[BATCH];
  Digest cvs[BATCH];
  for (size_t i = 0; i < BATCH; ++i) {
    blocks[i][0] = MERKLE_NODE_PREFIX;
    inputs[i] = blocks[i];
  }
  for (size_t done = 0; done < count; done += BATCH) {
    const size_t n = std::min(BATCH, count - done);
    for (size_t i = 0; i < n; ++i) {
      // First block: the prefix, the left child and 31 bytes of the right child, which sits
      // right after the left one.
      const uint8_t* pair = children[2 * (done + i)].data();
      std::memcpy(blocks[i] + 1, pair, 63);
      last[i] = pair[63];
    }
    blake3_hash_many(inputs, n, 1, BLAKE3_IV, 0, false, 0, FLAG_CHUNK_START, 0, cvs[0].data());
    finish(cvs, last, n, out + done);
  }
}

void hash_nodes_one_hasher(const Digest* children, size_t count, Digest* out) {
  for (size_t j = 0; j < count; ++j) {
    blake3_hasher h;
    blake3_hasher_init(&h);
    blake3_hasher_update(&h, &MERKLE_NODE_PREFIX, 1);
    blake3_hasher_update(&h, children[2 * j].data(), 64);
    blake3_hasher_finalize(&h, out[j].data(), 32);
  }
}

}  // namespace merkle_lanes

namespace {

static_assert(sizeof(Digest) == 32 && alignof(Digest) == 1, "children pairs must be contiguous");

// out[j] = BLAKE3(0x01 || children[2j] || children[2j + 1]) for j < count.
void hash_merkle_nodes(const Digest* children, size_t count, Digest* out) {
  merkle_lanes::hash_nodes_lanes(children, count, out,
                                 merkle_lanes::final_blocks_dispatch.ops().final_blocks);
}

// Leaf copies and padding run in pieces of this many leaves.
constexpr size_t LEAF_COPY_GRAIN = 4096;
// Leaves of the subtree that one job hashes: 1024, or fewer (down to 256) so that a small
// tree still comes in 32 jobs; every subtree's top levels are too narrow for the lane kernels,
// so large trees keep the large subtrees.
constexpr uint64_t SUBTREE_LEAVES = 1024;
constexpr uint64_t MIN_SUBTREE_LEAVES = 256;
constexpr uint64_t SUBTREE_JOBS = 32;

uint64_t subtree_leaves(uint64_t leaves) {
  const uint64_t spread = std::max(MIN_SUBTREE_LEAVES, leaves / SUBTREE_JOBS);
  return std::min({leaves, SUBTREE_LEAVES, spread});
}

// Large node arrays are placed on huge pages: faulting in a fresh tree's memory 4 KiB at a
// time costs as much as hashing it.
Digest* allocate_nodes(uint64_t num_leaves) {
  if (num_leaves == 0) return nullptr;
  return static_cast<Digest*>(allocate_huge_aware((2 * num_leaves - 1) * sizeof(Digest)));
}

}  // namespace

void MerkleTree::FreeNodes::operator()(Digest* p) const { std::free(p); }

MerkleTree MerkleTree::from_leaves(std::span<const Digest> leaves) {
  if (leaves.empty()) return MerkleTree();
  check(leaves.size() <= (uint64_t{1} << 58), "MerkleTree leaf count too large");
  MerkleTree t;
  t.num_leaves_ = std::bit_ceil(static_cast<uint64_t>(leaves.size()));
  t.nodes_.reset(allocate_nodes(t.num_leaves_));
  const auto copy = [&](uint64_t lo, uint64_t hi, Digest* out) {
    std::memcpy(out, leaves.data() + lo, (hi - lo) * sizeof(Digest));
  };
  const LeafFill fill(copy);
  t.build(&fill, leaves.size());
  return t;
}

MerkleTree MerkleTree::from_leaf_fill(uint64_t num_leaves, uint64_t filled, LeafFill fill) {
  check(num_leaves == 0 || (std::has_single_bit(num_leaves) && num_leaves <= (uint64_t{1} << 58)),
        "MerkleTree leaf count must be a power of two");
  check(filled <= num_leaves, "MerkleTree fills more leaves than it has");
  MerkleTree t;
  if (num_leaves == 0) return t;
  t.num_leaves_ = num_leaves;
  t.nodes_.reset(allocate_nodes(num_leaves));
  t.build(&fill, filled);
  return t;
}

MerkleTree MerkleTree::with_leaf_level(uint64_t num_leaves) {
  check(num_leaves == 0 || (std::has_single_bit(num_leaves) && num_leaves <= (uint64_t{1} << 58)),
        "MerkleTree leaf count must be a power of two");
  MerkleTree t;
  if (num_leaves == 0) return t;
  t.num_leaves_ = num_leaves;
  t.nodes_.reset(allocate_nodes(num_leaves));
  t.built_ = false;
  // Zeroed so that a leaf the caller leaves unwritten never carries stale heap bytes.
  Digest* dst = t.nodes_.get() + t.leaf_offset();
  parallel_for(0, num_leaves, LEAF_COPY_GRAIN,
               [&](size_t lo, size_t hi) { std::memset(dst + lo, 0, (hi - lo) * sizeof(Digest)); });
  return t;
}

void MerkleTree::build_layers() { build(nullptr, 0); }

void MerkleTree::build(const LeafFill* fill, uint64_t filled) {
  const uint64_t l = num_leaves_;
  Digest* nodes = nodes_.get();
  if (l == 0) return;
  const uint64_t per_chunk = subtree_leaves(l);
  const uint64_t chunks = l / per_chunk;
  parallel_for(0, chunks, 1, [&](size_t lo, size_t hi) {
    for (size_t chunk = lo; chunk < hi; ++chunk) {
      if (fill != nullptr) {
        // The chunk's leaves are written (and padded) right before they are hashed, while
        // they are still in cache.
        Digest* dst = nodes + (l - 1) + chunk * per_chunk;
        const uint64_t first = chunk * per_chunk;
        const uint64_t written = first < filled ? std::min(per_chunk, filled - first) : 0;
        if (written) (*fill)(first, first + written, dst);
        std::memset(dst + written, 0, (per_chunk - written) * sizeof(Digest));
      }
      // Level g (g nodes) starts at node g - 1; this chunk owns g / chunks of them.
      for (uint64_t g = l; g > chunks; g /= 2) {
        const uint64_t width = g / chunks;
        hash_merkle_nodes(nodes + (g - 1) + chunk * width, width / 2,
                          nodes + (g / 2 - 1) + chunk * (width / 2));
      }
    }
  });
  for (uint64_t g = chunks; g >= 2; g /= 2)
    hash_merkle_nodes(nodes + g - 1, g / 2, nodes + g / 2 - 1);
  built_ = true;
}

Digest MerkleTree::root() const {
  if (node_count() == 0) return Digest{};
  check(built_, "MerkleTree::root called before build_layers");
  return nodes_[0];
}

Result<MerkleBatchProof> MerkleTree::prove_batch(std::span<const uint64_t> indices) const {
  check(node_count() == 0 || built_, "MerkleTree::prove_batch called before build_layers");
  const uint64_t l = num_leaves_;
  for (uint64_t index : indices) {
    if (index >= l) return ProverError::merkle_leaf_index_out_of_bounds(index, l);
  }
  MerkleBatchProof proof;
  if (indices.empty() || l < 2) return proof;
  std::vector<uint64_t> current(indices.begin(), indices.end());
  std::sort(current.begin(), current.end());
  current.erase(std::unique(current.begin(), current.end()), current.end());
  std::vector<uint64_t> next;
  next.reserve(current.size());
  for (uint64_t g = l; g >= 2; g /= 2) {
    next.clear();
    for (size_t i = 0; i < current.size();) {
      const uint64_t o = current[i];
      if (i + 1 < current.size() && current[i + 1] == (o ^ 1)) {
        i += 2;  // both children opened: the verifier computes their parent
      } else {
        proof.siblings.push_back(nodes_[g - 1 + (o ^ 1)]);
        i += 1;
      }
      next.push_back(o / 2);
    }
    current.swap(next);
  }
  return proof;
}

}  // namespace zintra
