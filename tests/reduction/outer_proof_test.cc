/*
 * Runs the outer prover on generated fixtures and checks its records with a separate verifier that
 * replays the transcript. A fixture carries the pad, the statement, both oracles and a transcript
 * already holding the two roots; proving advances that transcript, so tests build a fresh fixture
 * for each proof. Verification starts its own transcript from the same two roots and reports an
 * empty string or the reason for rejection. Other tests drive single steps directly: the linear
 * batch, the responses, the vanisher and the position sampling, along with their errors and
 * cancellation.
 */
#include "reduction/outer_proof.h"

#include <gtest/gtest.h>

#include <functional>

#include "core/error.h"
#include "core/parallel.h"
#include "field/basis.h"
#include "support/novel_basis_reference.h"
#include "support/random.h"
#include "support/wipe_watch.h"
#include "testkit/outer_fixture.h"
#include "testkit/outer_verifier.h"

namespace zintra {
namespace {

using test::OuterFixture;
using test::OuterFixtureSpec;

// Two transcripts agree when a later squeeze does.
bool same_state(const Transcript& a, const Transcript& b) {
  // Squeezing changes a transcript, so the probe works on copies and the callers can go on using
  // theirs.
  Transcript x = a, y = b;
  return x.squeeze("probe") == y.squeeze("probe");
}
bool same_state(const Transcript& a, test::ReplayTranscript b) {
  Transcript x = a;
  return x.squeeze("probe") == b.squeeze("probe");
}

// The verifier's transcript where the fixture's stood before the outer proof.
test::ReplayTranscript replay_start(const OuterFixture& f, const OuterRecord& record) {
  // The order of absorption must match the fixture's, pad root first. The aux root comes from the
  // record, so the replay depends on what the prover published.
  test::ReplayTranscript t;
  t.bytes("pad_root", f.pad_oracle.root());
  t.bytes("aux_root", record.aux_root);
  return t;
}

// Advances f.transcript past the proof. A second call on the same fixture would start from another
// state and draw other challenges.
Result<OuterRecord> prove(OuterFixture& f, CancelFlag cancel = {}) {
  return prove_outer(f.pad, f.transcript, f.statement, f.pad_oracle, f.aux_oracle, cancel);
}

// Builds a new replay for each call, so one record can be checked repeatedly, as the tamper cases
// do.
std::string verify(const OuterFixture& f, const OuterRecord& record) {
  test::ReplayTranscript t = replay_start(f, record);
  return test::check_outer_proof(t, test::outer_public(f), record);
}

// Commits the fixture's wires again (after a test changed them) and restarts its transcript.
void recommit_aux(OuterFixture& f) {
  // The oracle has to be replaced before the transcript is rebuilt, because the new root is
  // absorbed below. A stale root would make the proof fail for a reason other than the changed
  // wire.
  f.aux_oracle = LigeroOracle::commit(f.pad.code, test::outer_aux_rows(f.pad, f.wires, 9)).value();
  f.transcript = Transcript();
  f.transcript.absorb_bytes("pad_root", f.pad_oracle.root());
  f.transcript.absorb_bytes("aux_root", f.aux_oracle.root());
}

void expect_same_opening(const OracleOpening& a, const OracleOpening& b) {
  EXPECT_EQ(a.indices, b.indices);
  EXPECT_EQ(a.cells, b.cells);
  EXPECT_EQ(a.siblings, b.siblings);
}

// Sizes (k, c, e, d): (8, 3, 14, 2), (16, 7, 15, 3), (16, 7, 5, 1) with no wires, (16, 4, 3, 2),
// and (32, 11, 19, 4) over 512 positions, more than one parallel job of the responses.
const OuterFixtureSpec HONEST[] = {
    {40, 6, 4, 1, 3, 1}, {40, 6, 4, 2, 3, 2},   {100, 20, 8, 5, 4, 3},
    {30, 0, 8, 3, 2, 4}, {10, 8, 11, 40, 5, 5}, {200, 40, 20, 7, 4, 6},
};
// The 512-position case, used where the work must be split between threads.
const OuterFixtureSpec TWO_JOBS = HONEST[5];

TEST(OuterProof, HonestProofsPassTheVerifierWithEveryRecordCounted) {
  for (const OuterFixtureSpec& spec : HONEST) {
    SCOPED_TRACE(testing::Message() << "E " << spec.pad_entries << " A " << spec.wires << " rows "
                                    << spec.affine_rows);
    // The row capacity c fixes the row counts in the sizes above: 40 pad entries at 3 a row take
    // 14 rows and 6 wires take 2. With no wires d is still 1.
    OuterFixture f = test::make_outer_fixture(spec);
    const uint64_t k = f.pad.code.message_len;
    auto record = prove(f);
    ASSERT_TRUE(record.ok()) << record.error();
    EXPECT_EQ(record->outer_w.size(), k);
    EXPECT_EQ(record->outer_q.size(), 2 * k);
    EXPECT_EQ(record->outer_p0.size(), 2 * k);
    EXPECT_EQ(record->aux_root, f.aux_oracle.root());
    const auto& idx = record->opening0.indices;
    // Repeated draws collapse, so there may be fewer positions than queries. Sortedness is checked
    // first since adjacent_find sees only neighbouring duplicates.
    EXPECT_LE(idx.size(), spec.outer_queries);
    EXPECT_TRUE(std::is_sorted(idx.begin(), idx.end()));
    EXPECT_EQ(std::adjacent_find(idx.begin(), idx.end()), idx.end());
    // The replay draws e + 3d + 4, ceil(log2 rows), d and q challenges: it ends where the
    // prover's transcript ended only if the counts agree.
    test::ReplayTranscript t = replay_start(f, *record);
    // Uses its own replay instead of verify(), because the state after the check is compared next.
    EXPECT_EQ(test::check_outer_proof(t, test::outer_public(f), *record), "");
    EXPECT_TRUE(same_state(f.transcript, t));
  }
}

// Covers three kinds of mismatch: a witness that breaks a product, a statement changed after
// proving, and a record changed after proving.
TEST(OuterProof, VerifierRejectsABrokenTripleAChangedConstantAndTamperedRecords) {
  const OuterFixtureSpec spec{100, 20, 8, 5, 4, 3};
  {
    OuterFixture f = test::make_outer_fixture(spec);
    // Breaks a * b = c on one wire. With the wires recommitted the roots and openings stay
    // consistent, and the prover still returns a record, so the rejection has to come from the
    // quadratic check.
    f.wires[7].c += B128::one();
    recommit_aux(f);
    auto record = prove(f);
    ASSERT_TRUE(record.ok()) << record.error();
    EXPECT_EQ(verify(f, *record), "quadratic response is nonzero on a wire column");
  }
  OuterFixture f = test::make_outer_fixture(spec);
  const OuterRecord honest = prove(f).value();
  ASSERT_EQ(verify(f, honest), "");
  // The record stays as it was; only the public statement moves, so the sum over the linear
  // response no longer matches.
  f.statement.rows()[2].constant += B128(0, 1);
  EXPECT_EQ(verify(f, honest), "linear response does not sum to the weighted constants");
  // Adding the same value again cancels it in characteristic two. This restores the statement,
  // leaving the tampering below as the sole difference.
  f.statement.rows()[2].constant += B128(0, 1);

  // A changed response moves every later challenge and the positions with them.
  const std::vector<std::pair<const char*, std::function<void(OuterRecord&)>>> tampers = {
      {"", [](OuterRecord& r) { r.outer_w[0] += B128::one(); }},
      {"", [](OuterRecord& r) { r.outer_q[5] += B128::one(); }},
      {"", [](OuterRecord& r) { r.outer_p0.back() += B128::one(); }},
      {"pad opening does not reach the pad root",
       [](OuterRecord& r) { r.opening0.cells[3] += B128::one(); }},
      {"aux opening does not reach the aux root",
       [](OuterRecord& r) { r.opening1.cells.back() += B128::one(); }},
  };
  for (const auto& [why, tamper] : tampers) {
    OuterRecord r = honest;
    tamper(r);
    const std::string got = verify(f, r);
    // Cases without a named reason only need some rejection. The opening cases leave the responses
    // alone, so the positions stay put and the Merkle check is what fails.
    if (*why) {
      EXPECT_EQ(got, why);
    } else {
      EXPECT_NE(got, "");
    }
  }
}

// Slot 0 holds the proof given a precomputed vanisher; slots 1 to 4 hold those from the four pool
// sizes. Comparing all of them with slot 0 covers both properties at once.
TEST(OuterProof, SameRecordOnEveryPoolAndWithAGivenVanisher) {
  const OuterFixtureSpec spec = TWO_JOBS;
  OuterRecord records[5];
  size_t i = 1;
  for (size_t threads : {1, 3, 4, 8}) {
    with_pool_threads(threads, [&] {
      // Built anew inside the loop, since the previous proof has advanced its transcript. Equal
      // records also require the fixture to depend on the spec alone.
      OuterFixture f = test::make_outer_fixture(spec);
      records[i++] = prove(f).value();
    });
  }
  {
    OuterFixture f = test::make_outer_fixture(spec);
    const std::vector<B128> v = outer_vanisher(f.pad.code).value();
    records[0] = prove_outer(f.pad, f.transcript, f.statement, f.pad_oracle, f.aux_oracle, v, {})
                     .value();
  }
  for (size_t j = 1; j < 5; ++j) {
    SCOPED_TRACE(j);
    EXPECT_EQ(records[0].outer_w, records[j].outer_w);
    EXPECT_EQ(records[0].outer_q, records[j].outer_q);
    EXPECT_EQ(records[0].outer_p0, records[j].outer_p0);
    expect_same_opening(records[0].opening0, records[j].opening0);
    expect_same_opening(records[0].opening1, records[j].opening1);
  }
}

// A statement of `rows` affine rows that keeps the weights it is asked for.
class RecordingRows final : public OuterStatementRows {
 public:
  explicit RecordingRows(uint64_t rows) : rows_(rows) {}
  Result<uint64_t> count_affine_rows(uint64_t) const override { return rows_; }
  Result<WeightedRows> build_outer_rows(const OuterMatrixShape&,
                                        std::span<const B128> weights) const override {
    // Copies the weights, as the span need not outlive the call.
    weights_.assign(weights.begin(), weights.end());
    return WeightedRows{};
  }
  // Mutable because the interface's build method is const; the test reads it after the call.
  mutable std::vector<B128> weights_;

