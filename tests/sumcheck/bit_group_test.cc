// Packed bit groups: which sources group, their block reads and folds against the entry rules,
// and proofs that do not change when grouping is on or off.
#include "sumcheck/internal/bit_group.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "core/abort.h"
#include "multilinear/poly_variant.h"
#include "prove_checks.h"
#include "sumcheck/internal/packed_fold.h"
#include "sumcheck/internal/round_eval.h"
#include "sumcheck/internal/state.h"
#include "support/expect_abort.h"
#include "support/sumcheck_reference.h"
#include "support/wipe_watch.h"

namespace zintra {
namespace {

using sumcheck_ref::PackedOptions;
using sumcheck_ref::Rng;
using sumcheck_ref::Storage;
using namespace sumcheck_test;

TEST(BitGroups, PositionIndex) {
  const BitGroup g = position_index_64({4, 7}, {3, 9}, 1);
  EXPECT_EQ(g.members, (std::vector<uint64_t>{4, 7}));
  EXPECT_EQ(g.bit_mask, 0x208u);
  EXPECT_EQ(g.width, 1);
  for (size_t b = 0; b < 64; ++b)
    EXPECT_EQ(g.position_of_bit[b], b == 3 ? 0 : b == 9 ? 1 : 0xFF) << b;
  EXPECT_EQ(position_index_64({1, 2}, {5, 5}, 0).position_of_bit[5], 1);  // the later wins
  const BitGroup empty = position_index_64({}, {}, 3);
  EXPECT_EQ(empty.bit_mask, 0u);
  EXPECT_EQ(empty.position_of_bit[0], 0xFF);
  EXPECT_THROW(position_index_64({1}, {64}, 3), Abort);
}

TEST(BitGroups, OnlyTheFirstSourceOfEachBitJoins) {
  uint16_t w16[16] = {};
  uint8_t w8[8] = {};
  uint32_t w32[8] = {};
  SumcheckProblem p;
  p.num_vars = 3;
  const auto b16 = [&](uint64_t bit) {
    return PolyVariant::ExpandBit(ColumnType::B16, bit, w16, 8);
  };
  p.sources = {
      b16(3),                                                      // 0: group of w16
      b16(9),                                                      // 1: group of w16
      b16(3),                                                      // 2: repeat, alone
      PolyVariant::ExpandBitNextRow(ColumnType::B16, 3, w16, 8),   // 3: alone (next row)
      PolyVariant::ExpandBitNextRow(ColumnType::B16, 4, w16, 16),  // 4: alone (other length)
      PolyVariant::ExpandBit(ColumnType::B8, 1, w8, 8),            // 5: the B8 pair is one bit
      PolyVariant::ExpandBit(ColumnType::B8, 1, w8, 8),            // 6
      PolyVariant::ExpandBit(ColumnType::B32, 5, w32, 8),          // 7: single
      PolyVariant::ExpandBit(ColumnType::B32, 6, w32, 8),          // 8: with 7
      PolyVariant::ExpandBit(ColumnType::B32, 5, w32, 8),          // 9: repeat of 7
  };
  for (uint64_t f = 0; f < p.sources.size(); ++f) p.terms.push_back({B128::one(), {f}});
  const SumcheckState st(p);
  ASSERT_EQ(st.bit_groups().size(), 2u);
  std::vector<std::vector<uint64_t>> members;
  for (const BitGroup& g : st.bit_groups()) members.push_back(g.members);
  std::sort(members.begin(), members.end());
  EXPECT_EQ(members, (std::vector<std::vector<uint64_t>>{{0, 1}, {7, 8}}));
  EXPECT_EQ(st.in_group(), (std::vector<uint8_t>{1, 1, 0, 0, 0, 0, 0, 1, 1, 0}));
  EXPECT_EQ(st.ungrouped_sources(), (std::vector<uint64_t>{2, 3, 4, 5, 6, 9}));
}

// Every round: the group reads give every member its own entries, and after the fold that
// falls due the members are dense lists holding the same entries.
TEST(BitGroups, ReadsAndFoldsFollowTheEntryRules) {
  for (uint64_t seed = 1; seed <= 7; ++seed) {
    SCOPED_TRACE(seed);
    Rng rng(seed);
    Storage storage;
    PackedOptions o;
    o.num_vars = seed >= 5 ? 8 : 5 + seed % 2;  // 8: runs of 64 rows hold many blocks
    o.full_b64 = seed % 2 == 0 || seed == 5;
    // 6 and 7: delayed runs of 16 .. 64 rows, read from several 64-row windows a block.
    o.delayed_rounds = seed == 6 ? 5 : seed == 7 ? 6 : 2 + seed % 2;
    const SumcheckProblem p = sumcheck_ref::packed_problem(rng, o, storage);
    SumcheckState st(p);
    ASSERT_FALSE(st.bit_groups().empty());
    std::vector<PairRow> block(st.sources().size());
    GroupAccumulators acc;
    for (uint64_t k = 0; k < p.num_vars; ++k) {
      // Every start, also those between blocks of four (the pool's chunks start anywhere).
      for (uint64_t x0 = 0; x0 + 4 <= st.current_len() / 2; ++x0) {
        read_bit_groups(st, st.bit_groups(), {}, false, x0, block.data(), acc);
        for (const BitGroup& g : st.bit_groups())
          for (uint64_t f : g.members)
            for (size_t j = 0; j < 4; ++j) {
              const uint64_t e = 2 * (x0 + j);
              EXPECT_EQ(block[f].lo.lane[j], source_entry(st.sources(), st.pending_tensor(), f, e));
              EXPECT_EQ(block[f].hi.lane[j],
                        source_entry(st.sources(), st.pending_tensor(), f, e + 1));
            }
      }
      const uint64_t len = st.current_len();
      std::vector<std::vector<B128>> before;
      for (uint64_t f = 0; f < st.sources().size(); ++f) {
        before.emplace_back();
        for (uint64_t j = 0; j < len; ++j)
          before.back().push_back(source_entry(st.sources(), st.pending_tensor(), f, j));
      }
      const B128 r = rng.b128();
      st.fold(r);
      const uint32_t member_tag = st.sources()[st.bit_groups()[0].members[0]].tag;
      EXPECT_EQ(member_tag == source_tag::DENSE, k >= st.delayed_rounds()) << "round " << k;
      for (uint64_t f = 0; f < st.sources().size(); ++f)
        for (uint64_t x = 0; x < len / 2; ++x) {
          const B128 a = before[f][2 * x], b = before[f][2 * x + 1];
          EXPECT_EQ(source_entry(st.sources(), st.pending_tensor(), f, x), a + r * (a + b))
              << "source " << f << " round " << k;
        }
    }
  }
}

TEST(BitGroups, GroupingDoesNotChangeTheProof) {
  struct Case {
    uint64_t num_vars;
    std::optional<uint64_t> delayed;
    bool full_b64;
    size_t threads;
  };
  const Case cases[] = {
      {5, 2, false, 1},
      {6, 4, true, 1},
      {5, 5, false, 1},
      {6, 6, true, 1},
      {7, 4, true, 4},
      {4, 3, false, 1},
      {12, std::nullopt, false, 4},
  };
  uint64_t seed = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "n=" << c.num_vars << " seed=" << seed);
    PackedOptions o;
    o.num_vars = c.num_vars;
    o.delayed_rounds = c.delayed;
    o.full_b64 = c.full_b64;
    Storage storage;
    Rng on_rng(seed), off_rng(seed);
    const SumcheckProblem on = sumcheck_ref::packed_problem(on_rng, o, storage);
    o.shared = false;
    const SumcheckProblem off = sumcheck_ref::packed_problem(off_rng, o, storage);
    ++seed;
    {
      const SumcheckState grouped(on), alone(off);
      EXPECT_TRUE(alone.bit_groups().empty());
      bool next_row = false, full = false;
      for (const BitGroup& g : grouped.bit_groups()) {
        next_row |= grouped.sources()[g.members[0]].tag >= source_tag::EXPAND_BIT_NEXT_ROW;
        full |= g.members.size() == 64;
      }
      EXPECT_TRUE(next_row);
      EXPECT_EQ(full, c.full_b64);
    }
    const auto a = run_in(c.threads, on);
    const auto b = run_in(c.threads, off);
    expect_same(a.first, b.first);
    EXPECT_EQ(a.second, b.second);
    expect_matches_reference(on, a.first, nullptr);
  }
}

