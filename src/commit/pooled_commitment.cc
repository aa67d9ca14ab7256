#include "commit/pooled_commitment.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "core/abort.h"
#include "core/parallel.h"
#include "pcs/leaf_digest.h"

namespace zintra {
namespace {

constexpr const char* OTHER_WIDTH = "pooled table encoded at another codeword width";

std::vector<SlotCodewords> slot_views(const EncodedPoolTable& table) {
  std::vector<SlotCodewords> views;
  views.reserve(table.slots.size());
  for (const CodewordBuffer& b : table.slots) views.push_back({b.bytes(), b.symbol_bytes()});
  return views;
}

// Bytes of a table's codeword buffers.
uint64_t codeword_bytes(const EncodedPoolTable& table) {
  uint64_t bytes = 0;
  for (const CodewordBuffer& b : table.slots) bytes += b.bytes().size();
  return bytes;
}

// Encodes table t and checks its width.
Result<EncodedPoolTable> encode_table(uint64_t t, uint64_t codeword_len, PoolTableEncoder encode,
                                      CodewordBufferPool& buffers) {
  ZINTRA_TRY_ASSIGN(EncodedPoolTable table, encode(t, buffers));
  if (!table.slots.empty() && table.codeword_len != codeword_len)
    return ProverError::invariant_violation(OTHER_WIDTH);
  return table;
}

// Polls cancel, then encodes table t and checks its width.
Result<EncodedPoolTable> next_table(uint64_t t, uint64_t codeword_len, PoolTableEncoder encode,
                                    CodewordBufferPool& buffers, CancelFlag cancel) {
  if (cancel_requested(cancel)) return ProverError::cancelled();
  return encode_table(t, codeword_len, encode, buffers);
}

// The position digests of an encoded table, polling cancel as they are hashed.
Status hash_positions(const EncodedPoolTable& table, uint64_t codeword_len,
                      std::vector<Digest>& digests, CancelFlag cancel) {
  digests.resize(codeword_len);
  CancelPoints points(cancel);
  position_digests(slot_views(table), table.segments, digests, &points);
  return points.status();
}

// The tables encoded and hashed side by side, each with its own buffers and its own poll
// before it starts: their position digests, and the tables themselves, all kept when they come
// to at most keep_bytes, else none (freed before the return). Errors are the lowest failing
// table's, as one table after another would give.
Status encode_pool_at_once(uint64_t codeword_len, uint64_t table_count, PoolTableEncoder encode,
                           std::vector<std::vector<Digest>>& digests,
                           std::vector<EncodedPoolTable>& keep, uint64_t keep_bytes,
                           CancelFlag cancel) {
  std::vector<EncodedPoolTable> tables(table_count);
  std::vector<Status> status(table_count);
  std::atomic<bool> cancelled{false};  // seen by a table: the ones not begun need no poll
  auto fail = [&](size_t t, Status s) {
    if (!s.ok() && is_cancellation(s.error())) cancelled.store(true, std::memory_order_relaxed);
    status[t] = std::move(s);
  };
  parallel_for(0, table_count, 1, [&](size_t lo, size_t hi) {
    for (size_t t = lo; t < hi; ++t) {
      if (cancelled.load(std::memory_order_relaxed)) {
        status[t] = ProverError::cancelled();
        continue;
      }
      CodewordBufferPool buffers;
      Result<EncodedPoolTable> table = next_table(t, codeword_len, encode, buffers, cancel);
      if (!table.ok()) {
        fail(t, std::move(table).error());
        continue;
      }
      tables[t] = std::move(table).value();
      fail(t, hash_positions(tables[t], codeword_len, digests[t], cancel));
    }
  });
  for (Status& s : status) ZINTRA_TRY(std::move(s));
  uint64_t bytes = 0;  // at most keep_bytes
  for (const EncodedPoolTable& t : tables) {
    const uint64_t b = codeword_bytes(t);
    if (b > keep_bytes - bytes) return {};
    bytes += b;
  }
  keep = std::move(tables);
  return {};
}

// Gathers the opened records of one table at a time from its segments as they are encoded:
// row k gets the table's record at indices[k] appended (for each segment, for each slot,
// symbol sigma N + x), the layout write_position_record reads from whole buffers. Workers write
// disjoint bytes of the rows, so no lock is needed.
class QueryGather final : public CodewordSink {
 public:
  QueryGather(std::span<const uint64_t> indices, std::vector<std::vector<uint8_t>>& rows,
              uint64_t codeword_len, bool active)
      : indices_(indices), rows_(rows), expected_len_(codeword_len), active_(active) {}

