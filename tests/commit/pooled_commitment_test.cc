/*
 * Checks the commitment to a pool of tables, and its openings, against a separate reference
 * encoding. Table specs become random traces, seeds and layouts in a fixture, which supplies the
 * pool given to the code under test and also the reference tables and shapes. A commitment yields
 * a tree and possibly kept codewords; an opening uses that commitment and the pool again to
 * produce rows and siblings. Further tests vary thread count, codeword budget, cancellation point
 * and encoding failures, and expect the same bytes or one definite error.
 */
#include "commit/pooled_commitment.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "core/cancel.h"
#include "support/expect_abort.h"
#include "support/pool_sizes.h"
#include "support/pooled_table_reference.h"
#include "support/random.h"
#include "testkit/pool_opening.h"

namespace zintra {
namespace {

using CT = ColumnType;
using test_support::hand_layout;
using test_support::random_trace;
using test_support::Rng;

// n = 8 (b = 3): support 2, width 16.
const Config CONFIG{400, 2, 0, 0, false};
// B is the base-two logarithm of the segment length and N the codeword width. They must agree with
// CONFIG, since hand-made layouts use B while the commit and open calls are given N.
constexpr uint64_t B = 3;
constexpr uint64_t N = 16;

// A pool's tables in pool order (chiplets, then main), their seeds and layouts.
struct PoolFixture {
  // Seeds and layouts are indexed by pool position, with the main table last. With two chiplets,
  // indices 0 and 1 are the chiplets and index 2 is the main table.
  std::vector<ColumnTrace> chiplets;
  std::optional<ColumnTrace> main;
  SeedList seeds;
  std::vector<SlotLayout> layouts;

  // The result holds pointers into this fixture, to the main trace and the seeds, so the fixture
  // must outlive it. The main trace must be set before the call, because the optional is
  // dereferenced unconditionally.
  TracePool pool() const {
    TracePool p;
    p.chiplets = chiplets;
    p.main = &*main;
    p.seeds = &seeds;
    p.layouts = layouts;
    p.config = &CONFIG;
    return p;
  }
  uint64_t tables() const { return layouts.size(); }

  // Encodes every table anew on each call. Callers that need the tables repeatedly keep the
  // result, as the opening test does.
  std::vector<ref::RefTable> reference() const {
    std::vector<ref::RefTable> out;
    for (uint64_t t = 0; t < tables(); ++t) {
      const ColumnTrace& trace = t < chiplets.size() ? chiplets[t] : *main;
      out.push_back(ref::encode_pooled_table_ref(trace, CONFIG, seeds[t], layouts[t], false));
    }
    return out;
  }

