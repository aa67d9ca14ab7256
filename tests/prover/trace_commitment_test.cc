// The phases between planning and the table proofs, against a verifier-side replay of the
// transcript and the reference encoder's root.
#include <gtest/gtest.h>

#include <string_view>

#include "core/cancel.h"
#include "driver/proof_writer.h"
#include "prover/pipeline.h"
#include "prover/prove_instance.h"
#include "prover/statements.h"
#include "support/ast_builder.h"
#include "support/cancel_positions.h"
#include "support/expect_abort.h"
#include "support/pool_sizes.h"
#include "support/pooled_table_reference.h"
#include "support/wipe_watch.h"
#include "testkit/bench_statement.h"
#include "testkit/statement_replay.h"

namespace zintra {
namespace {

using namespace prover_test;

constexpr std::string_view LABEL = "replayed";
const Seed WORKING_SEED{3, 1, 4, 1, 5};

// Main table of 16 rows with a public input, a boundary and a lookup bus; a chiplet of 4 rows
// with a boundary and the same lookup bus; a chiplet of 2 rows with a lookup bus of its own.
Statement rich_statement(bool zero_knowledge) {
  Statement s(3, 4);
  s.config.zero_knowledge = zero_knowledge;
  s.program.num_public_inputs = 1;
  s.instance.public_inputs = {B128(0x1234, 5)};
  s.program.boundary_constraints.push_back({1, 7, {BoundaryTarget::PublicInput{0}}});
  s.program.permutation_checks.push_back(endpoint("lk", {row_index()}, BusKind::Lookup));
  ChipletDef& a = s.add_chiplet(2, 2);
  a.boundary_constraints.push_back({0, 3, {BoundaryTarget::Constant{B128(9, 9)}}});
  a.permutation_checks.push_back(endpoint("lk", {row_index()}, BusKind::Lookup));
  s.add_chiplet(1, 1).permutation_checks.push_back(
      endpoint("alone", {row_index()}, BusKind::Lookup));
  return s;
}

Transcript started() {
  Transcript t;
  t.absorb_raw("zintra-transcript-v1");
  t.absorb_raw(LABEL);
  return t;
}

// rich_statement's random cells fail its boundaries and its lookup buses: it is proven
// unchecked.
Result<Proof> prove_unchecked(const Statement& s, CancelFlag cancel) {
  return prove_instance_with_kernels(s.program, s.instance, s.witness, started(), s.config,
                                     WORKING_SEED, cancel, KernelRegistry::with_builtins(),
                                     WitnessChecks::Off);
}

Digest reference_root(const Statement& s, const ProofPlan& plan, const TraceCommitment& trace) {
  std::vector<ref::RefTable> tables;
  for (size_t t = 0; t <= plan.chiplet_count(); ++t) {
    const ColumnTrace& columns = t < plan.chiplet_count() ? s.witness.chiplets[t] : s.witness.main;
    tables.push_back(ref::encode_pooled_table_ref(columns, s.config, trace.seeds[t],
                                                  plan.pool.layouts[t], false));
  }
  return ref::pooled_root_ref(tables, trace.codeword_len);
}

TEST(TraceCommitment, TranscriptMatchesTheReplayAfterBindingCommitmentAndBusChallenges) {
  const Statement s = rich_statement(false);
  const Result<ProofPlan> plan = plan_proof(s.program, s.instance, s.witness, s.config);
  ASSERT_TRUE(plan.ok()) << text(plan.error());
  Transcript t = started();
  bind_statement(s.program, s.instance, s.witness, plan.value(), s.config, t);
  Result<TraceCommitment> trace =
      commit_trace(s.witness, plan.value(), s.config, WORKING_SEED, t, CancelFlag());
  ASSERT_TRUE(trace.ok()) << text(trace.error());
  EXPECT_EQ(trace->seeds[2], WORKING_SEED);
  const Digest root = reference_root(s, plan.value(), trace.value());
  EXPECT_EQ(trace->root, root);
  const Result<BusChallenges> buses = draw_bus_challenges(s.program, s.instance, s.witness, t);
  ASSERT_TRUE(buses.ok()) << text(buses.error());

  const std::vector<uint64_t> heights = chiplet_rows(s.witness);
  EXPECT_EQ(heights, (std::vector<uint64_t>{4, 2}));
  test::ReplayTranscript replay =
      test::replay_statement(LABEL, s.program, s.instance, heights, s.config);
  const test::BusReplay want =
      test::replay_bus_challenges(replay, s.program, s.instance, heights, root);
  EXPECT_EQ(buses->gamma, want.bus_gamma);
  EXPECT_EQ(buses->beta, want.bus_beta);
  EXPECT_EQ(buses->lookup_points, want.r_bus);
  EXPECT_EQ(buses->lookup_points.at("lk").size(), 4u);
  EXPECT_EQ(buses->lookup_points.at("alone").size(), 1u);
  EXPECT_EQ(t.squeeze("next"), replay.squeeze("next"));
}

TEST(TraceCommitment, ZeroKnowledgeBindsThePlannedRowWidthsNotThePooledCopies) {
  const Statement s = rich_statement(true);
  const Result<ProofPlan> plan = plan_proof(s.program, s.instance, s.witness, s.config);
  ASSERT_TRUE(plan.ok()) << text(plan.error());
  // The short chiplet's pooled layout multiplies its blinds: the widths differ.
  ASSERT_NE(plan->pool.layouts[1].plan.row_bytes(), plan->plans[1].row_bytes());
  Transcript t = started();
  bind_statement(s.program, s.instance, s.witness, plan.value(), s.config, t);
  Result<TraceCommitment> trace =
      commit_trace(s.witness, plan.value(), s.config, WORKING_SEED, t, CancelFlag());
  ASSERT_TRUE(trace.ok()) << text(trace.error());
  EXPECT_EQ(trace->root, reference_root(s, plan.value(), trace.value()));
  test::ReplayTranscript replay =
      test::replay_statement(LABEL, s.program, s.instance, chiplet_rows(s.witness), s.config);
  replay.bytes("trace_root", trace->root);
  EXPECT_EQ(t.squeeze("next"), replay.squeeze("next"));
}

TEST(TraceCommitment, OpeningDrawsTheQueriesAndGathersTheReferenceRecords) {
  const Statement s = rich_statement(false);
  const ProofPlan plan = plan_proof(s.program, s.instance, s.witness, s.config).value();
  Transcript t = started();
  const TraceCommitment trace =
      commit_trace(s.witness, plan, s.config, WORKING_SEED, t, CancelFlag()).value();
  Transcript copy = t;
  const Result<TraceOpening> o = open_trace(trace, s.witness, plan, s.config, t, CancelFlag());
  ASSERT_TRUE(o.ok()) << text(o.error());
  EXPECT_EQ(o->indices, sample_query_indices(copy, s.config.num_queries, trace.codeword_len));
  EXPECT_EQ(t.squeeze("next"), copy.squeeze("next"));
  std::vector<ref::RefTable> tables;
  for (size_t i = 0; i < 3; ++i) {
    const ColumnTrace& columns = i < 2 ? s.witness.chiplets[i] : s.witness.main;
    tables.push_back(ref::encode_pooled_table_ref(columns, s.config, trace.seeds[i],
                                                  plan.pool.layouts[i], false));
  }
  ASSERT_EQ(o->opening.rows.size(), o->indices.size());
  for (size_t q = 0; q < o->indices.size(); ++q) {
    std::vector<uint8_t> want;
    for (const ref::RefTable& table : tables) {
      const std::vector<uint8_t> r = ref::position_record_ref(table, o->indices[q]);
      want.insert(want.end(), r.begin(), r.end());
    }
    EXPECT_EQ(o->opening.rows[q], want) << "index " << o->indices[q];
  }
}

// The commitment and the opening poll before each of the three tables and again inside them:
// set at any poll, they stop there with the cancellation error (on one thread, with no poll
// after it), and one past the last poll lets them finish.
TEST(TraceCommitment, TheCancelHookStopsCommitmentAndOpeningAtEveryPoll) {
  const Statement s = rich_statement(false);
  const ProofPlan plan = plan_proof(s.program, s.instance, s.witness, s.config).value();
  const std::string cancelled = text(ProverError::cancelled());
  // run(flag) cancelled at each of its polls, then one past the last.
  auto expect_stops_at_every_poll = [&](auto run, uint64_t at_least) {
    CancelCountdown all(UINT64_MAX);
    ASSERT_EQ(outcome(run(all.flag())), "ok");
    const uint64_t polls = all.polls();
    EXPECT_GE(polls, at_least);
    for (uint64_t k = 1; k <= polls + 1; ++k) {
      CancelCountdown countdown(k);
      EXPECT_EQ(outcome(run(countdown.flag())), k <= polls ? cancelled : "ok") << k;
      EXPECT_EQ(countdown.polls(), std::min(k, polls)) << k;
    }
  };
  with_pool_threads(1, [&] {
    expect_stops_at_every_poll(
        [&](CancelFlag flag) {
          Transcript t = started();
          return commit_trace(s.witness, plan, s.config, WORKING_SEED, t, flag);
        },
        4);
    Transcript t = started();
    const TraceCommitment trace =
        commit_trace(s.witness, plan, s.config, WORKING_SEED, t, CancelFlag()).value();
    expect_stops_at_every_poll(
        [&](CancelFlag flag) {
          Transcript copy = t;
          return open_trace(trace, s.witness, plan, s.config, copy, flag);
        },
        3);
  });
}

TEST(TraceCommitment, ProofBytesDoNotDependOnThePoolSize) {
  const Statement s = rich_statement(false);
  std::vector<uint8_t> first;
  test_support::for_each_pool_size([&](size_t) {
    const Result<Proof> r = prove_unchecked(s, CancelFlag());
    ASSERT_TRUE(r.ok()) << r.error().message();
    const ProofBytes bytes = write_proof(r.value());
    const std::vector<uint8_t> got(bytes.bytes().begin(), bytes.bytes().end());
    if (first.empty()) first = got;
    EXPECT_EQ(got, first);
  });
  EXPECT_FALSE(first.empty());
}

TEST(TraceCommitment, ProveInstancePollsAfterPlanningBeforeEachTableAndAfterTheRoot) {
  const Statement s = rich_statement(false);
  const std::string cancelled = text(ProverError::cancelled());
  // Polls: after planning, before each of the three tables and inside them, after
  // "trace_root", then through the later phases; a cancel at any of them stops the proof (a
  // phase running beside the stopped one may poll once more on its way out), one past the last
  // lets it complete.
  with_pool_threads(1, [&] {
    CancelCountdown never(UINT64_MAX);
    ASSERT_EQ(outcome(prove_unchecked(s, never.flag())), "ok");
    const uint64_t polls = never.polls();
    EXPECT_GT(polls, 5u);
    std::vector<uint64_t> at = test_support::cancel_positions(polls);
    at.push_back(polls + 1);
    for (const uint64_t k : at) {
      CancelCountdown countdown(k);
      const Result<Proof> r = prove_unchecked(s, countdown.flag());
      EXPECT_EQ(outcome(r), k <= polls ? cancelled : "ok") << k;
      EXPECT_GE(countdown.polls(), std::min(k, polls)) << k;
      EXPECT_LE(countdown.polls(), polls) << k;
    }
  });
  Statement zk = rich_statement(true);
  zk.config.outer_queries = 4;
  EXPECT_EQ(outcome(prove_unchecked(zk, CancelFlag())), "ok");
}

TEST(TraceCommitment, TheMainWidthIsCheckedAfterTheBusChallenges) {
  // The expander yields three columns where the program declares four: the statement plans,
  // commits and draws its challenges, then expansion refuses it.
  Statement s(3, 4);
  s.program.virtual_expander = pass_through(3);
  s.program.num_columns = 4;
  s.program.virtual_column_layout.push_back(ColumnType::B32);
  EXPECT_EQ(outcome(prove_instance(s.program, s.instance, s.witness, started(), s.config,
                                   WORKING_SEED, CancelFlag())),
            "Protocol error (air): virtual trace width mismatch");
}

// On every pool: `other` fails with `other_error`, and `s`, which fails with `error`, is
// cancelled at each of its polls tried and fails with `error` after them. Returns the poll
// count on one thread.
uint64_t expect_errors_in_place(const Statement& s, const std::string& error,
                                const Statement& other, const std::string& other_error) {
  const std::string cancelled = text(ProverError::cancelled());
  uint64_t one_thread_polls = 0;
  test_support::for_each_pool_size([&](size_t threads) {
    EXPECT_EQ(outcome(prove_instance(other.program, other.instance, other.witness, started(),
                                     other.config, WORKING_SEED, CancelFlag())),
              other_error);
    CancelCountdown never(UINT64_MAX);
    EXPECT_EQ(outcome(prove_instance(s.program, s.instance, s.witness, started(), s.config,
                                     WORKING_SEED, never.flag())),
              error);
    const uint64_t polls = never.polls();
    if (threads == 1) one_thread_polls = polls;
    std::vector<uint64_t> at = test_support::cancel_positions(polls, 24);
    at.push_back(polls + 1);
    for (const uint64_t k : at) {
      CancelCountdown countdown(k);
      EXPECT_EQ(outcome(prove_instance(s.program, s.instance, s.witness, started(), s.config,
                                       WORKING_SEED, countdown.flag())),
                k <= polls ? cancelled : error)
          << k;
      EXPECT_GE(countdown.polls(), std::min(k, polls)) << k;
    }
  });
  return one_thread_polls;
}

// The table shapes are checked before the trace is encoded: on any pool, a shape error comes
// before everything after planning, and an expansion error after every poll that precedes the
// bus challenges.
TEST(TraceCommitment, ShapeAndExpansionErrorsKeepTheirPlaceOnAnyPool) {
  const std::string width = "Protocol error (air): virtual trace width mismatch";
  Statement s(3, 4);
  s.program.virtual_expander = pass_through(3);
  s.program.num_columns = 4;
  s.program.virtual_column_layout.push_back(ColumnType::B32);
  Statement bad_shape = rich_statement(false);
  bad_shape.program.num_columns = 2;
  // after planning, before the table, after "trace_root"
  EXPECT_GE(expect_errors_in_place(s, width, bad_shape,
                                   "Protocol error (air): num_columns does not match the virtual "
                                   "column layout"),
            3u);
}

// The constraints are lowered beside the commitment: a lowering error still comes where the
// table compiles (after every poll before it), and an arena out of order is the shape's error,
// not an abort of the lowering.
TEST(TraceCommitment, LoweringErrorsKeepTheirPlaceOnAnyPool) {
  const std::string shift = "Protocol error (air): unsupported shift variant";
  Statement s = rich_statement(false);
  s.program.fixed_columns.push_back({2, {FixedShape::FirstRow{}}});
  test::AstBuilder b;
  b.root(b.mul(b.col(0), b.col(1))).root(b.col(2, true));
  s.program.constraint_ast = b.ast;
  Statement unordered = rich_statement(false);
  test::AstBuilder u;
  u.root(u.add(u.col(0), u.col(1)));
  std::swap(u.ast.nodes[0], u.ast.nodes[2]);
  unordered.program.chiplet_defs[0].constraint_ast = u.ast;
  // planning, the three tables, the root, each table proof's start
  EXPECT_GT(expect_errors_in_place(s, shift, unordered,
                                   "Protocol error (constraint_ast): child does not precede its "
                                   "node"),
            5u);
}

}  // namespace
}  // namespace zintra

