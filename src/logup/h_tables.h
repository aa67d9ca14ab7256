// The LogUp h tables: every bus endpoint's h column and claim, kept per table as a LogUpPrep,
// and the h columns of all tables that carry a bus committed as one more pooled commitment
// (the same leaf scheme as the trace pool) whose root the transcript takes as "logup_h_root".
// The tree is kept, and the h codewords too when they are small; otherwise the openings encode
// the h tables again from the preps and the h mask seeds, so the re-encoded tables equal the
// committed ones.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "commit/pooled_commitment.h"
#include "commit/pooled_table.h"
#include "core/cancel.h"
#include "core/result.h"
#include "core/wiping.h"
#include "crypto/mask_prg.h"
#include "multilinear/poly_variant.h"
#include "pcs/merkle.h"
#include "proof/proof.h"
#include "proof/table_proof.h"
#include "statement/bus.h"
#include "statement/config.h"
#include "statement/ordered_bus.h"
#include "statement/pool_plan.h"
#include "statement/program.h"
#include "transcript/transcript.h"

namespace zintra {

// One table's h columns (endpoint-major: endpoint j at entries j 2^n .. (j + 1) 2^n - 1), its
// claims (canonical, endpoint order, unmasked), both wiped on release, and each endpoint's entry
// range.
struct LogUpPrep {
  WipedVector<B128> h_values;
  WipedVector<NamedValue> claims;
  std::vector<std::pair<uint64_t, uint64_t>> column_ranges;
};

struct LogUpCommitment {
  std::vector<std::optional<LogUpPrep>> preps;  // pool order; absent without endpoints
  std::vector<uint64_t> pooled;                 // tables with a prep, ascending
  SeedList h_seeds;                             // one per table seed
  std::optional<MerkleTree> tree;               // exactly when pooled is non-empty
  KeptCodewords kept;                           // the h pool's, for its opening
};

// One table's bus inputs: its sources (after expansion and fixed-column substitution), its
// endpoints and their rank-clock plans.
struct LogUpTable {
  std::span<const PolyVariant> sources;
  std::span<const PermutationCheck> endpoints;
  std::span<const std::optional<EmitRankPlan>> plans;
};

// The tables in pool order: chiplet i with chiplets[i]'s endpoints and plan list i + 1, then the
// main table with `main_endpoints` and plan list 0. `sources` holds one list per table in pool
// order; a count that disagrees aborts.
std::vector<LogUpTable> logup_tables(
    std::span<const std::vector<PolyVariant>> sources, std::span<const ChipletDef> chiplets,
    std::span<const PermutationCheck> main_endpoints,
    std::span<const std::vector<std::optional<EmitRankPlan>>> plan_lists);

// BLAKE3(seed || "logup_h" || u64le(0)).
Seed h_mask_seed(const Seed& table_seed);

// Builds every table's prep, derives the h seeds, and with some bus encodes, hashes and commits
// the h tables and absorbs "logup_h_root". Nothing is absorbed on failure: the errors of the
// endpoints, cancellation before each h table, kind 13 "pooled table encoded at another codeword
// width" and the errors of encode_pooled_h_table.
Result<LogUpCommitment> commit_logup_h_tables(std::span<const LogUpTable> tables,
                                              const PoolPlan& plan, const SeedList& seeds,
                                              const BusChallenges& challenges,
                                              Transcript& transcript, const Config& config,
                                              CancelFlag cancel);

// The h pool as the encoder reads it.
struct HTablePool {
  std::span<const uint64_t> pooled;
  std::span<const SlotLayout> layouts;
  std::span<const std::optional<LogUpPrep>> preps;
  const Config* config = nullptr;
  const SeedList* h_seeds = nullptr;
  const KeptCodewords* kept = nullptr;  // the commitment's, read by the opening

  HTablePool() = default;
  HTablePool(const LogUpCommitment& c, const PoolPlan& plan, const Config& config)
      : pooled(c.pooled), layouts(plan.layouts), preps(c.preps), config(&config),
        h_seeds(&c.h_seeds), kept(&c.kept) {}
};

// Encodes the k-th pooled h table: its h columns as B128 columns of a trace of the table's
// height, under the h seed of its table. Kind 13 "pooled h table lost its LogUp prep" when the
// prep is absent; encode_pooled_table and push_column errors (the cancellation error, `cancel`
// being polled as the table is encoded) pass through.
Result<EncodedPoolTable> encode_pooled_h_table(const HTablePool& pool, uint64_t k,
                                               CodewordBufferPool& buffers, CancelFlag cancel = {});

// The h pool's codeword width for the pool's message length.
uint64_t h_pool_codeword_len(const PoolPlan& plan, const Config& config);

// Opens the h pool at `indices` (sorted, distinct): the records read from the pool's kept
// codewords, else every h table encoded again; cancellation polled before each; the width
// error; prove_batch's kind 8. No h tables: empty rows and the batch proof.
Result<PooledTableOpening> open_pooled_h_tables(const MerkleTree& tree,
                                                std::span<const uint64_t> indices,
                                                uint64_t codeword_len, uint64_t h_table_count,
                                                const HTablePool& pool, CancelFlag cancel);

}  // namespace zintra
