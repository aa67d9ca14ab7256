/*
 * Recomputes Merkle roots from opened data. Rows are cut into table records and hashed in two
 * stages to leaves, and the walk then joins leaves level by level, taking a sibling from the proof
 * wherever a partner is not known. Leaves, inner nodes and pooled leaves are hashed behind
 * different prefix bytes, so one kind cannot stand in for another.
 */
#include "testkit/pool_opening.h"

#include "blake3.h"

namespace zintra::test {
namespace {

Digest hash_parts(std::initializer_list<std::span<const uint8_t>> parts) {
  blake3_hasher h;
  blake3_hasher_init(&h);
  for (const auto& p : parts) blake3_hasher_update(&h, p.data(), p.size());
  Digest d;
  blake3_hasher_finalize(&h, d.data(), d.size());
  return d;
}

Digest node(const Digest& left, const Digest& right) {
  const uint8_t prefix = 0x01;
  return hash_parts({{&prefix, 1}, left, right});
}

}  // namespace

std::optional<Digest> merkle_walk(uint64_t num_leaves, std::map<uint64_t, Digest> known,
                                  std::span<const Digest> siblings) {
  size_t used = 0;
  // g is the number of nodes on the current level. For 8 leaves with 2, 3 and 6 known, 2 and 3
  // pair up, 6 takes a sibling, the next level takes two more, and the last pair gives the root.
  for (uint64_t g = num_leaves; g >= 2; g /= 2) {
    std::map<uint64_t, Digest> up;
    for (auto it = known.begin(); it != known.end(); ++it) {
      const uint64_t o = it->first;
      if (o >= g) return std::nullopt;
      const auto next = std::next(it);
      // The map is sorted, so a known partner can only be the next entry. The same order fixes
      // which sibling each lone node consumes.
      if (next != known.end() && next->first == (o ^ 1)) {
        up[o / 2] = node(it->second, next->second);
        it = next;
        continue;
      }
      if (used == siblings.size()) return std::nullopt;
      const Digest& sibling = siblings[used++];
      up[o / 2] = (o & 1) ? node(sibling, it->second) : node(it->second, sibling);
    }
    known.swap(up);
  }
  if (used != siblings.size() || known.size() != 1) return std::nullopt;
  return known.begin()->second;
}

bool check_pool_opening(const Digest& root, uint64_t num_leaves,
                        std::span<const PoolTableShape> tables, std::span<const uint64_t> indices,
                        const RowOpening& opening) {
  if (opening.rows.size() != indices.size()) return false;
  if (indices.empty()) return opening.siblings.empty();
  std::vector<size_t> record_len;
  size_t row_len = 0;
  for (const PoolTableShape& t : tables) {
    size_t width = 0;
    for (uint32_t w : t.slot_bytes) width += w;
    // Four segments with slot widths 2 and 16 make a record of 72 bytes.
    record_len.push_back(t.segments * width);
    row_len += record_len.back();
  }
  std::map<uint64_t, Digest> leaves;
  const uint8_t leaf_prefix = 0x00, pool_prefix = 0x02;
  for (size_t k = 0; k < indices.size(); ++k) {
    const std::vector<uint8_t>& row = opening.rows[k];
    // Checked before cutting, since subspan needs each record to lie inside the row.
    if (row.size() != row_len) return false;
    std::vector<uint8_t> leaf_input = {pool_prefix};
    size_t at = 0;
    for (const size_t len : record_len) {
      const Digest d = hash_parts({{&leaf_prefix, 1}, std::span(row).subspan(at, len)});
      leaf_input.insert(leaf_input.end(), d.begin(), d.end());
      at += len;
    }
    const Digest leaf = hash_parts({leaf_input});
    const auto [it, fresh] = leaves.emplace(indices[k], leaf);
    // A repeated index is accepted only when its rows hash to the same leaf.
    if (!fresh && it->second != leaf) return false;
  }
  const std::optional<Digest> walked = merkle_walk(num_leaves, std::move(leaves), opening.siblings);
  return walked && *walked == root;
}

}  // namespace zintra::test