// The plane cache serves each window as a fresh conversion would give it (also across the
// column's wrap, for the next-row phase), the same kept window on every later call, a fresh
// conversion for another column; a copied group starts empty; the kept planes are wiped when
// the group goes.
TEST(BitGroups, PlaneCacheServesFreshWindowsAndWipesThem) {
  Rng rng(11);
  std::vector<uint32_t> column(256), other(256);
  for (uint32_t& e : column) e = static_cast<uint32_t>(rng.next());
  for (uint32_t& e : other) e = static_cast<uint32_t>(rng.next());
  std::vector<uint64_t> members;
  std::vector<uint8_t> bits;
  for (uint8_t b = 0; b < 32; b += 2) {
    members.push_back(b);
    bits.push_back(b);
  }
  test_support::WipeWatch watch;
  uintptr_t kept[4] = {};
  {
    auto g = std::make_unique<BitGroup>(position_index_64(members, bits, 2));
    const uint64_t mask = column.size() - 1, shift = 1;
    for (int pass = 0; pass < 2; ++pass)  // the second pass finds every window kept
      for (uint64_t k = 0; k < 4; ++k) {
        SCOPED_TRACE(testing::Message() << "pass " << pass << " window " << k);
        uint64_t want[64], local[64];
        canonical_group_planes<2>(column.data(), column.size(), shift + 64 * k, mask, 64,
                                  g->bit_mask, want);
        const uint64_t* got =
            group_window_planes<2>(column.data(), column.size(), shift + 64 * k, mask, *g, local);
        ASSERT_NE(got, local);
        for (uint8_t b : bits) ASSERT_EQ(got[b], want[b]) << "bit " << int{b};
        if (pass == 0) kept[k] = test_support::address(got);
        EXPECT_EQ(test_support::address(got), kept[k]);
      }
    uint64_t local[64];
    EXPECT_EQ(group_window_planes<2>(other.data(), other.size(), shift, mask, *g, local), local);
    const BitGroup copy = *g;
    EXPECT_NE(group_window_planes<2>(other.data(), other.size(), shift, mask, copy, local), local);
    g.reset();
  }
  EXPECT_TRUE(watch.saw_zeroed(kept[0], 4 * 32 * sizeof(uint64_t)));
}

