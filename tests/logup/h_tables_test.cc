/*
 * Checks the commitment to the pooled h tables, and the openings of it, against slow reference
 * encodings. make_fixture builds tables, endpoints, plans, layouts and seeds in one pool order,
 * commit runs the tested code on them, and reference encodes the resulting h columns again so that
 * roots and opened rows can be compared. Lists in the fixture are indexed by table number, while
 * pooled names just the tables that have endpoints. The transcript is compared through its next
 * squeeze, both after a success and after a failure.
 */
#include "logup/h_tables.h"

#include <gtest/gtest.h>

#include <cstring>

#include "blake3.h"
#include "core/cancel.h"
#include "core/parallel.h"
#include "field/basis.h"
#include "logup/bus_columns.h"
#include "logup/bus_fixture.h"
#include "support/pooled_table_reference.h"
#include "support/wipe_watch.h"
#include "testkit/logup_replay.h"
#include "testkit/pool_opening.h"

namespace zintra {
namespace {

using namespace logup_fixture;

// n = 8 (b = 3): support 2, width 16.
const Config CONFIG{400, 2, 0, 0, false};
// Height of the pool in variables. Tables of 2^2, 2^3 and 2^4 rows occur below, so the layouts fit
// both shorter and taller tables to it.
constexpr uint64_t B = 3;
// Codeword positions, two for each of the 2^B = 8 pool rows; valid opening indices are 0 to 15.
constexpr uint64_t N = 16;

PermutationCheck endpoint(std::string id, std::vector<BusSource> s,
                          std::optional<uint64_t> sel = {}) {
  PermutationCheck e;
  e.bus_id = std::move(id);
  e.spec.sources = std::move(s);
  e.spec.selector = sel;
  return e;
}

// Tables in pool order with their sources, endpoints, plans, layouts and seeds.
struct HPoolFixture {
  // push_back on a deque leaves existing elements where they are, so views into earlier tables
  // stay valid while more are added.
  std::deque<Table> tables;
  std::vector<std::vector<PermutationCheck>> endpoints;
  std::vector<std::vector<std::optional<EmitRankPlan>>> plans;
  PoolPlan plan;
  SeedList seeds;
  BusChallenges challenges;

