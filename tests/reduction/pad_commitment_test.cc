#include "reduction/pad_commitment.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "blake3.h"
#include "core/error.h"
#include "core/parallel.h"
#include "pcs/oracle.h"
#include "support/cancel_positions.h"
#include "support/expect_abort.h"
#include "support/wipe_watch.h"

namespace zintra {
namespace {

PadSeed counting_seed() {
  PadSeed s;
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<uint8_t>(i);
  return s;
}

PadSeed from_hex(const char* h) {
  PadSeed s;
  for (size_t i = 0; i < s.size(); ++i)
    s[i] = static_cast<uint8_t>(std::stoi(std::string(h + 2 * i, 2), nullptr, 16));
  return s;
}

// Two transcripts agree when every later squeeze does.
bool same_state(const Transcript& a, const Transcript& b) {
  Transcript x = a, y = b;
  return x.squeeze("probe") == y.squeeze("probe");
}

// Known answers from b3sum: the binding squeezes BLAKE3("abc" "otp_binding"), the sub-seeds
// hash seed || label || binding, entry i hashes sub-seed || u64le(i).
TEST(PadSeeds, MatchB3sumAndLeaveTheTranscriptAlone) {
  Transcript t;
  t.absorb_raw(std::string_view("abc"));
  const Transcript before = t;
  const PadSeed pad = *derive_pad_seed(counting_seed(), t, "otp_pad");
  const PadSeed filler = *derive_pad_seed(counting_seed(), t, "otp_pad_filler");
  EXPECT_EQ(pad, from_hex("e91da41e8a70fc0d5a5d2aae89bfb3e1fe5c4843abbcad97a492f34a759c59d5"));
  EXPECT_EQ(filler, from_hex("664298084c24693da9ee5824a724943f931a368a7c6e6072ac153a77cd0d6261"));
  EXPECT_TRUE(same_state(t, before));

  OneTimePad p = expand_pad(pad, 6);
  ASSERT_EQ(p.entries.size(), 6u);
  EXPECT_EQ(p.pos, 0u);
  EXPECT_EQ(p.entries[0], B128(0x13bbaf4d55b4d689, 0xac668ac78598f09e));
  EXPECT_EQ(p.entries[1], B128(0x5c4527aeb282add4, 0x6c755d936ad36b4c));
  EXPECT_EQ(p.entries[5], B128(0xf84c13b3cceeba1a, 0xc412930a59db7227));
  OneTimePad empty = expand_pad(pad, 0);
  EXPECT_FALSE(empty.next().has_value());

  // Across the hashing jobs' edges (256 entries each) and their lane batches: entry i is the
  // first 16 bytes of BLAKE3(seed || u64le(i)), low word first, hashed one at a time here.
  const OneTimePad many = expand_pad(pad, 600);
  for (const uint64_t i : {0, 5, 15, 16, 255, 256, 511, 599}) {
    uint8_t input[40];
    std::copy(pad.begin(), pad.end(), input);
    for (int b = 0; b < 8; ++b) input[32 + b] = static_cast<uint8_t>(i >> (8 * b));
    blake3_hasher h;
    blake3_hasher_init(&h);
    blake3_hasher_update(&h, input, sizeof input);
    uint8_t d[16];
    blake3_hasher_finalize(&h, d, sizeof d);
    uint64_t lo = 0, hi = 0;
    for (int b = 7; b >= 0; --b) lo = (lo << 8) | d[b];
    for (int b = 15; b >= 8; --b) hi = (hi << 8) | d[b];
    EXPECT_EQ(many.entries[i], B128(lo, hi)) << i;
  }
}

TEST(PadRows, PlaceEntriesThenFillerWithAPartialLastRow) {
  const OuterCodeShape code{2, 4, 64, 1};
  const OuterMatrixShape matrix{2, 3, 1, 64};
  const PadSeed seed = counting_seed();
  OneTimePad pad =
      expand_pad(from_hex("e91da41e8a70fc0d5a5d2aae89bfb3e1fe5c4843abbcad97a492f34a759c59d5"), 5);
  const OneTimePad filler = expand_pad(seed, 6);
  auto rows = build_pad_rows(code, matrix, pad.entries, seed);
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows.value().size(), 3u);
  for (uint64_t r = 0; r < 3; ++r) {
    ASSERT_EQ(rows.value()[r].size(), 64u);
    for (uint64_t j = 0; j < 64; ++j) {
      B128 want = B128::zero();
      if (j < 2 && r * 2 + j < 5) want = pad.entries[r * 2 + j];
      if (j == 2 || j == 3) want = filler.entries[r * 2 + (j - 2)];
      EXPECT_EQ(rows.value()[r][j], want) << r << " " << j;
    }
  }
  // Consumption does not change the rows.
  pad.next();
  pad.next();
  EXPECT_EQ(build_pad_rows(code, matrix, pad.entries, seed).value(), rows.value());
  // Seven entries do not fit three rows of two.
  pad.entries.push_back(B128(1, 2));
  pad.entries.push_back(B128(3, 4));
  EXPECT_EQ(build_pad_rows(code, matrix, pad.entries, seed).error(),
            ProverError::protocol("outer", "pad rows do not hold the pad and its filler"));
}

// The pad's entries are released through the wiping allocator, zeroed.
size_t g_wiped_zero_bytes = 0;
void count_zero_block(const void* data, size_t bytes) {
  const auto* p = static_cast<const uint8_t*>(data);
  for (size_t i = 0; i < bytes; ++i) {
    if (p[i] != 0) return;
  }
  if (bytes == 6 * sizeof(B128)) ++g_wiped_zero_bytes;
}

TEST(PadSeeds, PadEntriesAreWipedOnRelease) {
  g_wiped_zero_bytes = 0;
  set_wipe_observer_for_testing(count_zero_block);
  { const OneTimePad pad = expand_pad(counting_seed(), 6); }
  set_wipe_observer_for_testing(nullptr);
  EXPECT_EQ(g_wiped_zero_bytes, 1u);
}

struct PadFixture {
  std::vector<MaskingSite> sites{{3, 2, 2, 1, 1, 0, false}};
  uint64_t extra = 3;
  Config config{8, 16, 0, 4, true};
  Transcript transcript;
  PadFixture() { transcript.absorb_raw(std::string_view("trace")); }
};

TEST(CommitPads, AbsorbsOnlyThePadRootOfTheRebuiltRows) {
  PadFixture f;
  const Transcript before = f.transcript;
  auto off_config = f.config;
  off_config.zero_knowledge = false;
  auto off = commit_pads(f.sites, f.extra, f.transcript, off_config, counting_seed(), {});
  ASSERT_TRUE(off.ok());
  EXPECT_FALSE(off.value().has_value());
  EXPECT_TRUE(same_state(f.transcript, before));

  auto on = commit_pads(f.sites, f.extra, f.transcript, f.config, counting_seed(), {});
  ASSERT_TRUE(on.ok()) << on.error().message();
  ASSERT_TRUE(on.value().has_value());
  const PadCommitment& pc = *on.value();
  const PadCounts counts = count_pad_entries(f.sites, f.extra);
  EXPECT_EQ(pc.entry_count, counts.pad_entries);
  EXPECT_EQ(pc.aux_count, counts.wire_count);
  EXPECT_EQ(pc.pads.entries.size(), counts.pad_entries);
  EXPECT_EQ(pc.pads.pos, 0u);
  EXPECT_EQ(
      pc.code_shape,
      outer_code_shape(f.config.code_params(), counts.pad_entries, counts.wire_count, 128).value());
  EXPECT_EQ(
      pc.pads.entries,
      expand_pad(*derive_pad_seed(counting_seed(), before, "otp_pad"), counts.pad_entries).entries);
  EXPECT_EQ(*pc.filler_seed, *derive_pad_seed(counting_seed(), before, "otp_pad_filler"));

  auto rows = build_pad_rows(pc.code_shape, pc.matrix_shape, pc.pads.entries, *pc.filler_seed);
  ASSERT_TRUE(rows.ok());
  const LigeroOracle rebuilt = LigeroOracle::commit(pc.code, rows.value()).value();
  const Digest root = rebuilt.root();
  EXPECT_EQ(root, pc.oracle.root());
  // The kept codewords are the rebuilt rows' encoding, and the tree is over them.
  EXPECT_EQ(pc.oracle.rows, rebuilt.rows);
  EXPECT_EQ(pc.oracle.domain_len, pc.code.domain_len);
  MerkleTree tree_copy = MerkleTree::from_leaves(pc.oracle.tree.leaves());
  EXPECT_EQ(
      LigeroOracle::commit_with_tree(pc.code, rows.value(), std::move(tree_copy)).value().root(),
      root);
  Transcript expected = before;
  expected.absorb_bytes("pad_root", root);
  EXPECT_TRUE(same_state(f.transcript, expected));
}

TEST(CommitPads, RefusalsAndCancelsLeaveTheTranscript) {
  struct Case {
    const char* what;
    uint64_t outer_queries;
    uint64_t min_bits;
    bool no_sites;
    uint64_t cancel_at;  // 0: never
    const char* message_prefix;
  } cases[] = {
      {"no queries", 0, 0, false, 0, "outer_queries cannot be zero"},
      {"domain cap", 0xffffffffu, 0, false, 0, "outer code length"},
      {"security", 4, 200, false, 0, "Security too low"},
      {"nothing masked", 4, 0, true, 0, "outer statement masks no scalars"},
      {"cancel at entry", 4, 0, false, 1, ""},
      {"cancel after commit", 4, 0, false, 2, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PadFixture f;
    f.config.outer_queries = c.outer_queries;
    f.config.min_security_bits = c.min_bits;
    if (c.no_sites) {
      f.sites.clear();
      f.extra = 0;
    }
    const Transcript before = f.transcript;
    CancelCountdown countdown(c.cancel_at == 0 ? ~uint64_t{0} : c.cancel_at);
    auto r =
        commit_pads(f.sites, f.extra, f.transcript, f.config, counting_seed(), countdown.flag());
    ASSERT_FALSE(r.ok());
    if (c.cancel_at != 0) {
      EXPECT_EQ(r.error(), ProverError::cancelled());
    } else {
      EXPECT_EQ(r.error().message().rfind(c.message_prefix, 0), 0u) << r.error().message();
    }
    EXPECT_TRUE(same_state(f.transcript, before));
  }
}

// A pad of 1,212 entries and 30 outer queries: one entry per row of 32 (the row's other 31
// cells its filler), so the oracle has as many rows as entries. Its filler is expanded, its
// rows laid out and encoded and its leaves hashed with polls all along: set at any poll the
// commitment stops with the cancellation error (no poll after it, on one thread) and leaves the
// transcript as it was; one past the last poll commits as without a flag.
TEST(CommitPads, CancelStopsAtEveryPoll) {
  with_pool_threads(1, [] {
    PadFixture f;
    f.sites = {{3, 600, 2, 0, 0, 0, false}};
    f.config.outer_queries = 30;
    const Transcript before = f.transcript;
    Transcript plain_transcript = before;
    CancelCountdown all(UINT64_MAX);
    auto plain =
        commit_pads(f.sites, f.extra, plain_transcript, f.config, counting_seed(), all.flag());
    ASSERT_TRUE(plain.ok() && plain->has_value());
    ASSERT_EQ((*plain)->matrix_shape.row_capacity, 1u);
    ASSERT_EQ((*plain)->matrix_shape.entry_rows, 1212u);
    EXPECT_GT(all.polls(), 2 * 1212u);  // rows laid out and encoded, filler, leaves
    for (const uint64_t k : test_support::cancel_positions(all.polls() + 1)) {
      SCOPED_TRACE(k);
      Transcript t = before;
      CancelCountdown countdown(k);
      auto r = commit_pads(f.sites, f.extra, t, f.config, counting_seed(), countdown.flag());
      if (k > all.polls()) {
        ASSERT_TRUE(r.ok() && r->has_value());
        EXPECT_EQ((*r)->oracle.root(), (*plain)->oracle.root());
        EXPECT_TRUE(same_state(t, plain_transcript));
        continue;
      }
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), ProverError::cancelled());
      EXPECT_EQ(countdown.polls(), k);
      EXPECT_TRUE(same_state(t, before));
    }
  });
}

}  // namespace
}  // namespace zintra