 private:
  uint64_t rows_;
};

// The weight of row x is the product of the challenges at the set bits of x. Nine rows need four
// challenges, and row 8 is weighted by the fourth alone; a single row needs none and has weight
// one.
TEST(OuterProof, LinearBatchDrawsCeilLog2RowsAndWeighsBySetBits) {
  const OuterMatrixShape shape{7, 2, 1, 256};
  const struct {
    uint64_t rows, challenges;
  } cases[] = {{1, 0}, {2, 1}, {3, 2}, {4, 2}, {5, 3}, {9, 4}};
  test_support::Rng rng(11);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rows);
    RecordingRows statement(c.rows);
    const std::vector<B128> r = rng.b128s(c.challenges);
    ASSERT_TRUE(build_linear_batch(shape, statement, 0, r).ok());
    ASSERT_EQ(statement.weights_.size(), c.rows);
    for (uint64_t x = 0; x < c.rows; ++x) {
      B128 want = B128::one();
      for (uint64_t j = 0; j < c.challenges; ++j)
        if ((x >> j) & 1) want = want * to_internal(r[j]);
      EXPECT_EQ(statement.weights_[x], want) << x;
    }
    // One challenge too many is refused, not ignored.
    std::vector<B128> more = r;
    more.push_back(B128::one());
    EXPECT_EQ(
        build_linear_batch(shape, statement, 0, more).error(),
        ProverError::protocol("outer", "linear batch takes ceil(log2(affine rows)) challenges"));
  }
  // Five rows: 1, r0, r1, r0·r1, r2.
  RecordingRows five(5);
  const std::vector<B128> r = rng.b128s(3);
  ASSERT_TRUE(build_linear_batch(shape, five, 0, r).ok());
  const B128 r0 = to_internal(r[0]), r1 = to_internal(r[1]), r2 = to_internal(r[2]);
  EXPECT_EQ(five.weights_, (std::vector<B128>{B128::one(), r0, r1, r0 * r1, r2}));
}

