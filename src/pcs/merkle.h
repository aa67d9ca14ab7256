// MerkleTree: a binary BLAKE3 Merkle tree with 32-byte digests. Every commitment of a proof
// is the root of one; a verifier recomputes its bytes, so node layout, padding and the
// sibling order of batch openings are part of the proof format.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "core/function_ref.h"
#include "core/result.h"

namespace zintra {

using Digest = std::array<uint8_t, 32>;

// Domain-separation prefix bytes of every Merkle input.
inline constexpr uint8_t MERKLE_LEAF_PREFIX = 0x00;  // position digest, Ligero oracle leaf
inline constexpr uint8_t MERKLE_NODE_PREFIX = 0x01;  // inner node
inline constexpr uint8_t MERKLE_POOL_PREFIX = 0x02;  // leaf of a pooled commitment

// The sibling digests a verifier cannot compute from the opened leaves: level by level from
// the leaves up, ascending index order within a level.
struct MerkleBatchProof {
  std::vector<Digest> siblings;
};

class MerkleTree {
 public:
  // The tree of no leaves: no nodes, built.
  MerkleTree() = default;
  // A moved-from tree is the empty tree.
  MerkleTree(MerkleTree&& o) noexcept { *this = std::move(o); }
  MerkleTree& operator=(MerkleTree&& o) noexcept {
    nodes_ = std::move(o.nodes_);
    num_leaves_ = std::exchange(o.num_leaves_, 0);
    built_ = std::exchange(o.built_, true);
    return *this;
  }

  // Pads the leaves with zero digests (not hashes) to a power of two and builds the tree.
  static MerkleTree from_leaves(std::span<const Digest> leaves);

  // An unbuilt tree of `num_leaves` (a power of two, or 0) leaves whose leaf level the caller
  // fills through leaves() before calling build_layers().
  static MerkleTree with_leaf_level(uint64_t num_leaves);

  // fill(lo, hi, out) writes leaves lo .. hi - 1 at out.
  using LeafFill = FunctionRef<void(uint64_t lo, uint64_t hi, Digest* out)>;
  // The built tree of `num_leaves` (a power of two, or 0) leaves, the first `filled` of them
  // (at most num_leaves) written by `fill` and the rest zero digests: each subtree job fills
  // its own leaves right before it hashes them, while they are still in cache.
  static MerkleTree from_leaf_fill(uint64_t num_leaves, uint64_t filled, LeafFill fill);

  // Hashes every inner node: subtrees of 256 to 1024 leaves in parallel, then the top levels.
  void build_layers();

  Digest root() const;
  Result<MerkleBatchProof> prove_batch(std::span<const uint64_t> indices) const;

  uint64_t num_leaves() const { return num_leaves_; }
  bool built() const { return built_; }
  // Level order: node 0 is the root, the children of node i are 2i + 1 and 2i + 2.
  std::span<const Digest> nodes() const { return {nodes_.get(), node_count()}; }
  std::span<Digest> leaves() { return {nodes_.get() + leaf_offset(), num_leaves_}; }
  std::span<const Digest> leaves() const { return {nodes_.get() + leaf_offset(), num_leaves_}; }

 private:
  // Hashes every inner node; with `fill`, each subtree job first writes its own leaves, those
  // below `filled` through fill and the rest as zero digests.
  void build(const LeafFill* fill, uint64_t filled);
  size_t node_count() const { return num_leaves_ == 0 ? 0 : 2 * num_leaves_ - 1; }
  size_t leaf_offset() const { return num_leaves_ == 0 ? 0 : num_leaves_ - 1; }

  struct FreeNodes {
    void operator()(Digest* p) const;
  };
  std::unique_ptr<Digest[], FreeNodes> nodes_;
  uint64_t num_leaves_ = 0;
  bool built_ = true;
};

}  // namespace zintra