TEST(BitGroups, WidthVariantMismatchNamesTheWidth) {
  uint16_t w16[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  SumcheckProblem p;
  p.num_vars = 3;
  p.sources = {PolyVariant::ExpandBit(ColumnType::B16, 2, w16, 8),
               PolyVariant::ExpandBit(ColumnType::B16, 12, w16, 8)};
  p.terms = {{B128::one(), {0, 1}}};
  SumcheckState st(p);
  ASSERT_EQ(st.bit_groups().size(), 1u);
  std::vector<BitGroup> groups = st.bit_groups();
  groups[0].width = 0;
  std::vector<PairRow> block(2);
  GroupAccumulators acc;
  EXPECT_ABORT(
      read_bit_groups(st, groups, {}, false, 0, block.data(), acc),
      "internal error: entered unreachable code: BitGroup width/variant mismatch: width=0");
}

// The group fold over several chunks of 1024 rows, with the next-row wrap, against the sum of
// the weights of the set bits.
TEST(PackedFold, SumsTheWeightsOfSetBits) {
  Rng rng(8);
  std::vector<uint32_t> column(size_t{1} << 13);
  for (uint32_t& e : column) e = static_cast<uint32_t>(rng.next());
  const BitGroup g = position_index_64({0, 1, 2}, {31, 0, 17}, 2);
  std::vector<B128> r2(4);
  for (B128& w : r2) w = rng.b128();
  PackedFoldJob job{2, column.data(), column.size(), 0, 1, column.size() - 1, column.size() / 4};
  const std::vector<BitGroup> groups{g};
  const PackedFoldResult res = fold_packed_sources(job, groups, r2);
  ASSERT_EQ(res.lists.size(), 3u);
  for (size_t s = 0; s < 3; ++s) {
    ASSERT_EQ(res.lists[s].size(), job.new_len);
    for (uint64_t x = 0; x < job.new_len; ++x) {
      B128 want;
      for (uint64_t j = 0; j < 4; ++j)
        if (canonical_bit(column[(1 + 4 * x + j) & job.mask], g.bits[s])) want += r2[j];
      ASSERT_EQ(res.lists[s][x], want) << "member " << s << " row " << x;
    }
  }
  job.group = 1;
  EXPECT_THROW(fold_packed_sources(job, groups, r2), Abort);
}

// Groups of many bits fold through bit planes and subset-sum tables: every member against the
// sum of the weights of its set bits, for weight lists shorter than a table segment, of one
// and of several segments and longer than a plane, with the next-row wrap and short chunks.
TEST(PackedFold, ManyBitGroupsSumTheWeightsOfSetBits) {
  struct Case {
    uint8_t width;
    uint64_t bits;  // members read bits 0 .. bits - 1, highest first
    uint64_t weights;
    uint64_t rows;
    uint64_t shift;
  };
  const Case cases[] = {
      {3, 64, 4, 1 << 12, 1},  {3, 64, 2, 1 << 11, 0}, {2, 32, 8, 1 << 11, 1},
      {1, 12, 32, 1 << 12, 0}, {0, 8, 64, 1 << 12, 1}, {3, 40, 128, 1 << 13, 1},
  };
  Rng rng(9);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "width " << int{c.width} << " weights " << c.weights);
    std::vector<uint64_t> column(c.rows);
    for (uint64_t& e : column) e = rng.next() & (~uint64_t{0} >> (64 - (8u << c.width)));
    std::vector<uint8_t> narrow8(column.begin(), column.end());
    std::vector<uint16_t> narrow16(column.begin(), column.end());
    std::vector<uint32_t> narrow32(column.begin(), column.end());
    const void* data = c.width == 0   ? static_cast<const void*>(narrow8.data())
                       : c.width == 1 ? static_cast<const void*>(narrow16.data())
                       : c.width == 2 ? static_cast<const void*>(narrow32.data())
                                      : static_cast<const void*>(column.data());
    std::vector<uint64_t> members;
    std::vector<uint8_t> bits;
    for (uint64_t b = 0; b < c.bits; ++b) {
      members.push_back(b);
      bits.push_back(static_cast<uint8_t>(c.bits - 1 - b));
    }
    const std::vector<BitGroup> groups{position_index_64(members, bits, c.width)};
    std::vector<B128> r2(c.weights);
    for (B128& w : r2) w = rng.b128();
    const PackedFoldJob job{c.width, data, c.rows, 0, c.shift, c.rows - 1, c.rows / c.weights};
    const PackedFoldResult res = fold_packed_sources(job, groups, r2);
    ASSERT_EQ(res.lists.size(), c.bits);
    for (size_t s = 0; s < c.bits; ++s) {
      ASSERT_EQ(res.lists[s].size(), job.new_len);
      for (uint64_t x = 0; x < job.new_len; ++x) {
        B128 want;
        for (uint64_t j = 0; j < c.weights; ++j) {
          const uint64_t e = column[(c.shift + c.weights * x + j) & job.mask];
          const uint8_t bit = c.width == 0   ? canonical_bit(static_cast<uint8_t>(e), bits[s])
                              : c.width == 1 ? canonical_bit(static_cast<uint16_t>(e), bits[s])
                              : c.width == 2 ? canonical_bit(static_cast<uint32_t>(e), bits[s])
                                             : canonical_bit(e, bits[s]);
          if (bit) want += r2[j];
        }
        ASSERT_EQ(res.lists[s][x], want) << "member " << s << " row " << x;
      }
    }
  }
}

