/*
 * Computes the h columns of the tables that have bus endpoints, then encodes and commits them as
 * one pool whose Merkle root goes into the transcript. Committing and opening share one encoding
 * routine, fed by the same preps, layouts and seeds, so an opening can rebuild a codeword that was
 * not kept. Two numberings meet here: k counts only pooled tables, while preps, layouts and seeds
 * are indexed by table, and the pooled list maps the first to the second.
 */
#include "logup/h_tables.h"

#include <new>

#include "blake3.h"
#include "core/abort.h"
#include "core/parallel.h"
#include "logup/bus_columns.h"
#include "multilinear/column_trace.h"
#include "pcs/code_params.h"

namespace zintra {
namespace {

// E 2^n entries, or an allocation failure when they pass the address space.
uint64_t entry_count(uint64_t endpoints, uint64_t num_vars) {
  // Bounding the shift below 64 also keeps the 128-bit product exact, as a 64-bit count shifted by
  // at most 63 stays under 2^127.
  check(num_vars < 64, "LogUp table num_vars below 64");
  const unsigned __int128 n = static_cast<unsigned __int128>(endpoints) << num_vars;
  // The limit is 2^59 - 1 entries: two endpoints of 2^58 rows each already exceed it and throw.
  if (n > (~uint64_t{0} >> 5)) throw std::bad_alloc();
  return static_cast<uint64_t>(n);
}

// Runs the endpoints one after another, each on its own slice of h_values and of the scratch d. A
// table without endpoints gives an empty optional, which is a success and not an error, and the
// commit step later leaves it out of the pool.
Result<std::optional<LogUpPrep>> prepare_table(const LogUpTable& table, uint64_t num_vars,
                                               const BusChallenges& challenges, CancelFlag cancel) {
  const uint64_t endpoints = table.endpoints.size();
  if (endpoints == 0) return std::optional<LogUpPrep>();
  const uint64_t rows = uint64_t{1} << num_vars;
  LogUpPrep prep;
  prep.h_values.resize(entry_count(endpoints, num_vars));
  WipedVector<B128> d(prep.h_values.size());  // one allocation for the table, released after it
  // Shared by the endpoint loop and, through the BusTable, by the row loops inside each endpoint,
  // so a stop in either place shows up in points.status().
  CancelPoints points(cancel);
  const BusTable bus{table.sources, num_vars, table.plans, &points};
  for (uint64_t j = 0; j < endpoints; ++j) {
    if (points.stop()) return ProverError::cancelled();
    const std::span<B128> dj(d.data() + j * rows, rows), hj(prep.h_values.data() + j * rows, rows);
    Result<NamedValue> proved = prove_bus_endpoint(bus, table.endpoints, j, challenges, dj, hj);
    ZINTRA_TRY(points.status());  // before any error an interrupted endpoint gave
    ZINTRA_TRY_ASSIGN(NamedValue claim, std::move(proved));
    prep.claims.push_back(std::move(claim));
    // Half-open range: with 8 rows, endpoint 2 is recorded as (16, 24).
    prep.column_ranges.emplace_back(j * rows, (j + 1) * rows);
  }
  return std::optional<LogUpPrep>(std::move(prep));
}

}  // namespace

std::vector<LogUpTable> logup_tables(
    std::span<const std::vector<PolyVariant>> sources, std::span<const ChipletDef> chiplets,
    std::span<const PermutationCheck> main_endpoints,
    std::span<const std::vector<std::optional<EmitRankPlan>>> plan_lists) {
  check(sources.size() == chiplets.size() + 1 && plan_lists.size() == chiplets.size() + 1,
        "LogUp tables disagree with the chiplet count");
  std::vector<LogUpTable> out;
  // Plan list 0 belongs to the main table although that table comes last in pool order, hence the
  // shift by one: two chiplets and the main table take plan lists 1, 2 and 0. The entries are
  // spans, so the caller's lists must outlive the result.
  for (size_t i = 0; i < chiplets.size(); ++i)
    out.push_back({sources[i], chiplets[i].permutation_checks, plan_lists[i + 1]});
  out.push_back({sources[chiplets.size()], main_endpoints, plan_lists[0]});
  return out;
}

// Depends on the table seed alone, so the same seed gives the same masks whenever a table is
// encoded again. The label separates this seed from the table seed it is derived from.
Seed h_mask_seed(const Seed& table_seed) {
  Seed out;
  const uint8_t zero[8] = {};
  Wiped<blake3_hasher> h;  // its buffer holds the table seed
  blake3_hasher_init(&h.get());
  blake3_hasher_update(&h.get(), table_seed.data(), table_seed.size());
  // The length 7 covers the label's characters without the terminating zero.
  blake3_hasher_update(&h.get(), "logup_h", 7);
  blake3_hasher_update(&h.get(), zero, sizeof zero);
  blake3_hasher_finalize(&h.get(), out.data(), out.size());
  return out;
}

uint64_t h_pool_codeword_len(const PoolPlan& plan, const Config& config) {
  check(plan.num_vars < 64, "pool num_vars below 64");
  return codeword_length(config.code_params(), uint64_t{1} << plan.num_vars).codeword_len;
}

Result<EncodedPoolTable> encode_pooled_h_table(const HTablePool& pool, uint64_t k,
                                               CodewordBufferPool& buffers, CancelFlag cancel) {
  // An index past the pool is a caller's mistake and aborts, whereas an absent prep is returned as
  // an error the caller can pass on.
  check(k < pool.pooled.size(), "pooled h table index past the pool");
  const uint64_t t = pool.pooled[k];
  if (t >= pool.preps.size() || !pool.preps[t])
    return ProverError::invariant_violation("pooled h table lost its LogUp prep");
  check(t < pool.layouts.size() && t < pool.h_seeds->size(), "pooled h table has no layout or seed");
  const LogUpPrep& prep = *pool.preps[t];
  const SlotLayout& layout = pool.layouts[t];
  // Views of h_values encode exactly as copies would, with nothing to wipe afterwards.
  ZINTRA_TRY_ASSIGN(ColumnTrace trace, ColumnTrace::create(layout.table_num_vars));
  // Columns are pushed in endpoint order, which fixes their order in the encoded table. They are
  // borrowed, so the prep must stay alive and unchanged while the trace is in use.
  for (const auto& [start, end] : prep.column_ranges) {
    check(start <= end && end <= prep.h_values.size(), "h column range past the h values");
    ZINTRA_TRY(trace.push_column(
        ColumnData::borrowed(ColumnType::B128, prep.h_values.data() + start, end - start)));
  }
  return encode_pooled_table(trace, *pool.config, (*pool.h_seeds)[t], buffers, layout, true,
                             cancel);
}

Result<LogUpCommitment> commit_logup_h_tables(std::span<const LogUpTable> tables,
                                              const PoolPlan& plan, const SeedList& seeds,
                                              const BusChallenges& challenges,
                                              Transcript& transcript, const Config& config,
                                              CancelFlag cancel) {
  // Tables, layouts and preps are matched by position from here on.
  check(tables.size() == plan.layouts.size(), "LogUp tables disagree with the pool plan");
  LogUpCommitment out;
  // The tables' preps side by side (a short table's beside a tall one's); the first failing
  // table's error is returned.
  std::vector<Result<std::optional<LogUpPrep>>> preps(tables.size(), std::optional<LogUpPrep>());
  // Each worker writes only the slots of its own tables, so preps needs no lock.
  parallel_for(0, tables.size(), 1, [&](size_t lo, size_t hi) {
    for (size_t t = lo; t < hi; ++t)
      preps[t] = prepare_table(tables[t], plan.layouts[t].table_num_vars, challenges, cancel);
  });
  // Going through the results serially in table order makes the returned error independent of
  // thread timing and leaves pooled ascending.
  for (size_t t = 0; t < tables.size(); ++t) {
    ZINTRA_TRY_ASSIGN(std::optional<LogUpPrep> prep, std::move(preps[t]));
    if (prep) out.pooled.push_back(t);
    out.preps.push_back(std::move(prep));
  }
  // Seeds are derived for tables without a bus as well, because h_seeds is indexed by table and
  // not by position in the pool.
  out.h_seeds = SeedList(seeds.size());
  for (size_t i = 0; i < seeds.size(); ++i) out.h_seeds[i] = h_mask_seed(seeds[i]);
  // With no bus anywhere the commitment has no tree and the transcript is left untouched.
  if (out.pooled.empty()) return out;

  const uint64_t codeword_len = h_pool_codeword_len(plan, config);
  // Holds views into out, so pooled, preps and h_seeds must be complete by now and must not be
  // resized while the pool is in use.
  const HTablePool pool(out, plan, config);
  uint64_t pool_bytes = 0;
  // The sum saturates because a wrapped total would make a huge pool look small enough to keep its
  // codewords.
  for (const uint64_t t : out.pooled)
    pool_bytes = saturating_add(pool_bytes, encoded_table_bytes(plan.layouts[t], config, true));
  ZINTRA_TRY_ASSIGN(MerkleTree tree, commit_encoded_pool(
                                         codeword_len, out.pooled.size(),
                                         [&](uint64_t k, CodewordBufferPool& b) {
                                           return encode_pooled_h_table(pool, k, b, cancel);
                                         },
                                         cancel, &out.kept, KEPT_CODEWORD_BYTES, pool_bytes));
  // The root is taken before the tree is moved into the result.
  const Digest root = tree.root();
  transcript.absorb_bytes("logup_h_root", root);
  out.tree = std::move(tree);
  return out;
}

Result<PooledTableOpening> open_pooled_h_tables(const MerkleTree& tree,
                                                std::span<const uint64_t> indices,
                                                uint64_t codeword_len, uint64_t h_table_count,
                                                const HTablePool& pool, CancelFlag cancel) {
  // The count arrives separately from the pool, and a mismatch would open a different number of
  // tables than was committed.
  check(h_table_count == pool.pooled.size(), "h table count disagrees with the h pool");
  return open_encoded_pool(
      tree, indices, codeword_len, h_table_count,
      [&](uint64_t k, CodewordBufferPool& b) { return encode_pooled_h_table(pool, k, b, cancel); },
      cancel, pool.kept);
}

}  // namespace zintra