  // A table with slots at another width was encoded (nothing of it was gathered); cleared by
  // the next call.
  bool take_wrong_width() { return std::exchange(wrong_width_, false); }

  void begin(std::span<const ColumnType> slot_types, uint64_t segments,
             uint64_t codeword_len) override {
    offsets_.clear();
    width_ = 0;
    for (const ColumnType t : slot_types) {
      offsets_.push_back(width_);
      width_ += column_type_bytes(t);
    }
    wrong_width_ = codeword_len != expected_len_;
    base_ = rows_.empty() ? 0 : rows_[0].size();
    if (!active_ || wrong_width_) return;
    const size_t record = segments * width_;
    for (std::vector<uint8_t>& row : rows_) row.resize(base_ + record);
  }

  void segments(uint64_t slot, uint64_t sigma, uint64_t count, const uint8_t* symbols,
                uint64_t lanes, uint32_t symbol_bytes) override {
    if (!active_ || wrong_width_) return;
    check(slot < offsets_.size() && count <= lanes, "codeword segments outside the table");
    for (size_t k = 0; k < indices_.size(); ++k) {
      const uint64_t x = indices_[k];
      check(x < expected_len_, "query index past the codeword width");
      uint8_t* out = rows_[k].data() + base_ + sigma * width_ + offsets_[slot];
      const uint8_t* in = symbols + x * lanes * symbol_bytes;
      for (uint64_t i = 0; i < count; ++i)
        std::memcpy(out + i * width_, in + i * symbol_bytes, symbol_bytes);
    }
  }