// The group fold writes every entry of its lists, whatever the storage held: members whose bit
// no element has, and a member whose bit a later member reads, are zero; the others hold the
// sum of the weights of their set bits. Runs shorter than a segment, of one to eight segments
// and longer than a plane window, lists shorter than a window and several chunks.
TEST(PackedFold, EveryEntryIsWrittenOverWhateverTheStorageHeld) {
  struct Case {
    uint64_t weights;
    uint64_t rows;
  };
  const Case cases[] = {{4, 1 << 10}, {8, 1 << 14}, {16, 32},       {16, 1 << 12},
                        {32, 64},     {64, 1 << 12}, {64, 1 << 17}, {128, 1 << 12}};
  // B16 members: bits 0 .. 9 (planes), bit 3 again (the earlier one reads zeros), bit 40 (no
  // element has it).
  std::vector<uint64_t> members;
  std::vector<uint8_t> bits;
  for (uint8_t b : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 3, 40}) {
    members.push_back(members.size());
    bits.push_back(b);
  }
  const std::vector<BitGroup> groups{position_index_64(members, bits, 1)};
  Rng rng(10);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "weights " << c.weights << " rows " << c.rows);
    std::vector<uint16_t> column(c.rows);
    for (uint16_t& e : column) e = static_cast<uint16_t>(rng.next());
    std::vector<B128> r2(c.weights);
    for (B128& w : r2) w = rng.b128();
    const PackedFoldJob job{1, column.data(), c.rows, 0, 1, c.rows - 1, c.rows / c.weights};
    const uint64_t entries = packed_fold_entries(job, groups);
    const std::shared_ptr<B128[]> storage = allocate_dense_storage(entries + 4);
    std::memset(static_cast<void*>(storage.get()), 0xA5, (entries + 4) * sizeof(B128));
    const PackedFoldResult res = fold_packed_sources(job, groups, r2, storage, 4);
    ASSERT_EQ(res.lists.size(), members.size());
    for (size_t s = 0; s < members.size(); ++s) {
      ASSERT_EQ(res.lists[s].size(), job.new_len);
      const bool reads = bits[s] < 16 && groups[0].position_of_bit[bits[s]] == s;
      for (uint64_t x = 0; x < job.new_len; ++x) {
        B128 want;
        for (uint64_t j = 0; j < c.weights && reads; ++j)
          if (canonical_bit(column[(1 + c.weights * x + j) & job.mask], bits[s])) want += r2[j];
        ASSERT_EQ(res.lists[s][x], want) << "member " << s << " row " << x;
      }
    }
  }
}

}  // namespace
}  // namespace zintra
