// The pooled commitment: all tables of a pool under one Merkle root. Each table is encoded into
// codewords of one width N, every codeword position j of table t is hashed into a position
// digest d_t[j] = BLAKE3(0x00 || the table's record at j), and leaf j of the tree is
// BLAKE3(0x02 || d_1[j] || ... || d_T[j]). The tree is kept, and the codewords too when the
// pool's are small (KEPT_CODEWORD_BYTES): the opening then reads the records at the query
// indices from them; otherwise it encodes every table again from its trace and seed.
//
// Callers (the proving pipeline):
//   N = codeword_length(config.code_params(), 2^plan.num_vars).codeword_len
//   TracePool pool(witness, seeds, plan, config);   // seeds: derive_chiplet_seeds(...)
//   commit_pooled_tables(N, pool.table_count(), pool, cancel)  -> root() is "trace_root"
//   open_pooled_tables(commitment, indices, N, pool.table_count(), pool, cancel)
// with the same pool (same traces, seeds, layouts and config) for both, and the "idx_query"
// indices (sorted, distinct, below N). The pool must outlive each call, nothing more.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "commit/pooled_table.h"
#include "core/cancel.h"
#include "core/function_ref.h"
#include "core/result.h"
#include "pcs/merkle.h"
#include "proof/proof.h"

namespace zintra {

// The opened rows (one per query index, in the order of the indices) and the Merkle batch
// proof's siblings. The row for index x is the concatenation over the tables in pool order of
// the table's record at x: for each segment, for each slot, symbol σN + x little-endian.
using PooledTableOpening = RowOpening;

// A commitment pass keeps the codewords of its pool for the opening when they come to at most
// this many bytes in all (about 16 MiB): reading a few records from them costs far less than
// encoding every table again, and a pool that large holds far more than that in other buffers
// during the proof anyway.
inline constexpr uint64_t KEPT_CODEWORD_BYTES = uint64_t{16} << 20;

// The encoded tables of a pool in pool order, kept from its commitment pass: all of them or
// none. The storage is wiped when released.
struct KeptCodewords {
  std::vector<EncodedPoolTable> tables;
};

// The pool's tree, N leaves, its root the commitment; the codewords kept for the opening.
struct PooledTableCommitment {
  MerkleTree tree;
  KeptCodewords kept;
  Digest root() const { return tree.root(); }
};

// Encodes table t (0 <= t < the table count) of a pool with buffers from `buffers`.
using PoolTableEncoder = FunctionRef<Result<EncodedPoolTable>(uint64_t t, CodewordBufferPool&)>;

// The commitment and opening passes over any pool of `table_count` tables that `encode`
// produces (the trace pool below, the LogUp h pool). Before each table the cancel flag is
// polled (the cancellation error), and again while its positions are hashed; a table with
// slots whose codeword width is not N fails with kind 13 "pooled table encoded at another
// codeword width"; encoding errors (a cancellation inside `encode` too) pass through. With
// `kept`, the tables are kept there when their codewords come to at most `keep_bytes` in all
// (else none is). `pool_bytes` is what the caller knows the codewords will come to (0: not
// known): when it is within `keep_bytes` and `kept` is given, every table would be held at
// once anyway, so the tables are encoded and hashed side by side, each after its own poll, and
// the first failing table's error is returned; the result is the same.
Result<MerkleTree> commit_encoded_pool(uint64_t codeword_len, uint64_t table_count,
                                       PoolTableEncoder encode, CancelFlag cancel,
                                       KeptCodewords* kept = nullptr,
                                       uint64_t keep_bytes = KEPT_CODEWORD_BYTES,
                                       uint64_t pool_bytes = 0);
// Opens at `indices` against `tree`; an index past the tree's leaves is the kind 8 error of
// MerkleTree::prove_batch. No tables: every row is empty. With `kept` holding the pool's
// `table_count` tables the records are read from them (cancel still polled before each table);
// else every table is encoded again.
Result<PooledTableOpening> open_encoded_pool(const MerkleTree& tree,
                                             std::span<const uint64_t> indices,
                                             uint64_t codeword_len, uint64_t table_count,
                                             PoolTableEncoder encode, CancelFlag cancel,
                                             const KeptCodewords* kept = nullptr);

// The trace pool. `table_count` must be pool.table_count() (the chiplets plus the main table),
// else the call aborts. The opening reads the commitment's kept codewords when it has them.
Result<PooledTableCommitment> commit_pooled_tables(uint64_t codeword_len, uint64_t table_count,
                                                   const TracePool& pool, CancelFlag cancel,
                                                   uint64_t keep_bytes = KEPT_CODEWORD_BYTES);
Result<PooledTableOpening> open_pooled_tables(const PooledTableCommitment& commitment,
                                              std::span<const uint64_t> indices,
                                              uint64_t codeword_len, uint64_t table_count,
                                              const TracePool& pool, CancelFlag cancel);

}  // namespace zintra