// A response is built from a copy of a mask row: that buffer is zeroed on release, recognised
// by its first entries, the mask row's plus the challenge-weighted rows' (internal).
TEST(OuterProof, AResponseBufferIsZeroedOnRelease) {
  OuterFixture f = test::make_outer_fixture(HONEST[0]);
  const OracleStack stack = OracleStack::create({&f.pad_oracle, &f.aux_oracle}).value();
  test_support::Rng rng(5);
  const uint64_t mask_row = stack.height() - 5;
  std::vector<B128> challenges;
  // One challenge per row other than the mask row, hence height - 1 of them.
  for (uint64_t s = 1; s < stack.height(); ++s) challenges.push_back(rng.b128());
  std::array<B128, 2> head{};
  for (uint64_t s = 0, c = 0; s < stack.height(); ++s) {
    const std::span<const B128> row = stack.row(s).value();
    // c advances only on non-mask rows, so challenges after the mask row pair with a row index one
    // higher than their own.
    const B128 weight = s == mask_row ? B128::one() : to_internal(challenges[c++]);
    for (size_t j = 0; j < 2; ++j) head[j] += weight * row[j];
  }
  // The watch has to exist before the response is built, or the release of the buffer would go
  // unseen.
  const test_support::WipeWatch watch;
  ASSERT_TRUE(interleaved_response(stack, challenges, mask_row, f.pad.code).ok());
  EXPECT_TRUE(watch.saw_zeroed_block(stack.row_len() * sizeof(B128),
                                     test_support::bytes_of({head[0], head[1]})));
}

