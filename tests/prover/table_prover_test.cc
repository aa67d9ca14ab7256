/*
 * Proves single main tables with prove_main_table and checks the proofs against values recomputed
 * in the test. The Table fixture builds a three-column witness, plans it and keeps the context the
 * prover reads; replan must run again when bus endpoints or columns change. An unmasked proof is
 * replayed by verify from an empty transcript, while claimed_by_definition derives the claimed
 * values from the raw columns, so a masked proof can be compared entry by entry with its pad.
 * Other tests watch released memory for zeroing, compare pool sizes and pin which error comes
 * first.
 */
#include "prover/table_prover.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "core/parallel.h"
#include "crypto/mask_prg.h"
#include "field/basis.h"
#include "field/subfield.h"
#include "logup/h_tables.h"
#include "multilinear/source_kernels.h"
#include "prover/pipeline.h"
#include "prover/statements.h"
#include "prover/table_context.h"
#include "prover/table_replay.h"
#include "statement/masking_sites.h"
#include "support/ast_builder.h"
#include "support/ast_eval.h"
#include "support/field_reference.h"
#include "support/pool_sizes.h"
#include "support/sumcheck_reference.h"
#include "support/wipe_watch.h"
#include "testkit/logup_replay.h"
#include "testkit/statement_replay.h"

namespace zintra {
namespace {

using namespace prover_test;
using test::ReplayTranscript;

// The working seed of every Table. replan derives the seed list from it and Table::blind draws
// from it directly, so both must use the same value for the recomputed blinds to match the
// prover's.
const Seed SEED{7};

uint32_t random_b32(test_support::Rng& rng) { return static_cast<uint32_t>(rng.next()); }
// Boundary constants and public inputs are given in canonical form, while Table::columns keeps the
// lifted values as they are, in the form the claimed values are compared in.
B128 canonical_b32(uint32_t v) { return to_canonical(lift_b32(v)); }

ConstraintAst table_ast() {
  test::AstBuilder b;
  // Addition is XOR in this field, so a root x y + w is zero exactly on the rows where w = x y,
  // and x_next + y exactly where y equals the next row's x.
  b.root(b.add(b.mul(b.col(0), b.col(1)), b.col(2)));
  b.root(b.add(b.col(0, true), b.col(1)));
  return std::move(b.ast);
}

// Fifteen columns in one product: with the eq factor, a term of degree 16.
ConstraintAst product_of_15() {
  test::AstBuilder b;
  uint32_t product = b.col(0);
  for (uint64_t c = 1; c < 15; ++c) product = b.mul(product, b.col(c));
  b.root(product);
  return std::move(b.ast);
}

// Columns x, y, w (B32) over 2^n rows with y(i) = x(i + 1) and w = x y, roots x y + w and
// x_next + y, a boundary pinning x at row min(1, N - 1) to its value and one pinning w at the
// last row to public input 0. `break_row` spoils w on that row.
struct Table {
  Program program;
  Instance instance;
  WitnessSet witness;
  Config config{1, 16, 0, 0, false};  // one query: zero knowledge needs support above it
  std::vector<std::vector<B128>> columns;  // internal, per column
  ProofPlan plan;
  SeedList seeds;
  ExpandedTables expanded;
  // Points into program, instance, plan and seeds above, so it has to be rebuilt whenever the plan
  // is, which replan does.
  TableContext ctx;
  // Set by hand instead of drawn from a transcript: the h columns built in replan, the prover and
  // the replay in verify must all read the same gamma and beta.
  BusChallenges buses{B128(0x1234, 5), B128(0x77, 0x99), {}};
  std::optional<LogUpCommitment> logup;

