// The verifier's side of a pooled commitment: an opened row is cut into the tables' records
// (each table's slot widths and segment count are public), each record is hashed behind 0x00,
// the digests behind 0x02, and the batch proof is walked from those leaves to the root. Shares
// no code with the prover.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "pcs/merkle.h"
#include "proof/proof.h"

namespace zintra::test {

// What a verifier knows of one table of the pool: its segment count and the byte width of the
// symbols of each slot, slot order. Its record at a position is segments × sum(widths) bytes.
struct PoolTableShape {
  uint64_t segments = 0;
  std::vector<uint32_t> slot_bytes;
};

// The root rebuilt from opened leaves (index -> leaf digest) of a tree of `num_leaves` leaves
// and the batch proof's siblings, level by level from the leaves; nullopt unless every sibling
// is used exactly once.
std::optional<Digest> merkle_walk(uint64_t num_leaves, std::map<uint64_t, Digest> leaves,
                                  std::span<const Digest> siblings);

// Whether `opening` opens the pool committed under `root` (a tree of num_leaves leaves) at
// `indices`: one row per index of exactly the tables' record lengths, leading to the root with
// every sibling used once. No indices: only an empty opening passes.
bool check_pool_opening(const Digest& root, uint64_t num_leaves,
                        std::span<const PoolTableShape> tables, std::span<const uint64_t> indices,
                        const RowOpening& opening);

}  // namespace zintra::test