  // Reduces the reference tables to what the opening checker takes: a segment count and the cell
  // size in bytes of each slot. Taking these from the reference keeps the checker's expectations
  // independent of the encoder under test.
  std::vector<test::PoolTableShape> shapes() const {
    std::vector<test::PoolTableShape> out;
    for (const ref::RefTable& t : reference()) {
      test::PoolTableShape s{t.segments, {}};
      for (const ref::RefSlot& slot : t.slots)
        s.slot_bytes.push_back(static_cast<uint32_t>(column_type_bytes(slot.type)));
      out.push_back(s);
    }
    return out;
  }
};

// t is the logarithm of the row count, so a table of t = B + 1 has 16 rows and two segments. Each
// slot lists column indices, and indices from columns.size() upwards name the blinds.
struct TableSpec {
  uint64_t t;
  std::vector<CT> columns;
  uint64_t blinds;
  std::vector<test_support::SlotSpec> slots;
};

// Tables in pool order; the last is the main table.
PoolFixture make_pool(const std::vector<TableSpec>& specs, uint64_t seed) {
  // One generator runs through all the tables, so a trace depends on the specs before it as well
  // as on the seed. The same specs in another order give other data.
  Rng rng(seed);
  PoolFixture f;
  f.seeds = SeedList(specs.size());
  for (size_t i = 0; i < specs.size(); ++i) {
    const TableSpec& s = specs[i];
    ColumnTrace trace = random_trace(s.t, s.columns, rng);
    // The last spec becomes the main table, so a single spec leaves the chiplet list empty. At
    // least one spec is needed, or the main trace stays unset.
    if (i + 1 < specs.size()) {
      f.chiplets.push_back(std::move(trace));
    } else {
      f.main = std::move(trace);
    }
    f.layouts.push_back(hand_layout(s.t, B, s.columns.size(), s.blinds, s.slots));
    f.seeds[i] = test_support::seed_of(static_cast<uint8_t>(seed + i));
  }
  return f;
}

// Without columns or slots this table adds no codeword bytes, yet it still counts as a pool member
// and has its own position digest.
const TableSpec SLOT_FREE{B, {}, 0, {}};
// Columns are 0 to 2, so index 3 in the last slot is the single blind. The B8 column shares a slot
// of the wider type B32.
const TableSpec ONE_SEGMENT{B, {CT::B32, CT::B8, CT::B64}, 1,
                            {{CT::B32, {0, 1}}, {CT::B64, {2}}, {CT::B128, {3}}}};
const TableSpec TWO_SEGMENTS{B + 1, {CT::B16, CT::B128}, 0, {{CT::B32, {0}}, {CT::B128, {1}}}};
// Eight segments: two full lane groups of B32, four of B64, two of B128 with a blind.
const TableSpec EIGHT_SEGMENTS{B + 3, {CT::B32, CT::B64, CT::B128}, 1,
                               {{CT::B32, {0}}, {CT::B64, {1}}, {CT::B128, {2, 3}}}};
// Has 4 rows, fewer than the 8 of one segment, and covers tables shorter than the segment length.
const TableSpec SHORT{B - 1, {CT::Bit, CT::B32, CT::B32}, 0, {{CT::B32, {0, 1}}, {CT::B32, {2}}}};

// The pools vary table count, table order and segment count, so a root that mixed up pool order or
// segment layout would differ from the reference.
TEST(PooledCommitmentTest, RootEqualsTheReference) {
  const std::vector<std::pair<std::string, std::vector<TableSpec>>> pools = {
      {"slot-free table", {SLOT_FREE}},
      {"one table", {ONE_SEGMENT}},
      {"two tables of different segment counts", {TWO_SEGMENTS, ONE_SEGMENT}},
      {"four tables", {SHORT, SLOT_FREE, TWO_SEGMENTS, ONE_SEGMENT}},
      {"eight segments", {EIGHT_SEGMENTS, SHORT}},
  };
  for (const auto& [name, specs] : pools) {
    SCOPED_TRACE(name);
    const PoolFixture f = make_pool(specs, 21);
    auto c = commit_pooled_tables(N, f.tables(), f.pool(), CancelFlag());
    ASSERT_TRUE(c.ok()) << c.error().message();
    EXPECT_EQ(c->tree.num_leaves(), N);
    EXPECT_EQ(c->root(), ref::pooled_root_ref(f.reference(), N));
  }
  // A slot-free table's position digest is b3sum of the one byte 00.
  const PoolFixture f = make_pool({SLOT_FREE}, 22);
  auto c = commit_pooled_tables(N, 1, f.pool(), CancelFlag());
  ASSERT_TRUE(c.ok());
  const Digest d00 = {0x2d, 0x3a, 0xde, 0xdf, 0xf1, 0x1b, 0x61, 0xf1, 0x4c, 0x88, 0x6e,
                      0x35, 0xaf, 0xa0, 0x36, 0x73, 0x6d, 0xcd, 0x87, 0xa7, 0x4d, 0x27,
                      0xb5, 0xc1, 0x51, 0x02, 0x25, 0xd0, 0xf5, 0x92, 0xe2, 0x13};
  // The leaf hashes the byte 02 followed by the table digests, here 33 bytes for one table. The
  // slot-free digest does not depend on the position, so all 16 leaves are equal.
  std::vector<uint8_t> leaf = {0x02};
  leaf.insert(leaf.end(), d00.begin(), d00.end());
  for (uint64_t j = 0; j < N; ++j) EXPECT_EQ(c->tree.leaves()[j], ref::blake3_of(leaf)) << j;
}

TEST(PooledCommitmentTest, OpeningsEqualTheReferenceAndPassTheChecker) {
  const PoolFixture f = make_pool({SHORT, SLOT_FREE, EIGHT_SEGMENTS, TWO_SEGMENTS, ONE_SEGMENT}, 23);
  auto c = commit_pooled_tables(N, f.tables(), f.pool(), CancelFlag());
  ASSERT_TRUE(c.ok());
  const std::vector<ref::RefTable> want = f.reference();
  const std::vector<test::PoolTableShape> shapes = f.shapes();
  // The sets cover both ends of the tree, neighbouring leaves (0 and 1, 6 and 7) beside lone ones
  // (5 and 12), a single leaf, and no leaf at all.
  const std::vector<std::vector<uint64_t>> index_sets = {{0, N - 1}, {0, 1, 5, 6, 7, 12}, {3}, {}};
  for (const auto& indices : index_sets) {
    SCOPED_TRACE(testing::Message() << indices.size() << " indices");
    auto o = open_pooled_tables(c.value(), indices, N, f.tables(), f.pool(), CancelFlag());
    ASSERT_TRUE(o.ok()) << o.error().message();
    ASSERT_EQ(o->rows.size(), indices.size());
    for (size_t k = 0; k < indices.size(); ++k) {
      std::vector<uint8_t> row;
      // A row is the tables' records for one position joined in pool order, with the main table's
      // record last.
      for (const ref::RefTable& t : want) {
        const std::vector<uint8_t> r = ref::position_record_ref(t, indices[k]);
        row.insert(row.end(), r.begin(), r.end());
      }
      EXPECT_EQ(o->rows[k], row) << "index " << indices[k];
    }
    EXPECT_TRUE(test::check_pool_opening(c->root(), N, shapes, indices, o.value()));
    if (indices.empty()) {
      EXPECT_TRUE(o->siblings.empty());
      continue;
    }
    // Every changed byte of a row, a row of another length and every changed sibling are
    // refused.
    for (size_t k = 0; k < indices.size(); ++k) {
      for (size_t i = 0; i < o->rows[k].size(); ++i) {
        // Each case starts from a fresh copy of the valid opening, so a refusal can only come from
        // the one change made to it. The mask is nonzero, so the byte is sure to differ.
        PooledTableOpening bad = o.value();
        bad.rows[k][i] ^= 0x40;
        EXPECT_FALSE(test::check_pool_opening(c->root(), N, shapes, indices, bad)) << k << " " << i;
      }
      PooledTableOpening longer = o.value();
      longer.rows[k].push_back(0);
      EXPECT_FALSE(test::check_pool_opening(c->root(), N, shapes, indices, longer));
      PooledTableOpening shorter = o.value();
      shorter.rows[k].pop_back();
      EXPECT_FALSE(test::check_pool_opening(c->root(), N, shapes, indices, shorter));
    }
    for (size_t s = 0; s < o->siblings.size(); ++s)
      for (size_t i = 0; i < 32; ++i) {
        PooledTableOpening bad = o.value();
        bad.siblings[s][i] ^= 1;
        EXPECT_FALSE(test::check_pool_opening(c->root(), N, shapes, indices, bad)) << s << " " << i;
      }
    PooledTableOpening extra = o.value();
    // A surplus sibling must be refused too, even though everything before it is valid. Otherwise
    // one opening would have several accepted encodings.
    extra.siblings.push_back(Digest{});
    EXPECT_FALSE(test::check_pool_opening(c->root(), N, shapes, indices, extra));
    // Guards the pop_back below, which is undefined on an empty vector.
    if (!o->siblings.empty()) {
      PooledTableOpening missing = o.value();
      missing.siblings.pop_back();
      EXPECT_FALSE(test::check_pool_opening(c->root(), N, shapes, indices, missing));
    }
  }
}

TEST(PooledCommitmentTest, IdenticalForEveryPoolSize) {
  // b = 15: interleaved and single transforms of 2^16 cells take their parallel forms, and the
  // position hashing and gathering split into many chunks.
  Rng rng(24);
  // Built by hand because make_pool fixes the segment length at 2^B, while these layouts need
  // 2^15. The first table has 2^16 rows and so two segments; the second has one.
  PoolFixture f;
  f.chiplets.push_back(random_trace(16, {CT::B16, CT::B64}, rng));
  f.main = random_trace(15, {CT::B32, CT::B128}, rng);
  f.layouts = {hand_layout(16, 15, 2, 1, {{CT::B32, {0}}, {CT::B64, {1}}, {CT::B128, {2}}}),
               hand_layout(15, 15, 2, 0, {{CT::B32, {0}}, {CT::B128, {1}}})};
  f.seeds = SeedList(2);
  f.seeds[0] = test_support::seed_of(1);
  f.seeds[1] = test_support::seed_of(2);
  const uint64_t width = uint64_t{1} << 16;
  std::vector<uint64_t> indices;
  // Steps of 397 end at 65505, so adding 65535 afterwards keeps the list strictly increasing and
  // without duplicates.
  for (uint64_t x = 0; x < width; x += 397) indices.push_back(x);
  indices.push_back(width - 1);
  std::optional<Digest> root;
  std::optional<PooledTableOpening> first;
  test_support::for_each_pool_size([&](size_t) {
    auto c = commit_pooled_tables(width, 2, f.pool(), CancelFlag());
    ASSERT_TRUE(c.ok());
    auto o = open_pooled_tables(c.value(), indices, width, 2, f.pool(), CancelFlag());
    ASSERT_TRUE(o.ok());
    // The first pool size run supplies the root and opening that the later sizes are compared
    // with.
    if (!root) {
      root = c->root();
      first = o.value();
      return;
    }
    EXPECT_EQ(c->root(), *root);
    EXPECT_EQ(o->rows, first->rows);
    EXPECT_EQ(o->siblings, first->siblings);
  });
  // Written out by hand: the segment count, then the bytes per cell of each slot, 4 for B32, 8 for
  // B64 and 16 for B128.
  const std::vector<test::PoolTableShape> shapes = {{2, {4, 8, 16}}, {1, {4, 16}}};
  EXPECT_TRUE(test::check_pool_opening(*root, width, shapes, indices, *first));
}

TEST(PooledCommitmentTest, KeptCodewordsOpenAsEncodingAgain) {
  // A budget of exactly the pool's codeword bytes keeps every table, one byte less keeps none;
  // both give the same root and the same openings, the kept ones without encoding anything.
  const PoolFixture f = make_pool({SHORT, SLOT_FREE, EIGHT_SEGMENTS, TWO_SEGMENTS, ONE_SEGMENT}, 28);
  // Each slot holds segments times N cells. TWO_SEGMENTS, with slots of 4 and 16 bytes, adds 2 *
  // 16 * 20 = 640 bytes, and the slot-free table adds none.
  uint64_t total = 0;
  for (const test::PoolTableShape& t : f.shapes())
    for (const uint32_t w : t.slot_bytes) total += t.segments * N * w;
  auto all = commit_pooled_tables(N, f.tables(), f.pool(), CancelFlag(), total);
  auto none = commit_pooled_tables(N, f.tables(), f.pool(), CancelFlag(), total - 1);
  ASSERT_TRUE(all.ok() && none.ok());
  EXPECT_EQ(all->kept.tables.size(), f.tables());
  EXPECT_TRUE(none->kept.tables.empty());
  EXPECT_EQ(all->root(), none->root());

  const TracePool pool = f.pool();
  size_t encoded = 0;
  // Wraps the real encoder and counts its calls, which shows whether an opening read kept
  // codewords or encoded again.
  auto counting = [&](uint64_t t, CodewordBufferPool& b) {
    ++encoded;
    return encode_pool_member(pool, t, b);
  };
  const std::vector<uint64_t> indices = {0, 3, 7, 8, 15};
  // No kept codewords are passed here, so each table must be encoded exactly once.
  auto again = open_encoded_pool(none->tree, indices, N, f.tables(), counting, CancelFlag());
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(encoded, f.tables());
  encoded = 0;
  auto read = open_encoded_pool(all->tree, indices, N, f.tables(), counting, CancelFlag(),
                                &all->kept);
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(encoded, 0u);
  EXPECT_EQ(read->rows, again->rows);
  EXPECT_EQ(read->siblings, again->siblings);
  auto through_pool = open_pooled_tables(none.value(), indices, N, f.tables(), pool, CancelFlag());
  ASSERT_TRUE(through_pool.ok());
  EXPECT_EQ(through_pool->rows, again->rows);

  // Kept tables of another pool size are not read: every table is encoded again.
  KeptCodewords fewer;
  // Moves the last table out of the commitment, so from here on only its tree is used. That table
  // now sits at index 0 of a list of one; reading it by position would give wrong rows.
  fewer.tables.push_back(std::move(all->kept.tables.back()));
  encoded = 0;
  auto other = open_encoded_pool(all->tree, indices, N, f.tables(), counting, CancelFlag(), &fewer);
  ASSERT_TRUE(other.ok());
  EXPECT_EQ(encoded, f.tables());
  EXPECT_EQ(other->rows, again->rows);
}

// The flag is polled before each table and again while a table is encoded and hashed: set at
// any poll, the commitment and the opening stop with the cancellation error (with no poll after
// that one, on one thread), and one past the last poll changes nothing. Every table's encoding
// polls, kept codewords or not.
TEST(PooledCommitmentTest, CancelStopsAtEveryPoll) {
  const PoolFixture f = make_pool({SHORT, TWO_SEGMENTS, ONE_SEGMENT}, 25);
  const std::vector<uint64_t> indices = {2, 9};
  // The large budget opens from kept codewords and the zero budget encodes again, so both opening
  // paths are cancelled at each of their polls.
  for (const uint64_t keep : {KEPT_CODEWORD_BYTES, uint64_t{0}}) {
    SCOPED_TRACE(keep);
    // One thread makes the number and order of polls repeatable, which the exact counts below
    // depend on.
    with_pool_threads(1, [&] {
      auto c = commit_pooled_tables(N, f.tables(), f.pool(), CancelFlag(), keep);
      ASSERT_TRUE(c.ok());
      auto commit = [&](CancelFlag flag) {
        return commit_pooled_tables(N, f.tables(), f.pool(), flag, keep);
      };
      auto open = [&](CancelFlag flag) {
        return open_pooled_tables(c.value(), indices, N, f.tables(), f.pool(), flag);
      };
      // A countdown from the largest value does not fire in these runs. It only counts the polls
      // of a complete run, which bounds the loops below.
      CancelCountdown commit_all(UINT64_MAX), open_all(UINT64_MAX);
      ASSERT_TRUE(commit(commit_all.flag()).ok());
      ASSERT_TRUE(open(open_all.flag()).ok());
      EXPECT_GT(commit_all.polls(), 2 * f.tables());
      EXPECT_GE(open_all.polls(), f.tables());
      // The extra step past the last poll is the control case: the flag is never reached, so the
      // result must equal the uncancelled one.
      for (uint64_t k = 1; k <= commit_all.polls() + 1; ++k) {
        SCOPED_TRACE(testing::Message() << "commit set at poll " << k);
        CancelCountdown hook(k);
        auto cc = commit(hook.flag());
        if (k > commit_all.polls()) {
          ASSERT_TRUE(cc.ok());
          EXPECT_EQ(cc->root(), c->root());
          continue;
        }
        ASSERT_FALSE(cc.ok());
        EXPECT_TRUE(is_cancellation(cc.error()));
        // The count stops at k only if no work polls again after seeing the flag.
        EXPECT_EQ(hook.polls(), k);
      }
      for (uint64_t k = 1; k <= open_all.polls() + 1; ++k) {
        SCOPED_TRACE(testing::Message() << "opening set at poll " << k);
        CancelCountdown hook(k);
        auto o = open(hook.flag());
        EXPECT_EQ(o.ok(), k > open_all.polls());
        if (!o.ok()) {
          EXPECT_TRUE(is_cancellation(o.error()));
        }
        // A run that finishes polls the full number of times, a cancelled one exactly k times.
        // With 5 polls in all, k = 3 gives 3 and a failure, while k = 6 gives 5 and success.
        EXPECT_EQ(hook.polls(), std::min(k, open_all.polls()));
      }
    });
  }
}

TEST(PooledCommitmentTest, BadInput) {
  const PoolFixture f = make_pool({SLOT_FREE, ONE_SEGMENT}, 26);
  const TracePool pool = f.pool();
  // Tables encoded at another width: the wider config's tables with slots are refused, a
  // slot-free one is not checked.
  Config wide = CONFIG;
  wide.ldt_support_size = 100;  // fallback: width 32
  TracePool other = pool;
  // Only the config pointer changes, so traces, seeds and layouts still match and the codeword
  // width is the sole difference.
  other.config = &wide;
  auto encode_other = [&](uint64_t t, CodewordBufferPool& b) { return encode_pool_member(other, t, b); };
  const ProverError width_error =
      ProverError::invariant_violation("pooled table encoded at another codeword width");
  auto c = commit_encoded_pool(N, 2, encode_other, CancelFlag());
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error(), width_error);
  // A count of 1 commits table 0 alone, which is the slot-free one, so the mismatched width goes
  // unnoticed and the call succeeds.
  EXPECT_TRUE(commit_encoded_pool(N, 1, encode_other, CancelFlag()).ok());