  Table(uint64_t n, bool zero_knowledge, std::optional<uint64_t> break_row = {})
      : witness{ColumnTrace::create(n).value(), {}} {
    config.zero_knowledge = zero_knowledge;
    const uint64_t rows = uint64_t{1} << n;
    test_support::Rng rng(n + 11);
    std::vector<uint32_t> x(rows), y(rows), w(rows);
    for (auto& v : x) v = random_b32(rng);
    // The next row of the last row is row 0: with 8 rows y(7) = x(0), and with one row y(0) =
    // x(0). The root x_next + y therefore holds on every row without an exception for the last.
    for (uint64_t i = 0; i < rows; ++i) y[i] = x[(i + 1) % rows];
    for (uint64_t i = 0; i < rows; ++i) w[i] = ref::mul_b32_ref(x[i], y[i]);
    // Flipping the lowest bit makes x y + w nonzero on this row alone. It happens before the
    // public input is read from w, so the boundary on the last row still holds even when that row
    // is the broken one.
    if (break_row) w[*break_row] ^= 1;
    program.num_columns = 3;
    program.column_layout.assign(3, ColumnType::B32);
    program.virtual_column_layout = program.column_layout;
    program.num_public_inputs = 1;
    program.constraint_ast = table_ast();
    // Row 1 for two rows or more; a one-row table (n = 0) has only row 0 to pin.
    const uint64_t pinned = rows > 1 ? 1 : 0;
    program.boundary_constraints.push_back(
        {0, pinned, {BoundaryTarget::Constant{canonical_b32(x[pinned])}}});
    program.boundary_constraints.push_back({2, rows - 1, {BoundaryTarget::PublicInput{0}}});
    instance.num_rows = rows;
    instance.public_inputs.push_back(canonical_b32(w[rows - 1]));
    for (const auto* col : {&x, &y, &w}) {
      std::vector<uint8_t> bytes(4 * rows);
      std::memcpy(bytes.data(), col->data(), bytes.size());
      EXPECT_TRUE(witness.main.push_column(ColumnData::copy_of(ColumnType::B32, bytes)).ok());
      std::vector<B128> lifted;
      for (uint32_t v : *col) lifted.push_back(lift_b32(v));
      columns.push_back(std::move(lifted));
    }
    replan();
  }

  // Plans again after the statement changed; with bus endpoints, builds their h columns.
  void replan() {
    // The order matters: the context refers to the new plan and seeds, and the h columns need the
    // expanded sources and the plan's rank clocks. There are no chiplets, hence a seed count of 0.
    // Without endpoints the function returns with logup empty, which prep passes on as "no prep".
    plan = plan_proof(program, instance, witness, config).value();
    seeds = derive_chiplet_seeds(SEED, 0);
    expanded = expand_traces(program, witness).value();
    ctx = main_table_context(program, instance, plan, seeds);
    logup.reset();
    if (program.permutation_checks.empty()) return;
    // Whatever the commitment does to this transcript is dropped, so that prove and verify can
    // both start from an empty one.
    Transcript scratch;
    const std::vector<LogUpTable> tables =
        logup_tables(expanded.constraint_sources, {}, program.permutation_checks,
                     plan.emit_rank_plans);
    logup = commit_logup_h_tables(tables, plan.pool, seeds, buses, scratch, config, {}).value();
  }

  std::optional<LogUpPrep> prep() const {
    if (!logup) return std::nullopt;
    // Preps are per table and the main table is the only one here, so the last prep is its own.
    return logup->preps.back();
  }

  uint64_t n() const { return witness.main.num_vars(); }
  const RingSwitchPlan& ring_plan() const { return ctx.layout->plan; }
  std::vector<B128> blind(uint64_t j) const {
    // Draws blind j again from the seed, with the tweaks for blinds starting at the layout's slot
    // count. Tests use it to know a blind's content without asking the prover.
    return draw_blinds(MaskPrg(SEED), instance.num_rows, ctx.layout->slot_count() + j);
  }