 private:
  std::span<const uint64_t> indices_;
  std::vector<std::vector<uint8_t>>& rows_;
  uint64_t expected_len_;
  bool active_;
  bool wrong_width_ = false;
  std::vector<size_t> offsets_;
  size_t width_ = 0;
  size_t base_ = 0;
};

void check_table_count(const TracePool& pool, uint64_t table_count) {
  check(table_count == pool.table_count(), "pooled table count disagrees with the trace pool");
}

}  // namespace

Result<MerkleTree> commit_encoded_pool(uint64_t codeword_len, uint64_t table_count,
                                       PoolTableEncoder encode, CancelFlag cancel,
                                       KeptCodewords* kept, uint64_t keep_bytes,
                                       uint64_t pool_bytes) {
  std::vector<std::vector<Digest>> digests(table_count);
  std::vector<EncodedPoolTable> keep;
  bool keeping = kept != nullptr;
  uint64_t kept_bytes = 0;
  if (keeping && table_count > 1 && pool_bytes != 0 && pool_bytes <= keep_bytes) {
    ZINTRA_TRY(
        encode_pool_at_once(codeword_len, table_count, encode, digests, keep, keep_bytes, cancel));
  } else {
    CodewordBufferPool buffers;
    for (uint64_t t = 0; t < table_count; ++t) {
      ZINTRA_TRY_ASSIGN(EncodedPoolTable table,
                        next_table(t, codeword_len, encode, buffers, cancel));
      ZINTRA_TRY(hash_positions(table, codeword_len, digests[t], cancel));
      if (keeping) {
        const uint64_t bytes = codeword_bytes(table);
        if (bytes <= keep_bytes - kept_bytes) {
          kept_bytes += bytes;
          keep.push_back(std::move(table));
          continue;
        }
        // Past the budget: nothing is kept, and the storage kept so far serves the rest.
        keeping = false;
        for (EncodedPoolTable& k : keep) buffers.bucket_by_width(std::move(k.slots));
        keep.clear();
      }
      buffers.bucket_by_width(std::move(table.slots));
    }
  }  // the codeword storage not kept goes before the tree is allocated

  const uint64_t leaves = std::bit_ceil(std::max<uint64_t>(codeword_len, 1));
  CancelPoints points(cancel);
  MerkleTree tree = MerkleTree::from_leaf_fill(
      leaves, codeword_len, [&](uint64_t lo, uint64_t hi, Digest* out) {
        if (points.stop()) return;  // the tree is then dropped
        std::vector<std::span<const Digest>> tables;
        tables.reserve(digests.size());
        for (const std::vector<Digest>& d : digests)
          tables.push_back(std::span<const Digest>(d).subspan(lo, hi - lo));
        pooled_leaves(tables, std::span<Digest>(out, hi - lo));
      });
  digests.clear();
  ZINTRA_TRY(points.status());
  if (kept != nullptr) kept->tables = std::move(keep);
  return tree;
}

Result<PooledTableOpening> open_encoded_pool(const MerkleTree& tree,
                                             std::span<const uint64_t> indices,
                                             uint64_t codeword_len, uint64_t table_count,
                                             PoolTableEncoder encode, CancelFlag cancel,
                                             const KeptCodewords* kept) {
  PooledTableOpening out;
  out.rows.resize(indices.size());
  // An index past the codeword is refused by the batch proof below; until then nothing is
  // gathered, so cancellation and encoding errors keep their precedence.
  const bool in_range = std::all_of(indices.begin(), indices.end(),
                                    [&](uint64_t x) { return x < codeword_len; });
  std::optional<Result<MerkleBatchProof>> proof;
  if (kept != nullptr && table_count > 0 && kept->tables.size() == table_count) {
    for (uint64_t t = 0; t < table_count; ++t)
      if (cancel_requested(cancel)) return ProverError::cancelled();
    if (in_range) {
      // Each row gathers its records from every table on its own worker: the reads are
      // scattered over the codewords, so the rows go side by side, and the batch proof is
      // made beside them.
      std::vector<std::vector<SlotCodewords>> views;
      size_t width = 0;
      for (const EncodedPoolTable& table : kept->tables) {
        views.push_back(slot_views(table));
        width += position_record_len(views.back(), table.segments);
      }
      const auto gather = [&] {
        parallel_for(0, indices.size(), 4, [&](size_t lo, size_t hi) {
          for (size_t k = lo; k < hi; ++k) {
            std::vector<uint8_t>& row = out.rows[k];
            row.resize(width);
            uint8_t* at = row.data();
            for (size_t t = 0; t < views.size(); ++t) {
              const uint64_t segments = kept->tables[t].segments;
              write_position_record(views[t], segments, codeword_len, indices[k], at);
              at += position_record_len(views[t], segments);
            }
          }
        });
      };
      join(gather, [&] { proof.emplace(tree.prove_batch(indices)); });
    }
  } else {
    // Every table is encoded again, segment group by segment group, and only the symbols at
    // the indices are kept: no table's codewords are ever whole in memory.
    QueryGather gather(indices, out.rows, codeword_len, in_range);
    CodewordBufferPool buffers(&gather);
    for (uint64_t t = 0; t < table_count; ++t) {
      ZINTRA_TRY(next_table(t, codeword_len, encode, buffers, cancel));
      if (gather.take_wrong_width()) return ProverError::invariant_violation(OTHER_WIDTH);
    }
  }
  if (!proof) proof.emplace(tree.prove_batch(indices));
  ZINTRA_TRY_ASSIGN(MerkleBatchProof batch, std::move(*proof));
  check(in_range, "query index past the codeword width");
  out.siblings = std::move(batch.siblings);
  return out;
}

Result<PooledTableCommitment> commit_pooled_tables(uint64_t codeword_len, uint64_t table_count,
                                                   const TracePool& pool, CancelFlag cancel,
                                                   uint64_t keep_bytes) {
  check_table_count(pool, table_count);
  PooledTableCommitment c;
  uint64_t pool_bytes = 0;
  for (const SlotLayout& layout : pool.layouts)
    pool_bytes = saturating_add(pool_bytes, encoded_table_bytes(layout, *pool.config, false));
  ZINTRA_TRY_ASSIGN(c.tree, commit_encoded_pool(
                                codeword_len, table_count,
                                [&](uint64_t t, CodewordBufferPool& b) {
                                  return encode_pool_member(pool, t, b, cancel);
                                },
                                cancel, &c.kept, keep_bytes, pool_bytes));
  return c;
}

Result<PooledTableOpening> open_pooled_tables(const PooledTableCommitment& commitment,
                                              std::span<const uint64_t> indices,
                                              uint64_t codeword_len, uint64_t table_count,
                                              const TracePool& pool, CancelFlag cancel) {
  check_table_count(pool, table_count);
  return open_encoded_pool(
      commitment.tree, indices, codeword_len, table_count,
      [&](uint64_t t, CodewordBufferPool& b) { return encode_pool_member(pool, t, b, cancel); },
      cancel, &commitment.kept);
}

}  // namespace zintra