TEST(OuterProof, VanisherIsTheNovelBasisElementK) {
  const LigeroCode code = LigeroCode::create(8, 64).value();
  std::vector<B128> coeffs(64);
  // With only coefficient 8 set, the reference evaluates that single basis element at the code's
  // 64 positions; 8 is the message length k.
  coeffs[8] = B128::one();
  EXPECT_EQ(outer_vanisher(code).value(), ref::novel_basis_evaluations(coeffs, code.shift));
}

TEST(OuterProof, PositionsAreTheSortedDistinctDraws) {
  Transcript t;
  t.absorb_raw(std::string_view("positions"));
  // Copied before sampling so that the replay starts at the same state.
  Transcript replay = t;
  const std::vector<uint64_t> got = sample_outer_indices(t, 16, 40);
  std::vector<uint64_t> want;
  for (int i = 0; i < 40; ++i) {
    const auto bytes = replay.squeeze("outer_idx");
    uint64_t v = 0;
    // Reads the first eight bytes as a little-endian integer: bytes 0x23, 0x01 and then zeros give
    // 0x123, which is position 3 modulo 16.
    for (int b = 7; b >= 0; --b) v = (v << 8) | bytes[b];
    want.push_back(v % 16);
  }
  std::sort(want.begin(), want.end());
  want.erase(std::unique(want.begin(), want.end()), want.end());
  EXPECT_EQ(got, want);
  // Forty draws from 16 positions must repeat, so this holds whatever the transcript yields.
  EXPECT_LT(got.size(), 40u);
  // The sampler squeezes exactly 40 times and does not draw again to replace duplicates; a
  // verifier must do the same to stay in step.
  EXPECT_TRUE(same_state(t, replay));
}