  auto good = commit_pooled_tables(N, 2, pool, CancelFlag());
  ASSERT_TRUE(good.ok());
  const std::vector<uint64_t> indices = {1};
  auto o = open_encoded_pool(good->tree, indices, N, 2, encode_other, CancelFlag());
  ASSERT_FALSE(o.ok());
  EXPECT_EQ(o.error(), width_error);
  // An index past the leaves is the batch proof's error.
  const std::vector<uint64_t> past = {3, N};
  auto p = open_pooled_tables(good.value(), past, N, 2, pool, CancelFlag());
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error(), ProverError::merkle_leaf_index_out_of_bounds(N, N));
  // Encoding errors pass through.
  PoolFixture broken = make_pool({ONE_SEGMENT}, 27);
  // The trace still has B variables while its layout now claims B + 2, so the encoder itself
  // reports the mismatch.
  broken.layouts[0].table_num_vars = B + 2;
  auto e = commit_pooled_tables(N, 1, broken.pool(), CancelFlag());
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error(),
            ProverError::invariant_violation("slot layout was derived for a different table height"));
  // The pool holds two tables. A wrong count is a caller's mistake and aborts, unlike the failures
  // above, which come back as errors.
  EXPECT_ABORT((void)commit_pooled_tables(N, 3, pool, CancelFlag()),
               "pooled table count disagrees with the trace pool");
}