namespace zintra {
namespace {

TEST(TraceCommitment, ABlindSlotPast2To64SymbolsAbortsInsteadOfWrapping) {
  // The pool benchmark's configuration with zero knowledge, on a column-free table of 2^63
  // rows: its blind slot plans S N = 2^64 symbols.
  test::BenchStatement s = test::bench_statement(63, 0);
  s.config.zero_knowledge = true;
  const WitnessSet witness = test::bench_witness(63, 0, 0);
  EXPECT_ABORT((void)prove_instance(s.program, s.instance, witness, Transcript(), s.config,
                                    WORKING_SEED, CancelFlag()),
               "codeword buffer size overflows");
}

}  // namespace
}  // namespace zintra

namespace zintra {
namespace {

TEST(TraceCommitment, TheTableSeedsAreZeroedOnRelease) {
  const Statement s = rich_statement(false);
  const ProofPlan plan = plan_proof(s.program, s.instance, s.witness, s.config).value();
  test_support::WipeWatch watch;
  uintptr_t seeds = 0;
  {
    Transcript t = started();
    const TraceCommitment trace =
        commit_trace(s.witness, plan, s.config, WORKING_SEED, t, CancelFlag()).value();
    seeds = test_support::address(&trace.seeds[0]);
  }
  EXPECT_TRUE(watch.saw_zeroed(seeds, 3 * sizeof(Seed)));
}

}  // namespace
}  // namespace zintra