// A statement that answers with rows the stack does not have.
class StrayRows final : public OuterStatementRows {
 public:
  Result<uint64_t> count_affine_rows(uint64_t) const override { return 1; }
  Result<WeightedRows> build_outer_rows(const OuterMatrixShape& shape,
                                        std::span<const B128>) const override {
    // This is the stack height, one past the last row index. With 14 pad rows and 2 rows per
    // component it is 14 + 6 + 5 = 25, while the rows are 0 to 24.
    const uint64_t height = shape.entry_rows + 3 * shape.aux_rows + 5;
    return WeightedRows{{std::vector<B128>(shape.row_capacity, B128::one())}, {height}};
  }
};

// Each case changes one thing in its own fixture or passes one bad argument, and expects the exact
// error, including which module reports it.
TEST(OuterProof, HandBuiltFaultsReportTheirErrors) {
  const OuterFixtureSpec spec{40, 6, 4, 2, 3, 1};
  const auto outer = [](const char* m) { return ProverError::protocol("outer", m); };
  const auto ligero = [](const char* m) { return ProverError::protocol("ligero", m); };
  const struct Case {
    const char* name;
    std::function<Status(OuterFixture&)> run;
    ProverError want;
  } cases[] = {
      {"zero row capacity",
       [](OuterFixture& f) -> Status {
         OuterMatrixShape shape = f.pad.matrix_shape;
         shape.row_capacity = 0;
         return build_linear_batch(shape, f.statement, f.pad.aux_count, {}).error();
       },
       outer("message length must be positive")},
      {"too few linear challenges",
       [](OuterFixture& f) -> Status {
         const std::vector<B128> one{B128::one()};
         // Five rows need three challenges and get one.
         test::SyntheticOuterRows five(std::vector<test::OuterAffineRow>(5), f.pad.aux_count);
         return build_linear_batch(f.pad.matrix_shape, five, f.pad.aux_count, one).error();
       },
       outer("linear batch takes ceil(log2(affine rows)) challenges")},
      {"pad row off the code",
       [](OuterFixture& f) -> Status {
         // Changed after the commitment, the row is no longer a codeword. The response combines
         // the rows, so it leaves the code as well and the degree check stops the proof.
         f.pad_oracle.rows[1][5] += B128::one();
         return prove(f).error();
       },
       outer("response exceeds its degree bound")},
      {"oracles of two lengths",
       [](OuterFixture& f) -> Status {
         f.aux_oracle.domain_len *= 2;
         return prove(f).error();
       },
       ligero("stacked oracles must share the row code")},
      {"statement of another wire count",
       [](OuterFixture& f) -> Status {
         // The statement was built for the old wire count, so the two now differ by one.
         f.pad.aux_count += 1;
         return prove(f).error();
       },
       outer("table wire counts do not sum to the statement")},
      {"weight row past the stack",
       [](OuterFixture& f) -> Status {
         return prove_outer(f.pad, f.transcript, StrayRows(), f.pad_oracle, f.aux_oracle, {})
             .error();
       },
       ligero("linear response needs one weight row per used row")},
      {"weight rows without codewords",
       [](OuterFixture& f) -> Status {
         const OracleStack stack = OracleStack::create({&f.pad_oracle, &f.aux_oracle}).value();
         const std::vector<B128> v = outer_vanisher(f.pad.code).value();
         // One row id with no weight row to go with it: the two lists must have equal length.
         const WeightedRows rows{{}, {0}};
         return linear_response(stack, rows, v, stack.height() - 5, f.pad.code).error();
       },
       ligero("linear response needs one weight row per used row")},
      {"a Hadamard challenge short",
       [](OuterFixture& f) -> Status {
         const OracleStack stack = OracleStack::create({&f.pad_oracle, &f.aux_oracle}).value();
         const std::vector<B128> v = outer_vanisher(f.pad.code).value();
         // More than one triple meets a single challenge here.
         const auto triples = stack_index_triples(f.pad.matrix_shape.entry_rows, 2);
         const std::vector<B128> one{B128::one()};
         return quadratic_response(stack, triples, one, v, stack.height() - 5, f.pad.code).error();
       },
       ligero("quadratic response needs one challenge per Hadamard row")},
      {"a Hadamard row past the stack",
       [](OuterFixture& f) -> Status {
         const OracleStack stack = OracleStack::create({&f.pad_oracle, &f.aux_oracle}).value();
         const std::vector<B128> v = outer_vanisher(f.pad.code).value();
         // Rows 0 and 1 exist; only the third index is out of range, so all three members of a
         // triple need checking.
         const std::array<uint64_t, 3> triple{0, 1, stack.height()};
         const std::vector<B128> one{B128::one()};
         return quadratic_response(stack, {&triple, 1}, one, v, stack.height() - 5, f.pad.code)
             .error();
       },
       ligero("Hadamard row index out of range")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OuterFixture f = test::make_outer_fixture(spec);
    const Status s = c.run(f);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error(), c.want);
  }
}