TEST(PooledCommitmentTest, TablesAtOnceGiveTheSerialResultAndFirstError) {
  // With the pool's bytes known to fit the budget the tables are encoded side by side: the
  // same root and kept tables as one after another, and of several failing tables the first
  // one's error, each table after its own poll.
  const PoolFixture f = make_pool({SHORT, EIGHT_SEGMENTS, TWO_SEGMENTS, ONE_SEGMENT}, 29);
  const TracePool pool = f.pool();
  uint64_t total = 0;
  // Computes the size from the layout alone, before any encoding. It must equal the size of the
  // real codewords, since it decides whether the pool fits the budget.
  for (const SlotLayout& l : f.layouts) total += encoded_table_bytes(l, CONFIG, false);
  uint64_t shape_total = 0;
  for (const test::PoolTableShape& t : f.shapes())
    for (const uint32_t w : t.slot_bytes) shape_total += t.segments * N * w;
  EXPECT_EQ(total, shape_total);
  const ProverError first = ProverError::invariant_violation("first");
  // -1 means no failure. With 1, table 1 returns "first" and tables 2 and 3 return "later", so a
  // side-by-side run that reported whichever failure finished first could be caught.
  for (const int failing : {-1, 1, 2}) {
    SCOPED_TRACE(failing);
    auto encode = [&](uint64_t t, CodewordBufferPool& b) -> Result<EncodedPoolTable> {
      if (failing >= 0 && t >= static_cast<uint64_t>(failing))
        return t == static_cast<uint64_t>(failing) ? first : ProverError::invariant_violation("later");
      return encode_pool_member(pool, t, b);
    };
    KeptCodewords serial_kept, at_once_kept;
    auto serial = commit_encoded_pool(N, f.tables(), encode, CancelFlag(), &serial_kept, total);
    CancelCountdown polls(UINT64_MAX);
    // The final argument states the bytes the pool is expected to need. The serial call omits it,
    // and that is the only difference in how the two are asked to run.
    auto at_once =
        commit_encoded_pool(N, f.tables(), encode, polls.flag(), &at_once_kept, total, total);
    EXPECT_GE(polls.polls(), f.tables());
    if (failing >= 0) {
      ASSERT_FALSE(serial.ok() || at_once.ok());
      EXPECT_EQ(serial.error(), first);
      EXPECT_EQ(at_once.error(), first);
      // A failed commitment has no root or kept tables to compare.
      continue;
    }
    ASSERT_TRUE(serial.ok() && at_once.ok());
    EXPECT_EQ(at_once->root(), ref::pooled_root_ref(f.reference(), N));
    EXPECT_EQ(at_once->root(), serial->root());
    ASSERT_EQ(at_once_kept.tables.size(), f.tables());
    ASSERT_EQ(serial_kept.tables.size(), f.tables());
    for (uint64_t t = 0; t < f.tables(); ++t)
      for (size_t j = 0; j < at_once_kept.tables[t].slots.size(); ++j)
        EXPECT_TRUE(std::ranges::equal(at_once_kept.tables[t].slots[j].bytes(),
                                       serial_kept.tables[t].slots[j].bytes()));
    // A budget one byte short keeps nothing, whatever the pool was thought to need.
    KeptCodewords none;
    // The stated need is one byte too low and so appears to fit. The real codewords exceed the
    // budget by that byte, so nothing may be kept, but the root must not change.
    auto short_budget = commit_encoded_pool(N, f.tables(), encode, CancelFlag(), &none,
                                            total - 1, total - 1);
    ASSERT_TRUE(short_budget.ok());
    EXPECT_TRUE(none.tables.empty());
    EXPECT_EQ(short_budget->root(), serial->root());
  }
}

}  // namespace
}  // namespace zintra
