/*
 * Checks that the auxiliary rows of a Hadamard commitment hold the wires and the filler where a
 * separate cell-by-cell formula puts them. The tests build a small pad by hand and run
 * commit_hadamard_aux on it. The first two keep a copy of the transcript from before the commit:
 * it re-derives the filler the commit draws, and it shows what the commit absorbed. A refused or
 * cancelled commit must leave the transcript as it was, and the last test watches the memory of
 * the rows and the filler being zeroed.
 */
#include "reduction/hadamard_aux.h"

#include <gtest/gtest.h>

#include "core/error.h"
#include "support/random.h"
#include "support/wipe_watch.h"

namespace zintra {
namespace {

using test_support::Rng;

PadSeed counting_seed() {
  PadSeed s;
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<uint8_t>(3 * i + 1);
  return s;
}

// Squeezes copies, because a squeeze changes its transcript and the callers go on using theirs.
bool same_state(const Transcript& a, const Transcript& b) {
  Transcript x = a, y = b;
  return x.squeeze("probe") == y.squeeze("probe");
}

// k = 8, 3 outer queries: rows of c = 4 wires; d aux rows; D = 128. A pad of one row.
PadCommitment hand_built_pad(uint64_t d, uint64_t wire_count) {
  PadCommitment p;
  p.code_shape = {4, 8, 128, 3};
  p.matrix_shape = {4, 1, d, 128};
  p.entry_count = 4;
  p.aux_count = wire_count;
  p.code = LigeroCode::create(8, 128).value();
  return p;
}

std::vector<HadamardWire> random_wires(Rng& rng, size_t n) {
  std::vector<HadamardWire> w(n);
  for (HadamardWire& x : w) {
    x.a = rng.b128();
    x.b = rng.b128();
    x.c = x.a * x.b;
  }
  return w;
}

// The message cell (r, j), read off the row table: f is the filler stream; h = (k - c)(3d + 5)
// values fill columns c .. k - 1 row after row, then k - 1 go to row 3d + 1 (its last column
// their XOR), then c each to rows 3d, 3d + 2, 3d + 4.
B128 expected_cell(uint64_t r, uint64_t j, uint64_t c, uint64_t k, uint64_t d,
                   const std::vector<HadamardWire>& wires, const WipedVector<B128>& f) {
  const uint64_t h = (k - c) * (3 * d + 5);
  if (j >= k) return B128::zero();
  // Tested before the filler columns, because this row takes its whole message from f[h ..]. Its
  // share of the first stretch, entries 16 to 19 for d = 1, goes unread.
  if (r == 3 * d + 1) {
    if (j + 1 < k) return f[h + j];
    B128 x = B128::zero();
    for (uint64_t i = 0; i + 1 < k; ++i) x += f[h + i];
    return x;
  }
  if (j >= c) return f[r * (k - c) + (j - c)];
  if (r < 3 * d) {
    // With d = 2 and c = 4, row 3 column 1 gives 1 * 4 + 1 = 5, and since 2 <= 3 < 4 the cell is b
    // of wire 5.
    const uint64_t wire = (r % d) * c + j;
    // Three wires in a row of four leave column 3 zero.
    if (wire >= wires.size()) return B128::zero();
    const HadamardWire& w = wires[wire];
    return r < d ? w.a : r < 2 * d ? w.b : w.c;
  }
  if (r == 3 * d + 3) return B128::zero();
  const uint64_t slot = r == 3 * d ? 0 : r == 3 * d + 2 ? 1 : 2;
  // For d = 1, h is 32, so the three slots start at 39, 43 and 47 and the stream ends at 51
  // entries.
  return f[h + k - 1 + slot * c + j];
}

TEST(HadamardAux, RowsFollowTheTableAndCommitUnderAuxRoot) {
  struct Case {
    // No wires, a partly filled row, and exactly d * c = 8 wires.
    uint64_t d, wires;
  } cases[] = {{1, 0}, {1, 3}, {2, 8}};
  Rng rng(71);
  for (const Case& cs : cases) {
    SCOPED_TRACE(testing::Message() << "d " << cs.d << " wires " << cs.wires);
    const PadCommitment pad = hand_built_pad(cs.d, cs.wires);
    const std::vector<HadamardWire> wires = random_wires(rng, cs.wires);
    Transcript t;
    t.absorb_raw(std::string_view("before aux"));
    const Transcript before = t;
    // Derived from the state before the commit, since absorbing the root first would give another
    // seed.
    const OneTimePad filler =
        expand_pad(*derive_pad_seed(counting_seed(), before, "otp_aux_filler"),
                   4 * (3 * cs.d + 5) + 3 * 4 + 7);

    Result<OracleRows> built =
        build_aux_rows(pad.code_shape, pad.matrix_shape, wires, filler.entries);
    ASSERT_TRUE(built.ok()) << built.error().message();
    const OracleRows* rows = &built.value();
    ASSERT_EQ(rows->size(), 3 * cs.d + 5);
    for (uint64_t r = 0; r < rows->size(); ++r) {
      ASSERT_EQ((*rows)[r].size(), 128u);
      for (uint64_t j = 0; j < 128; ++j)
        EXPECT_EQ((*rows)[r][j], expected_cell(r, j, 4, 8, cs.d, wires, filler.entries))
            << r << " " << j;
    }
    B128 zero_sum = B128::zero();
    for (uint64_t j = 0; j < 8; ++j) zero_sum += (*rows)[3 * cs.d + 1][j];
    EXPECT_TRUE(zero_sum.is_zero());

    Result<LigeroOracle> oracle = commit_hadamard_aux(pad, t, counting_seed(), wires, CancelFlag());
    ASSERT_TRUE(oracle.ok()) << oracle.error().message();
    const LigeroOracle fresh = LigeroOracle::commit(pad.code, *rows).value();
    EXPECT_EQ(oracle->rows, fresh.rows);
    EXPECT_EQ(oracle->root(), fresh.root());
    Transcript expected = before;
    // The root is all the commit may add to the transcript; an extra absorb would change the
    // probe.
    expected.absorb_bytes("aux_root", fresh.root());
    EXPECT_TRUE(same_state(t, expected));

    if (cs.wires > 0) {
      // One changed wire moves the root; the filler (the rows' other cells) stays.
      std::vector<HadamardWire> changed = wires;
      // c keeps its old value, so the commit has to succeed without the product relation holding.
      changed.back().b += B128::one();
      Transcript t2 = before;
      const LigeroOracle other =
          commit_hadamard_aux(pad, t2, counting_seed(), changed, CancelFlag()).value();
      EXPECT_NE(other.root(), fresh.root());
      const OracleRows again =
          build_aux_rows(pad.code_shape, pad.matrix_shape, changed, filler.entries).value();
      for (uint64_t r = 3 * cs.d; r < again.size(); ++r) EXPECT_EQ(again[r], (*rows)[r]);
    }
  }
}

TEST(HadamardAux, RefusalsAndCancelsLeaveTheTranscript) {
  Rng rng(72);
  struct Case {
    const char* what;
    // A pad with d = 2 has room for 2 * 4 = 8 wires, so the second case passes the count check
    // with 9 and 9 and is refused for space.
    uint64_t d, aux_count, wires, cancel_at;  // cancel_at 0: never
    const char* message;
  } cases[] = {
      {"count differs", 2, 8, 7, 0, "Hadamard wire count does not match the statement"},
      {"one past d c", 2, 9, 9, 0, "aux rows do not hold the wires and their filler"},
      {"cancel at entry", 2, 8, 8, 1, nullptr},
      {"cancel before the absorb", 2, 8, 8, 2, nullptr},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.what);
    const PadCommitment pad = hand_built_pad(cs.d, cs.aux_count);
    Transcript t;
    t.absorb_raw(std::string_view("before aux"));
    const Transcript before = t;
    // Zero turns into the largest count, far more than the commit could use up.
    CancelCountdown countdown(cs.cancel_at == 0 ? ~uint64_t{0} : cs.cancel_at);
    const auto r =
        commit_hadamard_aux(pad, t, counting_seed(), random_wires(rng, cs.wires), countdown.flag());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(),
              cs.message ? ProverError::protocol("outer", cs.message) : ProverError::cancelled());
    EXPECT_TRUE(same_state(t, before));
  }
}