namespace zintra {
namespace {

TEST(PadRows, RowsAndCodewordsAreZeroedOnRelease) {
  const OuterCodeShape code{2, 4, 64, 1};
  const OuterMatrixShape matrix{2, 3, 1, 64};
  const OneTimePad pad = expand_pad(counting_seed(), 5);
  const LigeroCode ligero = LigeroCode::create(4, 64).value();
  test_support::WipeWatch watch;
  std::vector<uintptr_t> rows;
  {
    OracleRows messages = build_pad_rows(code, matrix, pad.entries, counting_seed()).value();
    for (const auto& row : messages) rows.push_back(test_support::address(row.data()));
    // Encoded in place: the codewords live where the messages were.
    LigeroOracle oracle = LigeroOracle::commit(ligero, std::move(messages)).value();
    for (size_t r = 0; r < rows.size(); ++r)
      EXPECT_EQ(test_support::address(oracle.rows[r].data()), rows[r]);
    (void)std::move(oracle).into_tree();
    for (uintptr_t a : rows) EXPECT_TRUE(watch.saw_zeroed(a, 64 * sizeof(B128)));
  }
  // Plain rows handed to an oracle are zeroed once copied into wiped storage.
  std::vector<std::vector<B128>> plain(1, std::vector<B128>(64, B128(5, 6)));
  const uintptr_t plain_row = test_support::address(plain[0].data());
  (void)LigeroOracle::commit(ligero, std::move(plain));
  EXPECT_TRUE(watch.saw_zeroed(plain_row, 64 * sizeof(B128)));
}

// Both sub-seeds come out of derivation in their wiping holder: the pad seed is zeroed once
// the pad is expanded, the filler seed with the commitment, also when a cancel drops it.
TEST(CommitPads, SubSeedsAreZeroedOnRelease) {
  for (const bool cancelled : {false, true}) {
    SCOPED_TRACE(cancelled ? "cancelled after the commit" : "committed");
    PadFixture f;
    const Transcript before = f.transcript;
    const PadSeed pad_seed = *derive_pad_seed(counting_seed(), before, "otp_pad");
    const PadSeed filler_seed = *derive_pad_seed(counting_seed(), before, "otp_pad_filler");
    test_support::WipeWatch watch;
    uintptr_t held = 0;
    {
      const Wiped<PadSeed> s = derive_pad_seed(counting_seed(), before, "otp_pad");
      held = test_support::address(s->data());
    }
    EXPECT_TRUE(watch.saw_zeroed(held, sizeof(PadSeed)));
    CancelCountdown countdown(cancelled ? 2 : ~uint64_t{0});
    {
      auto r =
          commit_pads(f.sites, f.extra, f.transcript, f.config, counting_seed(), countdown.flag());
      ASSERT_EQ(r.ok(), !cancelled);
    }
    EXPECT_TRUE(watch.saw_zeroed_holding(pad_seed));
    EXPECT_TRUE(watch.saw_zeroed_holding(filler_seed));
  }
}

}  // namespace
}  // namespace zintra

namespace zintra {
namespace {

TEST(CommitPads, PadsPast32BitPositionsAbortBeforeExpansion) {
  // 2^31 rounds of two values: E = 2^32 fits the outer code's shape but not a 32-bit position.
  const std::vector<MaskingSite> sites{{uint64_t{1} << 31, 0, 2, 0, 0, 0, false}};
  ASSERT_EQ(count_pad_entries(sites, 0).pad_entries, uint64_t{1} << 32);
  const Config config{8, 16, 0, 4, true};
  Transcript t;
  EXPECT_ABORT((void)commit_pads(sites, 0, t, config, counting_seed(), CancelFlag()),
               "pad entry positions must fit in 32 bits");
}

}  // namespace
}  // namespace zintra