// The number of challenges follows the matrix shape, not the stack. For 14 pad rows and 2 rows per
// component, 14 + 6 + 4 = 24 are drawn, but the shortened stack has 24 rows and needs 23. The
// mismatch is found only after the draws, so the transcript has already moved.
TEST(OuterProof, AnAuxOracleARowShortFailsAfterTheDraws) {
  OuterFixture f = test::make_outer_fixture({40, 6, 4, 2, 3, 1});
  // Has to be taken before proving, which advances the original.
  Transcript replay = f.transcript;
  f.aux_oracle.rows.pop_back();
  EXPECT_EQ(prove(f).error(),
            ProverError::protocol("ligero",
                                  "interleaved response needs one coefficient per non-mask row"));
  const uint64_t drawn = f.pad.matrix_shape.entry_rows + 3 * f.pad.matrix_shape.aux_rows + 4;
  for (uint64_t i = 0; i < drawn; ++i) replay.squeeze("outer_r");
  EXPECT_TRUE(same_state(f.transcript, replay));
}

// The flag is polled between the three tests, before the positions are drawn, and while the
// interleaved and linear responses and the openings are formed: set at any poll, the proof
// stops with the cancellation error (no poll after that one, on one thread); one past the last
// poll gives the uncancelled record.
TEST(OuterProof, CancelAtEachPoll) {
  with_pool_threads(1, [] {
    const test::OuterFixtureSpec spec{40, 6, 4, 2, 3, 1};
    OuterFixture plain = test::make_outer_fixture(spec);
    // A countdown this long does not fire; it serves to count the polls of a complete proof.
    CancelCountdown all(UINT64_MAX);
    const Result<OuterRecord> expected = prove(plain, all.flag());
    ASSERT_TRUE(expected.ok());
    // Two between the tests, one before the draws, and at least one in each polled step.
    EXPECT_GT(all.polls(), 6u);
    // Poll k is the one that cancels. The extra last value lies beyond the final poll, so that run
    // completes.
    for (uint64_t k = 1; k <= all.polls() + 1; ++k) {
      SCOPED_TRACE(k);
      OuterFixture f = test::make_outer_fixture(spec);
      CancelCountdown countdown(k);
      auto record = prove(f, countdown.flag());
      if (k > all.polls()) {
        ASSERT_TRUE(record.ok());
        EXPECT_EQ(verify(f, *record), "");
        EXPECT_EQ(record->outer_w, expected->outer_w);
        continue;
      }
      ASSERT_FALSE(record.ok());
      EXPECT_TRUE(is_cancellation(record.error()));
      // Equality shows that the prover stopped at the poll that reported cancellation. It relies
      // on the single thread, as other workers could still poll after that.
      EXPECT_EQ(countdown.polls(), k);
    }
  });
}

}  // namespace
}  // namespace zintra
