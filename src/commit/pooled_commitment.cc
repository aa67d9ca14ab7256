#include "commit/pooled_commitment.h"

#include <algorithm>
#include <bit>
#include <vector>

#include "core/abort.h"
#include "core/parallel.h"
#include "pcs/leaf_digest.h"

namespace zintra {
namespace {

constexpr const char* OTHER_WIDTH = "pooled table encoded at another codeword width";
// Query indices gathered per parallel job.
constexpr size_t GATHER_GRAIN = 16;

std::vector<SlotCodewords> slot_views(const EncodedPoolTable& table) {
  std::vector<SlotCodewords> views;
  views.reserve(table.slots.size());
  for (const CodewordBuffer& b : table.slots) views.push_back({b.bytes(), b.symbol_bytes()});
  return views;
}

// Polls cancel, encodes table t and checks its width.
Result<EncodedPoolTable> next_table(uint64_t t, uint64_t codeword_len, PoolTableEncoder encode,
                                    CodewordBufferPool& buffers, CancelFlag cancel) {
  if (cancel_requested(cancel)) return ProverError::cancelled();
  ZINTRA_TRY_ASSIGN(EncodedPoolTable table, encode(t, buffers));
  if (!table.slots.empty() && table.codeword_len != codeword_len)
    return ProverError::invariant_violation(OTHER_WIDTH);
  return table;
}

void check_table_count(const TracePool& pool, uint64_t table_count) {
  check(table_count == pool.table_count(), "pooled table count disagrees with the trace pool");
}

}  // namespace

Result<MerkleTree> commit_encoded_pool(uint64_t codeword_len, uint64_t table_count,
                                       PoolTableEncoder encode, CancelFlag cancel) {
  std::vector<std::vector<Digest>> digests(table_count);
  {
    CodewordBufferPool buffers;
    for (uint64_t t = 0; t < table_count; ++t) {
      ZINTRA_TRY_ASSIGN(EncodedPoolTable table,
                        next_table(t, codeword_len, encode, buffers, cancel));
      digests[t].resize(codeword_len);
      position_digests(slot_views(table), table.segments, digests[t]);
      buffers.bucket_by_width(std::move(table.slots));
    }
  }  // the codeword storage goes before the tree is allocated

  const uint64_t leaves = std::bit_ceil(std::max<uint64_t>(codeword_len, 1));
  MerkleTree tree = MerkleTree::with_leaf_level(leaves);
  std::vector<std::span<const Digest>> tables(digests.begin(), digests.end());
  pooled_leaves(tables, tree.leaves().first(codeword_len));
  digests.clear();
  tree.build_layers();
  return tree;
}

Result<PooledTableOpening> open_encoded_pool(const MerkleTree& tree,
                                             std::span<const uint64_t> indices,
                                             uint64_t codeword_len, uint64_t table_count,
                                             PoolTableEncoder encode, CancelFlag cancel) {
  PooledTableOpening out;
  out.rows.resize(indices.size());
  // An index past the codeword is refused by the batch proof below; until then nothing is
  // gathered, so cancellation and encoding errors keep their precedence.
  const bool in_range = std::all_of(indices.begin(), indices.end(),
                                    [&](uint64_t x) { return x < codeword_len; });
  CodewordBufferPool buffers;
  for (uint64_t t = 0; t < table_count; ++t) {
    ZINTRA_TRY_ASSIGN(EncodedPoolTable table, next_table(t, codeword_len, encode, buffers, cancel));
    const std::vector<SlotCodewords> views = slot_views(table);
    const size_t record = position_record_len(views, table.segments);
    if (in_range && record > 0) {
      parallel_for(0, indices.size(), GATHER_GRAIN, [&](size_t lo, size_t hi) {
        for (size_t k = lo; k < hi; ++k) {
          std::vector<uint8_t>& row = out.rows[k];
          const size_t at = row.size();
          row.resize(at + record);
          write_position_record(views, table.segments, codeword_len, indices[k], row.data() + at);
        }
      });
    }
    buffers.bucket_by_width(std::move(table.slots));
  }
  ZINTRA_TRY_ASSIGN(MerkleBatchProof proof, tree.prove_batch(indices));
  check(in_range, "query index past the codeword width");
  out.siblings = std::move(proof.siblings);
  return out;
}

Result<PooledTableCommitment> commit_pooled_tables(uint64_t codeword_len, uint64_t table_count,
                                                   const TracePool& pool, CancelFlag cancel) {
  check_table_count(pool, table_count);
  ZINTRA_TRY_ASSIGN(
      MerkleTree tree,
      commit_encoded_pool(codeword_len, table_count,
                          [&](uint64_t t, CodewordBufferPool& b) {
                            return encode_pool_member(pool, t, b);
                          },
                          cancel));
  return PooledTableCommitment{std::move(tree)};
}

Result<PooledTableOpening> open_pooled_tables(const PooledTableCommitment& commitment,
                                              std::span<const uint64_t> indices,
                                              uint64_t codeword_len, uint64_t table_count,
                                              const TracePool& pool, CancelFlag cancel) {
  check_table_count(pool, table_count);
  return open_encoded_pool(
      commitment.tree, indices, codeword_len, table_count,
      [&](uint64_t t, CodewordBufferPool& b) { return encode_pool_member(pool, t, b); }, cancel);
}

}  // namespace zintra