  // Proves with the table's own prep, or with `other` when given.
  Result<ProvedTable> prove(Transcript& t, OneTimePad* pad = nullptr, CancelFlag cancel = {},
                            std::optional<std::optional<LogUpPrep>> other = {}) const {
    // The two optional levels mean different things: an empty outer one takes the table's own
    // prep, while an outer one holding an empty inner one proves with no prep at all.
    // RefusesBadInputInOrder needs the second to leave out the prep of a table that is on a bus.
    return prove_main_table(ctx, t, config.zero_knowledge, expanded.constraint_sources[0],
                            expanded.sources[0], other ? std::move(*other) : prep(), buses,
                            KernelRegistry{}, cancel, pad);
  }
};

// A verifier's check of an unmasked table proof of `table` against a transcript that started
// empty, and of the challenges the proof kept. Returns "ok" or the first failed check.
std::string verify(const Table& table, const TableProof& p, Transcript& prover_side) {
  TableView v;
  v.ast = &table.program.constraint_ast;
  v.boundaries = table.program.boundary_constraints;
  v.endpoints = table.program.permutation_checks;
  v.plans = table.ctx.emit_rank_plans;
  v.public_inputs = table.instance.public_inputs;
  v.num_vars = table.n();
  v.degree = table.ctx.site->degree;
  v.width = table.ring_plan().total_width();
  v.virtual_width = table.program.virtual_column_layout.size();
  v.blinds = table.config.zero_knowledge ? table.ring_plan().blind_unit_count() : 0;
  v.gamma = table.buses.gamma;
  v.beta = table.buses.beta;
  // The endpoints in these tests are permutation endpoints, so the lookup points stay empty. The
  // view keeps only a pointer, so this object has to live until the replay is done.
  const RBusPoints no_lookups;
  v.r_bus = &no_lookups;
  ReplayTranscript t;
  TableChallenges c;
  const std::string got =
      replay_table(t, v, {p.logup_claims, p.h_evals, &p.sumcheck, p.claimed_values}, c);
  if (got != "ok") return got;
  // The replay draws its own challenges; they have to equal those the prover stored in the proof,
  // since later steps work at these points.
  if (c.alpha != p.alpha || c.z != p.zerocheck_point || c.r != p.eval_point) return "challenges";
  // Squeezing once more from both sides compares all that was absorbed before: a value the prover
  // absorbed in another order or under another label shows up here even when each check passed.
  if (t.squeeze("end") != prover_side.squeeze("end")) return "transcript state";
  return "ok";
}

// The unmasked claimed values by definition: each column's and blind's multilinear extension
// at the point, then at the next row.
std::vector<B128> claimed_by_definition(const Table& table, std::span<const B128> r) {
  // The order is that of the claimed values: the three columns, the blinds, then one h column per
  // endpoint. With m columns in all, entry k is column k at the point and entry m + k the same
  // column at the next row.
  std::vector<std::vector<B128>> cols = table.columns;
  for (uint64_t j = 0; j < table.ring_plan().blind_unit_count(); ++j)
    cols.push_back(table.blind(j));
  if (const std::optional<LogUpPrep> prep = table.prep())
    for (const auto& [lo, hi] : prep->column_ranges)
      cols.emplace_back(prep->h_values.begin() + lo, prep->h_values.begin() + hi);
  std::vector<B128> out;
  for (const auto& c : cols) out.push_back(sumcheck_ref::multilinear_eval(c, r));
  for (const auto& c : cols) {
    std::vector<B128> next(c.size());
    // Shifts the column up by one row, cyclically, as the constraints read it. In a one-row table
    // the shifted column is the column itself, so both halves of the result agree.
    for (size_t x = 0; x < c.size(); ++x) next[x] = c[(x + 1) % c.size()];
    out.push_back(sumcheck_ref::multilinear_eval(next, r));
  }
  return out;
}

TEST(TableProver, ProofsWithoutPadVerifyAndPublishTheColumnValues) {
  struct Case {
    uint64_t n;
    bool zero_knowledge;
  };
  // With n = 0 the sumcheck has no rounds and the evaluation point is empty, so the claimed values
  // are the single cells themselves.
  for (const Case c : {Case{3, false}, Case{3, true}, Case{0, false}, Case{0, true}}) {
    SCOPED_TRACE(testing::Message() << "n " << c.n << " zk " << c.zero_knowledge);
    const Table table(c.n, c.zero_knowledge);
    Transcript t;
    Result<ProvedTable> r = table.prove(t);
    ASSERT_TRUE(r.ok()) << r.error().message();
    const TableProof& p = r.value().proof;
    EXPECT_EQ(verify(table, p, t), "ok");
    EXPECT_EQ(p.claimed_values, claimed_by_definition(table, p.eval_point));
    EXPECT_EQ(p.zerocheck_point.size(), c.n);
    EXPECT_TRUE(p.h_evals.empty() && p.logup_claims.empty() && p.product_triples.empty());
    EXPECT_FALSE(r.value().prep.has_value());
    // With no pad nothing is masked and no position is recorded: the struct must equal a default
    // one byte for byte.
    const PadPositions none;
    EXPECT_EQ(std::memcmp(&p.pad_positions, &none, sizeof none), 0);
  }
}

// Every whole blind column is zeroed when the prover releases it: one released block held the
// blind's draw, recognised by its bytes, and was all zero after. A draw for another tweak was
// never released, so the match is not a coincidence of sizes.
TEST(TableProver, ReleasesEveryWholeBlindZeroed) {
  // The one-row table is shorter than the pool and carries 2^s blinds.
  for (const uint64_t n : {3, 0}) {
    SCOPED_TRACE(testing::Message() << "n " << n);
    const Table table(n, true);
    const uint64_t count = table.ring_plan().blind_unit_count();
    // With no blinds the loop below would pass without checking anything.
    ASSERT_GT(count, 0u);
    const test_support::WipeWatch watch;
    {
      // The proof and the transcript are gone at the end of this scope, so everything the prover
      // held has been released before the watch is asked.
      Transcript t;
      ASSERT_TRUE(table.prove(t).ok());
    }
    auto as_bytes = [](const std::vector<B128>& v) {
      return std::span(reinterpret_cast<const uint8_t*>(v.data()), v.size() * sizeof(B128));
    };
    for (uint64_t j = 0; j < count; ++j)
      EXPECT_TRUE(watch.saw_zeroed_holding(as_bytes(table.blind(j)))) << "blind " << j;
    EXPECT_FALSE(watch.saw_zeroed_holding(as_bytes(table.blind(count + 5))));
  }
}

TEST(TableProver, ABrokenRowOrBoundaryStillProvesAndIsRejected) {
  // Row 5 is neither the pinned row 1 nor the last row 7, so only the root x y + w fails. Proving
  // does not check the witness, so the false statement has to be caught in the replay.
  Table broken_row(3, false, 5);
  Transcript t1;
  Result<ProvedTable> r1 = broken_row.prove(t1);
  ASSERT_TRUE(r1.ok());
  EXPECT_NE(verify(broken_row, r1.value().proof, t1), "ok");

  Table broken_boundary(3, false);
  // Changes the public input in place after planning. The prover and verify both read the new
  // value, which no longer equals w on row 7.
  broken_boundary.instance.public_inputs[0] += B128(1, 0);
  Transcript t2;
  Result<ProvedTable> r2 = broken_boundary.prove(t2);
  ASSERT_TRUE(r2.ok());
  EXPECT_NE(verify(broken_boundary, r2.value().proof, t2), "ok");
}

// The entries stay readable after use, only pos moves on, so a test can look up which entry masked
// which value.
OneTimePad random_pad(uint64_t count) {
  test_support::Rng rng(99);
  OneTimePad pad;
  const std::vector<B128> values = rng.b128s(count);
  pad.entries.assign(values.begin(), values.end());
  return pad;
}

TEST(TableProver, APadMasksEveryPublishedValueAndIsUsedUpExactly) {
  for (const uint64_t n : {3u, 0u}) {
    SCOPED_TRACE(n);
    const Table table(n, true);
    // The one-row table is shorter than the pool: it carries 2^s whole blinds.
    EXPECT_EQ(table.ring_plan().blind_unit_count(),
              uint64_t{1} << table.ctx.layout->stacking_shift());
    // Makes sure the one-row case really carries several blinds: a shift of 1 already gives 2^1 =
    // 2.
    if (n == 0) {
      EXPECT_GT(table.ctx.layout->stacking_shift(), 0u);
    }
    const uint64_t entries = count_pad_entries({table.ctx.site, 1}, 0).pad_entries;
    OneTimePad pad = random_pad(entries);
    Transcript t;
    Result<ProvedTable> r = table.prove(t, &pad);
    ASSERT_TRUE(r.ok()) << r.error().message();
    const TableProof& p = r.value().proof;
    EXPECT_EQ(pad.pos, entries);
    // The pad is spent in the order logup claims, round values, h evaluations, claimed values.
    // Without buses the first and third take nothing, so h_evals and claimed_values both start
    // after the n * degree round values, and at 0 when n = 0.
    const uint64_t rounds = n * table.ctx.site->degree;
    EXPECT_EQ(p.pad_positions.logup_claims, 0u);
    EXPECT_EQ(p.pad_positions.sumcheck, 0u);
    EXPECT_EQ(p.pad_positions.h_evals, rounds);
    EXPECT_EQ(p.pad_positions.claimed_values, rounds);
    const std::vector<B128> unmasked = claimed_by_definition(table, p.eval_point);
    ASSERT_EQ(p.claimed_values.size(), unmasked.size());
    for (size_t k = 0; k < unmasked.size(); ++k)
      EXPECT_EQ(p.claimed_values[k], unmasked[k] + pad.entries[rounds + k]) << k;
    // A polynomial of degree d is fixed by d + 1 values, but a round sends only d: the running
    // sumcheck claim gives the last one.
    for (size_t k = 0; k < p.sumcheck.round_polys.size(); ++k)
      EXPECT_EQ(p.sumcheck.round_polys[k].size(), table.ctx.site->degree);

    // One entry too few must end in an error, not in a value published without its mask.
    OneTimePad short_pad = random_pad(entries - 1);
    Transcript t2;
    EXPECT_EQ(outcome(table.prove(t2, &short_pad)),
              "Protocol error (outer): one-time pad exhausted");
  }
}

ConstraintAst linear_ast() {
  test::AstBuilder b;
  b.root(b.add(b.col(0, true), b.col(1)));
  return std::move(b.ast);
}

// A bus endpoint of constants only under roots of degree 1 lowers to terms of at most two
// factors, below the degree bound 3 that the bus gives the table: rounds still send 3 values.
TEST(TableProver, TablesWithBusesVerifyAndSendTheDegreeBoundPerRound) {
  const SourceKind constant{SourceKind::Constant{B128(3, 1)}};
  const SourceKind column{SourceKind::Column{2}};
  struct Case {
    std::vector<PermutationCheck> endpoints;
    bool linear;
  };
  const std::vector<Case> cases = {
      {{endpoint("consts", {constant, constant})}, true},
      {{endpoint("consts", {constant})}, false},
      {{endpoint("cols", {column, constant}), endpoint("other", {{SourceKind::Column{0}}})},
       false},
  };
  for (const bool zero_knowledge : {false, true})
    for (size_t i = 0; i < cases.size(); ++i) {
      SCOPED_TRACE(testing::Message() << "case " << i << " zk " << zero_knowledge);
      Table table(3, zero_knowledge);
      table.program.permutation_checks = cases[i].endpoints;
      // Leaves only the linear root and the bus, so that no product of two columns reaches the
      // degree bound by itself.
      if (cases[i].linear) {
        table.program.constraint_ast = linear_ast();
        table.program.boundary_constraints.clear();
      }
      table.replan();
      // All three cases must have this degree, since the counts below rest on 3 rounds of 3
      // values.
      ASSERT_EQ(table.ctx.site->degree, 3u);
      Transcript t;
      Result<ProvedTable> r = table.prove(t);
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(verify(table, r.value().proof, t), "ok");
      EXPECT_EQ(r.value().proof.claimed_values,
                claimed_by_definition(table, r.value().proof.eval_point));
      ASSERT_TRUE(r.value().prep.has_value());
      EXPECT_EQ(r.value().prep->h_values, table.prep()->h_values);

      const uint64_t entries = count_pad_entries({table.ctx.site, 1}, 0).pad_entries;
      OneTimePad pad = random_pad(entries);
      Transcript tp;
      // The same table is proven again with a pad, also when zero knowledge is off: masking
      // depends on the pad that is passed, not on the configuration.
      Result<ProvedTable> masked = table.prove(tp, &pad);
      ASSERT_TRUE(masked.ok()) << masked.error().message();
      EXPECT_EQ(pad.pos, entries);
      const TableProof& p = masked.value().proof;
      const uint64_t e = table.program.permutation_checks.size();
      const uint64_t rounds = 3 * 3;
      // With e = 2 endpoints the 2 claims come first, the 9 round values start at 2, the 2 h
      // evaluations at 11 and the claimed values at 13.
      EXPECT_EQ(p.pad_positions.sumcheck, e);
      EXPECT_EQ(p.pad_positions.h_evals, e + rounds);
      EXPECT_EQ(p.pad_positions.claimed_values, 2 * e + rounds);
      for (const auto& round : p.sumcheck.round_polys) EXPECT_EQ(round.size(), 3u);
      const std::optional<LogUpPrep> prep = table.prep();
      for (size_t j = 0; j < e; ++j) {
        // Claims and h evaluations are published in canonical form, while the pad is added in the
        // internal one, so both sides are converted before comparing.
        EXPECT_EQ(to_internal(p.logup_claims[j].value),
                  to_internal(prep->claims[j].value) + pad.entries[j]);
        const auto [lo, hi] = prep->column_ranges[j];
        const std::vector<B128> h(prep->h_values.begin() + lo, prep->h_values.begin() + hi);
        EXPECT_EQ(to_internal(p.h_evals[j].value),
                  sumcheck_ref::multilinear_eval(h, p.eval_point) + pad.entries[e + rounds + j]);
      }
      const std::vector<B128> unmasked = claimed_by_definition(table, p.eval_point);
      for (size_t k = 0; k < unmasked.size(); ++k)
        EXPECT_EQ(p.claimed_values[k], unmasked[k] + pad.entries[2 * e + rounds + k]);
      EXPECT_EQ(p.product_triples.size(),
                count_pad_entries({table.ctx.site, 1}, 0).wire_count);

      // Short by the claimed values and one more: the last h evaluation finds the pad empty.
      OneTimePad short_pad = random_pad(entries - unmasked.size() - 1);
      Transcript ts;
      EXPECT_EQ(outcome(table.prove(ts, &short_pad)),
                "Protocol error (outer): one-time pad exhausted");
    }
}

// Two bus endpoints: one of a column and a constant, one of another column.
void put_on_two_buses(Table& table) {
  const SourceKind constant{SourceKind::Constant{B128(3, 1)}};
  table.program.permutation_checks = {
      endpoint("cols", {SourceKind{SourceKind::Column{2}}, constant}),
      endpoint("other", {SourceKind{SourceKind::Column{0}}})};
  // The endpoints alone change nothing for the prover: only replan gives the table its new plan
  // and h columns, without which prove would refuse it.
  table.replan();
}

// The masked proof of a table on buses, its product triples and the transcript after it are
// the same on every pool: the column evaluations, the kernel selection and the triples run
// beside other steps there.
TEST(TableProver, SameMaskedProofOnEveryPool) {
  Table table(6, true);
  put_on_two_buses(table);
  const uint64_t entries = count_pad_entries({table.ctx.site, 1}, 0).pad_entries;
  const OneTimePad fresh = random_pad(entries);
  struct Run {
    std::vector<B128> claimed, h_evals, triples, rounds;
    B128 end;
  };
  auto run = [&] {
    // Each run needs its own copy, because proving moves the pad's position forward.
    OneTimePad pad = fresh;
    Transcript t;
    Result<ProvedTable> r = table.prove(t, &pad);
    EXPECT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(pad.pos, entries);
    const TableProof& p = r.value().proof;
    // The closing challenge depends on the whole transcript, so it also catches steps that
    // absorbed the right values in an order that varies with the pool.
    Run out{p.claimed_values, {}, {}, {}, t.challenge("end")};
    for (const NamedValue& h : p.h_evals) out.h_evals.push_back(h.value);
    for (const HadamardWire& w : p.product_triples)
      out.triples.insert(out.triples.end(), {w.a, w.b, w.c});
    for (const auto& round : p.sumcheck.round_polys)
      out.rounds.insert(out.rounds.end(), round.begin(), round.end());
    EXPECT_FALSE(out.triples.empty());
    return out;
  };
  Run one;
  // One thread gives the reference that the runs on the other pool sizes are compared with.
  with_pool_threads(1, [&] { one = run(); });
  test_support::for_each_pool_size([&](size_t threads) {
    const Run got = run();
    EXPECT_EQ(got.claimed, one.claimed);
    EXPECT_EQ(got.h_evals, one.h_evals);
    EXPECT_EQ(got.triples, one.triples);
    EXPECT_EQ(got.rounds, one.rounds);
    EXPECT_EQ(got.end, one.end);
  });
}

// The table's values at the point before masking are zeroed when released, each recognised
// by its first values and its length: the column pairs (value at r, at the next row) of the
// first source, the unmasked h evaluations, the next-row values the product triples read, and
// the AST's node values (two Column nodes first).
TEST(TableProver, ReleasesTheUnmaskedValuesZeroed) {
  Table table(3, true);
  put_on_two_buses(table);
  OneTimePad pad = random_pad(count_pad_entries({table.ctx.site, 1}, 0).pad_entries);
  const test_support::WipeWatch watch;
  std::vector<B128> point;
  {
    Transcript t;
    Result<ProvedTable> r = table.prove(t, &pad);
    ASSERT_TRUE(r.ok()) << r.error().message();
    // Copied out because the proof dies with this scope, and the expected values can be computed
    // only at its point.
    point = r.value().proof.eval_point;
  }
  const std::vector<B128> unmasked = claimed_by_definition(table, point);
  // Column k has its value at the point in entry k and its next-row value in entry half + k.
  // `sources` counts the table's own columns only, while half also includes the blinds and the h
  // columns.
  const size_t half = unmasked.size() / 2, sources = table.expanded.sources[0].size();
  const std::optional<LogUpPrep> prep = table.prep();
  std::vector<B128> h;
  for (const auto& [lo, hi] : prep->column_ranges)
    h.push_back(sumcheck_ref::multilinear_eval(
        std::vector<B128>(prep->h_values.begin() + lo, prep->h_values.begin() + hi), point));
  using test_support::bytes_of;
  const ConstraintAst& ast = table.program.constraint_ast;
  // The order in which C++ evaluates the nested builder calls is open, so node 0 may be column 0,
  // 1 or 2. The value is looked up through the node instead of being assumed; the first two nodes
  // are Columns in every order.
  auto node_value = [&](size_t i) {
    const auto& col = std::get<AstNode::Column>(ast.nodes.at(i).node);
    return unmasked[(col.next_row ? half : 0) + col.col_index];
  };
  struct Case {
    const char* what;
    size_t bytes;
    std::vector<uint8_t> head;
  } cases[] = {
      {"column pairs", sources * sizeof(EvalPair), bytes_of({unmasked[0], unmasked[half]})},
      {"h evaluations", h.size() * sizeof(B128), bytes_of(std::span<const B128>(h))},
      {"next-row values", sources * sizeof(B128), bytes_of({unmasked[half], unmasked[half + 1]})},
      {"node values", ast.nodes.size() * sizeof(B128), bytes_of({node_value(0), node_value(1)})},
  };
  for (const Case& c : cases) EXPECT_TRUE(watch.saw_zeroed_block(c.bytes, c.head)) << c.what;
}

TEST(TableProver, RefusesBadInputInOrder) {
  const std::string row = "Protocol error (boundary): boundary row_idx exceeds trace height";
  const std::string col = "Protocol error (boundary): boundary col_idx exceeds trace width";
  const std::string input = "Protocol error (boundary): public_input_idx out of bounds";
  struct Case {
    uint64_t col, row;
    BoundaryTarget target;
    std::string expected;
  };
  // Each case corrects one more field and so shows which check comes first. Row 8 of 8, column 5
  // of 3 and input 3 of 1 are all out of range and the row is reported; with row 7 it is the
  // column, with column 2 the input, and with input 0 the proof succeeds.
  const std::vector<Case> boundaries = {
      {5, 8, {BoundaryTarget::PublicInput{3}}, row},
      {5, 7, {BoundaryTarget::PublicInput{3}}, col},
      {2, 7, {BoundaryTarget::PublicInput{3}}, input},
      {2, 7, {BoundaryTarget::PublicInput{0}}, "ok"},
  };
  for (const Case& c : boundaries) {
    Table table(3, false);
    table.program.boundary_constraints = {{c.col, c.row, c.target}};
    Transcript t;
    EXPECT_EQ(outcome(table.prove(t)), c.expected) << c.col << " " << c.row;
  }

  const Table table(3, false);
  uint8_t set = 1;
  Transcript t;
  EXPECT_EQ(outcome(table.prove(t, nullptr, CancelFlag(&set))), text(ProverError::cancelled()));
  const std::string prep_error =
      "Invariant violation: LogUp prep present iff the table carries a bus";
  // A prep and a bus must come together: first a prep for a table without a bus, then a bus table
  // whose prep is left out.
  EXPECT_EQ(outcome(table.prove(t, nullptr, {}, LogUpPrep{})), prep_error);
  Table with_bus(3, false);
  with_bus.program.permutation_checks.push_back(endpoint("b", {{SourceKind::Column{1}}}));
  with_bus.replan();
  EXPECT_EQ(outcome(with_bus.prove(t, nullptr, {}, std::optional<LogUpPrep>{})), prep_error);
  // Called directly because Table::prove has no way to pass other sources: here two of the three
  // columns the layout expects.
  EXPECT_EQ(outcome(prove_main_table(table.ctx, t, false,
                                     std::span(table.expanded.constraint_sources[0]).first(2),
                                     table.expanded.sources[0], {}, BusChallenges{},
                                     KernelRegistry{}, {}, nullptr)),
            "Protocol error (air): virtual trace width mismatch");

  Table wide(2, false);
  for (int i = 0; i < 12; ++i) {
    wide.program.column_layout.push_back(ColumnType::B32);
    // 16 bytes are the 4 rows of 4-byte cells that a table with n = 2 needs.
    std::vector<uint8_t> bytes(16, static_cast<uint8_t>(i));
    ASSERT_TRUE(wide.witness.main.push_column(ColumnData::copy_of(ColumnType::B32, bytes)).ok());
  }
  wide.program.num_columns = 15;
  wide.program.virtual_column_layout = wide.program.column_layout;
  wide.program.boundary_constraints.clear();
  wide.replan();
  const ConstraintAst product = product_of_15();
  // Swapped in after replan, so the plan was made for the smaller roots and raised no error
  // itself: the prover has to refuse the 15 + 1 = 16 factors. The context keeps a pointer, so
  // `product` must outlive the call.
  wide.ctx.statement.ast = &product;
  Transcript t3;
  EXPECT_EQ(outcome(wide.prove(t3)),
            "Protocol error (sumcheck): sumcheck degree exceeds the interpolation stack bound");
}

}  // namespace
}  // namespace zintra