  std::vector<LogUpTable> logup() const {
    std::vector<LogUpTable> out;
    for (size_t t = 0; t < tables.size(); ++t)
      out.push_back({tables[t].sources, endpoints[t], plans[t]});
    return out;
  }
};

// Per table: num_vars and endpoint count (the endpoints read a few kinds of source).
HPoolFixture make_fixture(const std::vector<std::pair<uint64_t, size_t>>& specs, uint64_t seed) {
  Rng rng(seed);
  HPoolFixture f;
  f.seeds = SeedList(specs.size());
  f.plan.num_vars = B;
  f.challenges = {rng.b128(), rng.b128(), {}};
  for (size_t t = 0; t < specs.size(); ++t) {
    const auto [n, count] = specs[t];
    f.tables.push_back(make_table(n, rng));
    std::vector<PermutationCheck> eps;
    std::vector<std::optional<EmitRankPlan>> plans;
    for (size_t j = 0; j < count; ++j) {
      eps.push_back(endpoint("bus" + std::to_string(j),
                             {src(SourceKind::Column{VALUES + j}), src(SourceKind::EmitRank{}),
                              src(SourceKind::Column{B8_COL + 2})},
                             BIT_COL));
      // Each endpoint reads EmitRank and so needs a plan; the failure test resets one to provoke
      // the emit_rank error.
      plans.push_back(every_third_row(n, 100 * j));
    }
    f.endpoints.push_back(std::move(eps));
    f.plans.push_back(std::move(plans));
    f.plan.layouts.push_back(test_support::hand_layout(n, B, 0, 0, {}, count));
    // One byte per table, distinct for up to 256 tables: seed 50 gives 50, 51, 52.
    f.seeds[t] = test_support::seed_of(static_cast<uint8_t>(seed + t));
  }
  return f;
}

// Derives a table's h seed apart from the tested code: BLAKE3 over the seed, the seven bytes of
// logup_h without a terminator, and eight zero bytes, with the output cut to the size of a Seed.
Seed blake3_h_seed(const Seed& s) {
  blake3_hasher h;
  blake3_hasher_init(&h);
  std::vector<uint8_t> in(s.begin(), s.end());
  for (char c : std::string("logup_h")) in.push_back(static_cast<uint8_t>(c));
  in.resize(in.size() + 8, 0);
  blake3_hasher_update(&h, in.data(), in.size());
  Seed out;
  blake3_hasher_finalize(&h, out.data(), out.size());
  return out;
}

// The reference encodings of the pooled h tables, from copies of their h columns.
std::vector<ref::RefTable> reference(const HPoolFixture& f, const LogUpCommitment& c) {
  std::vector<ref::RefTable> out;
  // pooled holds table numbers, so entry k of the result belongs to table pooled[k], while preps,
  // seeds and layouts are indexed by the table number itself.
  for (uint64_t t : c.pooled) {
    const LogUpPrep& prep = *c.preps[t];
    ColumnTrace trace = ColumnTrace::create(f.plan.layouts[t].table_num_vars).value();
    for (const auto& [lo, hi] : prep.column_ranges) {
      // Ranges count elements, so lo is added before the cast to bytes; {8, 16} covers 8 elements
      // from the ninth on.
      const auto* bytes = reinterpret_cast<const uint8_t*>(prep.h_values.data() + lo);
      // A gtest ASSERT returns without a value and would not compile in this function, hence
      // EXPECT.
      EXPECT_TRUE(trace
                      .push_column(ColumnData::copy_of(
                          ColumnType::B128, std::span(bytes, (hi - lo) * sizeof(B128))))
                      .ok());
    }
    out.push_back(ref::encode_pooled_table_ref(trace, CONFIG, c.h_seeds[t], f.plan.layouts[t], true));
  }
  return out;
}

Result<LogUpCommitment> commit(const HPoolFixture& f, Transcript& t, CancelFlag cancel = {}) {
  const auto tables = f.logup();
  return commit_logup_h_tables(tables, f.plan, f.seeds, f.challenges, t, CONFIG, cancel);
}

// The unmasked claims are zeroed with their prep, and each endpoint's partial claim sums (one
// chunk here: the claim itself, internal) once its claim is made.
TEST(LogUpHTablesTest, ClaimsAndTheirPartialSumsAreZeroedOnRelease) {
  const HPoolFixture f = make_fixture({{3, 2}}, 51);
  // Has to exist before the commit: the partial sums are released while it runs, the claims when
  // the block below ends.
  const test_support::WipeWatch watch;
  uintptr_t claims = 0;
  std::vector<B128> values;
  {
    Transcript t;
    auto c = commit(f, t);
    ASSERT_TRUE(c.ok()) << c.error();
    const LogUpPrep& prep = *c->preps[0];
    // Kept as a number because the storage is gone once c is destroyed.
    claims = test_support::address(prep.claims.data());
    for (const NamedValue& v : prep.claims) values.push_back(to_internal(v.value));
  }
  EXPECT_TRUE(watch.saw_zeroed(claims, 2 * sizeof(NamedValue)));
  // The address of a partial sum is not known here, so it is looked for by size and content.
  for (const B128& v : values)
    EXPECT_TRUE(watch.saw_zeroed_block(sizeof(B128), test_support::bytes_of({v})));
}

TEST(LogUpHTablesTest, PrepsSeedsAndRootEqualTheReference) {
  // Chiplet of 2^3 rows with two endpoints, a chiplet without buses, a short main table.
  const HPoolFixture f = make_fixture({{3, 2}, {3, 0}, {2, 1}}, 50);
  Transcript t;
  auto c = commit(f, t);
  ASSERT_TRUE(c.ok()) << c.error();
  // Table 1 has no endpoints: it is absent from pooled, yet keeps an empty slot in preps.
  EXPECT_EQ(c->pooled, (std::vector<uint64_t>{0, 2}));
  ASSERT_TRUE(c->preps[0] && !c->preps[1] && c->preps[2]);
  EXPECT_EQ(c->preps[0]->h_values.size(), 16u);
  EXPECT_EQ(c->preps[0]->column_ranges,
            (std::vector<std::pair<uint64_t, uint64_t>>{{0, 8}, {8, 16}}));
  for (uint64_t tab : c->pooled) {
    const LogUpPrep& prep = *c->preps[tab];
    for (size_t j = 0; j < f.endpoints[tab].size(); ++j) {
      const auto h = h_ref(f.tables[tab], f.endpoints[tab][j], f.plans[tab][j],
                           f.challenges.gamma, f.challenges.beta);
      const auto [lo, hi] = prep.column_ranges[j];
      EXPECT_EQ(std::vector<B128>(prep.h_values.begin() + lo, prep.h_values.begin() + hi), h);
      B128 sum;
      for (const B128& v : h) sum += v;
      // The h values are internal and the claims canonical, so the sum is converted before
      // comparing.
      EXPECT_EQ(prep.claims[j].value, ref::to_canonical_ref(sum));
      EXPECT_EQ(prep.claims[j].bus_id, f.endpoints[tab][j].bus_id);
    }
  }
  ASSERT_EQ(c->h_seeds.size(), 3u);
  // Seeds are derived for all three tables, including table 1, which has no h table.
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(c->h_seeds[i], blake3_h_seed(f.seeds[i]));
  ASSERT_TRUE(c->tree);
  const Digest root = c->tree->root();
  EXPECT_EQ(root, ref::pooled_root_ref(reference(f, *c), N));
  // "logup_h_root", u64le(32), the root.
  Transcript expect;
  expect.absorb_raw("logup_h_root");
  const uint8_t len[8] = {32, 0, 0, 0, 0, 0, 0, 0};
  expect.absorb_raw(std::span<const uint8_t>(len, 8));
  expect.absorb_raw(root);
  // Equal squeezes show that the commitment absorbed these three pieces in this order and nothing
  // else.
  EXPECT_EQ(t.squeeze("next"), expect.squeeze("next"));

  // Identical on pools of 1 and 4 threads.
  for (size_t threads : {1, 4})
    with_pool_threads(threads, [&] {
      Transcript again;
      auto d = commit(f, again);
      ASSERT_TRUE(d.ok());
      EXPECT_EQ(d->tree->root(), root) << threads;
    });
}

// The first pool has endpoints only in a table of 2^4 rows, taller than the pool. The second has
// none, which is a success without a tree: the seeds are still derived and the transcript stays
// untouched.
TEST(LogUpHTablesTest, OnlyMainOrNoBus) {
  {
    const HPoolFixture f = make_fixture({{3, 0}, {4, 1}}, 51);
    Transcript t;
    auto c = commit(f, t);
    ASSERT_TRUE(c.ok());
    EXPECT_EQ(c->pooled, (std::vector<uint64_t>{1}));
    EXPECT_EQ(c->tree->root(), ref::pooled_root_ref(reference(f, *c), N));
  }
  const HPoolFixture f = make_fixture({{3, 0}, {2, 0}}, 52);
  Transcript t;
  auto c = commit(f, t);
  ASSERT_TRUE(c.ok());
  EXPECT_TRUE(c->pooled.empty());
  EXPECT_FALSE(c->tree);
  EXPECT_EQ(c->preps.size(), 2u);
  for (size_t i = 0; i < 2; ++i) EXPECT_EQ(c->h_seeds[i], blake3_h_seed(f.seeds[i]));
  EXPECT_EQ(t.squeeze("next"), Transcript().squeeze("next"));
}

// Each failure is followed by a squeeze compared with that of a fresh transcript, since a failed
// commit must leave the caller's transcript as it was.
TEST(LogUpHTablesTest, FailuresAbsorbNothing) {
  const HPoolFixture f = make_fixture({{3, 2}, {2, 1}}, 53);
  // Cancelled before the first and before the second h table.
  for (uint64_t k : {0, 2}) {
    CancelCountdown countdown(k);
    Transcript t;
    auto c = commit(f, t, countdown.flag());
    ASSERT_FALSE(c.ok()) << k;
    EXPECT_TRUE(is_cancellation(c.error()));
    EXPECT_EQ(t.squeeze("next"), Transcript().squeeze("next"));
  }
  // An endpoint error.
  HPoolFixture bad = make_fixture({{3, 2}, {2, 1}}, 53);
  bad.plans[1][0].reset();
  Transcript t;
  auto c = commit(bad, t);
  EXPECT_TRUE(c.error().is_protocol("emit_rank", "ordered bus spec has no rank clock"));
  EXPECT_EQ(t.squeeze("next"), Transcript().squeeze("next"));
  // Failing endpoints in both tables (their preps are made side by side): the first table's
  // error.
  HPoolFixture both = make_fixture({{3, 2}, {2, 1}}, 53);
  both.plans[0][1].reset();
  // The fixture sets no lookup points, so changing the kind is enough to make this endpoint fail.
  both.endpoints[1][0].spec.kind = BusKind::Lookup;
  for (const bool first_fails : {true, false}) {
    // Restores what make_fixture built for j = 1, leaving the second table's error as the only
    // one.
    if (!first_fails) both.plans[0][1] = every_third_row(3, 100);
    Transcript tb;
    auto cb = commit(both, tb);
    ASSERT_FALSE(cb.ok());
    EXPECT_TRUE(first_fails
                    ? cb.error().is_protocol("emit_rank", "ordered bus spec has no rank clock")
                    : cb.error().is_protocol("LogUp", "lookup bus spec missing r_bus point"))
        << cb.error();
    EXPECT_EQ(tb.squeeze("next"), Transcript().squeeze("next"));
  }
  // A layout for another pool height encodes at another width.
  HPoolFixture wide = make_fixture({{3, 2}, {2, 1}}, 53);
  // The layouts were already built for B = 3, so raising the pool alone makes the two disagree.
  wide.plan.num_vars = B + 1;
  Transcript w;
  auto e = commit(wide, w);
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error(), ProverError::invariant_violation("pooled table encoded at another codeword width"));
  EXPECT_EQ(w.squeeze("next"), Transcript().squeeze("next"));
}

TEST(LogUpHTablesTest, OpeningsEqualTheReferenceAndPassTheChecker) {
  const HPoolFixture f = make_fixture({{3, 2}, {3, 0}, {4, 1}}, 54);
  Transcript t;
  auto c = commit(f, t);
  ASSERT_TRUE(c.ok());
  const HTablePool pool(*c, f.plan, CONFIG);
  const std::vector<ref::RefTable> want = reference(f, *c);
  std::vector<test::PoolTableShape> shapes;
  for (const ref::RefTable& r : want) {
    test::PoolTableShape s{r.segments, {}};
    for (const ref::RefSlot& slot : r.slots)
      s.slot_bytes.push_back(static_cast<uint32_t>(column_type_bytes(slot.type)));
    shapes.push_back(s);
  }
  // The verifier's shapes from the table heights and endpoint counts alone.
  std::vector<test::HTableInfo> info;
  // Table 1 is passed with a count of zero and must yield no shape, since the result has to match
  // the two pooled tables.
  for (size_t tab = 0; tab < f.tables.size(); ++tab)
    info.push_back({f.tables[tab].num_vars, f.endpoints[tab].size()});
  const auto verifier_shapes = test::h_pool_shapes(info, B);
  ASSERT_EQ(verifier_shapes.size(), shapes.size());
  for (size_t k = 0; k < shapes.size(); ++k) {
    EXPECT_EQ(verifier_shapes[k].segments, shapes[k].segments);
    EXPECT_EQ(verifier_shapes[k].slot_bytes, shapes[k].slot_bytes);
  }
  const std::vector<std::vector<uint64_t>> index_sets = {{}, {0, N - 1}, {1, 2, 7, 11, 12}};
  for (const auto& indices : index_sets) {
    auto o = open_pooled_h_tables(*c->tree, indices, N, c->pooled.size(), pool, CancelFlag());
    ASSERT_TRUE(o.ok()) << o.error();
    ASSERT_EQ(o->rows.size(), indices.size());
    for (size_t k = 0; k < indices.size(); ++k) {
      // An opened row is the records of all pooled tables at that position, joined in pool order
      // without separators.
      std::vector<uint8_t> row;
      for (const ref::RefTable& r : want) {
        const auto rec = ref::position_record_ref(r, indices[k]);
        row.insert(row.end(), rec.begin(), rec.end());
      }
      EXPECT_EQ(o->rows[k], row) << indices[k];
    }
    EXPECT_TRUE(test::check_pool_opening(c->tree->root(), N, shapes, indices, *o));
  }
  // Cancelled before the second h table; an index past the leaves.
  CancelCountdown countdown(2);
  const std::vector<uint64_t> some = {3};
  auto cancelled = open_pooled_h_tables(*c->tree, some, N, 2, pool, countdown.flag());
  EXPECT_TRUE(is_cancellation(cancelled.error()));
  const std::vector<uint64_t> past = {N};
  auto oob = open_pooled_h_tables(*c->tree, past, N, 2, pool, CancelFlag());
  EXPECT_EQ(oob.error().flat_kind(), 8);
  // No h tables: empty rows and the batch proof alone.
  const std::vector<Digest> leaves(N);
  const MerkleTree tree = MerkleTree::from_leaves(leaves);
  const HTablePool empty;
  const std::vector<uint64_t> two = {0, 5};
  auto none = open_pooled_h_tables(tree, two, N, 0, empty, CancelFlag());
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->rows, (std::vector<std::vector<uint8_t>>{{}, {}}));
  EXPECT_EQ(none->siblings, tree.prove_batch(two).value().siblings);
  // A pooled table without its prep.
  LogUpCommitment lost = std::move(*c);
  // Index 2 here is a table number, while the 1 passed below is a place in pooled = {0, 2}; both
  // mean the third table.
  lost.preps[2].reset();
  CodewordBufferPool buffers;
  auto missing = encode_pooled_h_table(HTablePool(lost, f.plan, CONFIG), 1, buffers);
  EXPECT_EQ(missing.error(), ProverError::invariant_violation("pooled h table lost its LogUp prep"));
}

}  // namespace
}  // namespace zintra