TEST(HadamardAux, RowsAndFillerAreZeroedOnRelease) {
  Rng rng(73);
  const PadCommitment pad = hand_built_pad(2, 8);
  const std::vector<HadamardWire> wires = random_wires(rng, 8);
  test_support::WipeWatch watch;
  std::vector<uintptr_t> rows;
  {
    Transcript t;
    const LigeroOracle oracle =
        commit_hadamard_aux(pad, t, counting_seed(), wires, CancelFlag()).value();
    // Addresses are kept as integers because the rows are released at the end of this block,
    // before the watch is asked about them.
    for (const auto& row : oracle.rows) rows.push_back(test_support::address(row.data()));
  }
  ASSERT_EQ(rows.size(), 11u);
  for (uintptr_t a : rows) EXPECT_TRUE(watch.saw_zeroed(a, 128 * sizeof(B128)));
  // The filler stream, (k - c)(3d + 5) + 3c + k - 1 entries, was zeroed as one block.
  const size_t filler_bytes = (4 * 11 + 12 + 7) * sizeof(B128);
  bool filler = false;
  // The test has no address for the filler, so it looks for the size: 63 entries, which a row of
  // 128 cannot be mistaken for.
  for (const auto& b : watch.blocks()) filler = filler || (b.zero && b.bytes == filler_bytes);
  EXPECT_TRUE(filler);
}

}  // namespace
}  // namespace zintra
