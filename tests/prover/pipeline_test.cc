/*
 * Checks three prover stages apart from the full proof: planning a statement, expanding its tables
 * into column sources, and assembling finished table proofs into one proof. The planning tests
 * break one good statement in chosen ways and expect the same refusal from plan_proof and from
 * prove_instance, with two work counters showing that no encoding or lowering came first. The
 * expansion and assembly tests share one table order, chiplets as added and the main table last.
 * Assembly starts from made-up table proofs whose numbers reveal their table and field, so a
 * misplaced or unconverted value shows up.
 */
#include "prover/pipeline.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "core/error.h"
#include "driver/proof_writer.h"
#include "field/basis.h"
#include "prover/prove_instance.h"
#include "prover/statements.h"
#include "schemas/proof_generated.h"
#include "statement/lowering.h"
#include "statement/virtual_expander.h"
#include "support/ast_builder.h"
#include "support/expect_abort.h"
#include "testkit/bench_statement.h"

namespace zintra {
namespace {

using namespace prover_test;

// One root: the product of sixteen reads of column 0.
ConstraintAst degree_16_ast() {
  // Starts from one read and multiplies by fifteen more, so the degree is 16. The cases below use
  // it as a shape that is refused with the interpolation stack bound error.
  test::AstBuilder b;
  uint32_t n = b.col(0);
  for (int i = 1; i < 16; ++i) n = b.mul(n, b.col(0));
  return b.root(n).ast;
}

// Shared by the chiplet case and the main table case, which must be refused with the same words.
const std::string REPEATS =
    "Protocol error (logup_bus): permutation bus row-index clock repeats within the table height; "
    "its RowIndexLeBytes and RowIndexByte sources must reach every byte of the row index below "
    "the height, else a tuple sent an even number of times cancels on the bus";

// Every refusal of the planning comes in step order, and a proof of the refused statement
// meets it before any table is encoded or any constraint lowered.
TEST(PlanProof, ErrorRowsInStepOrderComeBeforeAnyEncodingOrLowering) {
  // A case with two faults fixes their order: the expected text belongs to the fault that must be
  // met first. The edits capture nothing, so they convert to plain function pointers.
  const struct Case {
    const char* what;
    void (*edit)(Statement&);
    std::string error;
  } cases[] = {
      {"public inputs", [](Statement& s) { s.instance.public_inputs.push_back(B128(1, 0)); },
       "Protocol error (prover): instance public input count does not match the program"},
      {"chiplet traces",
       [](Statement& s) { s.witness.chiplets.push_back(ColumnTrace::create(2).value()); },
       "Protocol error (prover): chiplet_defs count must match chiplet_traces count"},
      {"public inputs before chiplet traces",
       [](Statement& s) {
         // Both faults of the two cases above at once; the public input count must win.
         s.instance.public_inputs.push_back(B128(1, 0));
         s.witness.chiplets.push_back(ColumnTrace::create(2).value());
       },
       "Protocol error (prover): instance public input count does not match the program"},
      {"ordered bus rules before the trace height",
       [](Statement& s) {
         s.program.permutation_checks.push_back(ranked("o", EmitSide::Requester, BusKind::Lookup));
         // The instance now claims 128 rows against 64 in the trace, a fault that is met only
         // after the bus rules.
         s.instance.num_rows *= 2;
       },
       "Protocol error (logup_bus): ordered bus endpoint is Lookup kind; ranks order Permutation "
       "buses only"},
      {"a chiplet's row-index clock repeats within its height",
       [](Statement& s) {
         // The chiplet has 2^9 = 512 rows but its clock carries one byte of the row index, so row
         // 256 repeats the clock of row 0.
         s.add_chiplet(1, 9).permutation_checks.push_back(
             endpoint("c", {{SourceKind::Column{0}}, {SourceKind::RowIndexLeBytes{1}}}));
       },
       REPEATS},
      {"ordered bus rules before the row-index clocks",
       [](Statement& s) {
         s.program.permutation_checks.push_back(ranked("o", EmitSide::Requester, BusKind::Lookup));
         // Byte 1 of the row index is 0 on all 64 main rows, so this clock repeats too; the
         // ordered bus rule must still be reported first.
         s.program.permutation_checks.push_back(endpoint("c", {{SourceKind::RowIndexByte{1}}}));
       },
       "Protocol error (logup_bus): ordered bus endpoint is Lookup kind; ranks order Permutation "
       "buses only"},
      {"the main table's row-index clocks, against the instance height, before the trace height",
       [](Statement& s) {
         // Byte 0 tells the 64 trace rows apart, but not the 64 · 32 = 2048 rows the instance
         // claims. The refusal therefore depends on the instance height being used, and on this
         // check running before the two heights are compared.
         s.program.permutation_checks.push_back(endpoint("c", {{SourceKind::RowIndexByte{0}}}));
         s.instance.num_rows <<= 5;
       },
       REPEATS},
      {"trace height", [](Statement& s) { s.instance.num_rows *= 2; },
       "Protocol error (air): trace height mismatch"},
      {"height not a power of two", [](Statement& s) { s.instance.num_rows += 1; },
       "Protocol error (air): trace height mismatch"},
      {"ring-switch plan", [](Statement& s) { s.program.virtual_expander = pass_through(1); },
       "Protocol error (ring_switch_plan): expansion entries do not cover the physical column "
       "layout"},
      {"trace height before the ring-switch plan",
       [](Statement& s) {
         // The expander covers one of the four physical columns, which is the ring-switch fault;
         // the doubled height must be reported before it.
         s.program.virtual_expander = pass_through(1);
         s.instance.num_rows *= 2;
       },
       "Protocol error (air): trace height mismatch"},
      {"ring-switch plan before the pool",
       [](Statement& s) {
         s.program.virtual_expander = pass_through(1);
         // 1000 queries would be refused against a support of 16, as a later case shows, but the
         // ring-switch plan is checked earlier.
         s.config.num_queries = 1000;
         s.config.min_security_bits = 1;
       },
       "Protocol error (ring_switch_plan): expansion entries do not cover the physical column "
       "layout"},
      {"ring-switch plan before the query counts",
       [](Statement& s) {
         s.program.virtual_expander = pass_through(1);
         s.config.num_queries = 1u << 31;
       },
       "Protocol error (ring_switch_plan): expansion entries do not cover the physical column "
       "layout"},
      {"queries above the maximum, before the support",
       [](Statement& s) {
         // 2^31 is above both the maximum of 1024 and the support of 16; the maximum must be the
         // one reported.
         s.config.num_queries = 1u << 31;
         s.config.min_security_bits = 1;
       },
       "Protocol error (ligero): num_queries exceeds 1024"},
      {"outer queries above the maximum with zero knowledge",
       [](Statement& s) {
         s.config.zero_knowledge = true;
         s.config.num_queries = 4;
         // One past the maximum of 256.
         s.config.outer_queries = 257;
       },
       "Protocol error (outer): outer_queries exceeds 256"},
      {"queries not below the support",
       [](Statement& s) {
         // 1000 stays under the maximum of 1024, so planning gets as far as the comparison with
         // the support of 16.
         s.config.num_queries = 1000;
         s.config.min_security_bits = 1;
       },
       "ldt_support_size (16) must be > num_queries (1000)"},
      {"security before the table shapes",
       [](Statement& s) {
         // log2(4/3) is about 0.415, so 8 queries give 3.32, floored to 3 bits. The degree 16
         // constraint would be refused as well, but only once the security check has passed.
         s.config.min_security_bits = 100;
         s.program.constraint_ast = degree_16_ast();
       },
       // floor(8 queries · log2(4/3)) at rate 1/4
       "Security too low: estimated 3 bits, but 100 required"},
      {"queries past the codeword", [](Statement& s) { s.config.num_queries = 1024; },
       "Protocol error (ligero): num_queries exceeds the codeword length"},
      {"table shape", [](Statement& s) { s.program.constraint_ast = degree_16_ast(); },
       "Protocol error (air): sumcheck degree exceeds the interpolation stack bound"},
      {"column count", [](Statement& s) { s.program.num_columns = 5; },
       "Protocol error (air): num_columns does not match the virtual column layout"},
      {"bus source past the columns",
       [](Statement& s) {
         // The statement has columns 0 to 3, so 4 is the first index out of range.
         s.program.permutation_checks.push_back(
             endpoint("b", {SourceKind{SourceKind::Column{4}}}, BusKind::Lookup));
       },
       "Protocol error (circuit): bus source column out of range"},
      {"bus selector past the columns",
       [](Statement& s) {
         PermutationCheck pc = endpoint("b", {row_index()});
         pc.spec.selector = 4;
         s.program.permutation_checks.push_back(std::move(pc));
       },
       "Protocol error (logup_bus): bus selector column out of range"},
      {"zero-knowledge table of 2^63 rows whose column count is off",
       [](Statement& s) {
         // Replaces the whole statement by one with no columns, so that a height of 2^63 needs no
         // column data. The column count of 1 then disagrees with the empty layout.
         s = Statement(0, 63);
         s.program.num_columns = 1;
         s.config.zero_knowledge = true;
         s.config.num_queries = 4;
       },
       "Protocol error (air): num_columns does not match the virtual column layout"},
      {"chiplet shape before the main shape",
       [](Statement& s) {
         // The chiplet has one column but declares two. Its error must come before the main
         // table's degree error, as chiplets precede the main table.
         s.add_chiplet(1, 2).num_columns = 2;
         s.program.constraint_ast = degree_16_ast();
       },
       "Protocol error (air): num_columns does not match the virtual column layout"},
  };
  // Runs the whole prover with a fixed all-zero seed and reduces the result to "ok" or the error
  // text, so it can be compared with the outcome of plan_proof.
  const auto prove = [](const Statement& s) {
    return outcome(prove_instance(s.program, s.instance, s.witness, Transcript(), s.config,
                                  std::array<uint8_t, 32>{}, {}));
  };
  for (const Case& c : cases) {
    // A new statement per case, 4 columns by 2^6 = 64 rows, so no edit leaks into the next case.
    Statement s(4, 6);
    c.edit(s);
    EXPECT_EQ(outcome(plan_proof(s.program, s.instance, s.witness, s.config)), c.error) << c.what;
    // The counters are sampled after plan_proof and right before proving, so a difference can only
    // come from the proof. They must not move when the statement is refused.
    const uint64_t encodings = pooled_table_encodings();
    const uint64_t compilations = constraint_compilations();
    EXPECT_EQ(prove(s), c.error) << c.what;
    EXPECT_EQ(pooled_table_encodings(), encodings) << c.what;
    EXPECT_EQ(constraint_compilations(), compilations) << c.what;
  }
  // The control: the unedited statement plans and proves, and both counters rise. Without it, the
  // equalities above would also hold for counters that never count.
  Statement s(4, 6);
  EXPECT_EQ(outcome(plan_proof(s.program, s.instance, s.witness, s.config)), "ok");
  const uint64_t encodings = pooled_table_encodings();
  const uint64_t compilations = constraint_compilations();
  EXPECT_EQ(prove(s), "ok");
  EXPECT_GT(pooled_table_encodings(), encodings);
  EXPECT_GT(constraint_compilations(), compilations);
}

}  // namespace
}  // namespace zintra

namespace zintra {
namespace {

// Uses heights no real trace could fill: with no columns, only the row count matters, and each
// endpoint adds one entry per row.
TEST(PlanProof, LogUpEntryTotalsPast64BitsAreCounted) {
  // 2 · 2^63 entries wrap to 0 in 64 bits, and 3 · 2^62 is past what a 64-bit ceil(log2)
  // takes; both need 64 bits of the field's 128.
  for (const auto& [endpoints, num_vars] : {std::pair{size_t{2}, 63}, std::pair{size_t{3}, 62}}) {
    // The pool benchmark's configuration, on a column-free table.
    test::BenchStatement s = test::bench_statement(num_vars, 0);
    const WitnessSet witness = test::bench_witness(num_vars, 0, 0);
    for (const char* bus : {"b0", "b1", "b2"}) {
      // The size test stops the additions once the program has the wanted number of endpoints, so
      // the case of two never gets a third bus from this loop.
      if (s.program.permutation_checks.size() < endpoints)
        s.program.permutation_checks.push_back(endpoint(bus, {row_index()}));
    }
    // The cast comes before the shift because 2 · 2^63 = 2^64 would be lost in size_t.
    EXPECT_EQ(logup_entry_total(s.program, witness), static_cast<unsigned __int128>(endpoints)
                                                         << num_vars);
    const Result<ProofPlan> r = plan_proof(s.program, s.instance, witness, s.config);
    ASSERT_FALSE(r.ok()) << endpoints;
    // Of the field's 128 bits, 64 go to the entry total, leaving 128 - 64 = 64 against the 100
    // required.
    EXPECT_EQ(r.error(), ProverError::security_too_low(64, 100)) << text(r.error());
  }
}

}  // namespace
}  // namespace zintra

namespace zintra {
namespace {

// Three tables of different widths, two of them with a fixed column, so both a wrong table order
// and a wrong column would be noticed.
TEST(ExpandTraces, PoolOrderWithFixedColumnsSubstitutedInTheConstraintSourcesOnly) {
  Statement s(3, 4);
  s.add_chiplet(2, 2).fixed_columns.push_back({1, {FixedShape::FirstRow{}}});
  s.add_chiplet(1, 3);
  s.program.fixed_columns.push_back({2, {FixedShape::LastRow{}}});
  const Result<ExpandedTables> r = expand_traces(s.program, s.witness);
  ASSERT_TRUE(r.ok()) << text(r.error());
  const ExpandedTables& e = r.value();
  // The expected order, with the main table last though it is not a chiplet; the index t is shared
  // with substituted below.
  const ColumnTrace* traces[] = {&s.witness.chiplets[0], &s.witness.chiplets[1], &s.witness.main};
  const int substituted[] = {1, -1, 2};  // per table: the pinned column
  ASSERT_EQ(e.sources.size(), 3u);
  ASSERT_EQ(e.constraint_sources.size(), 3u);
  for (size_t t = 0; t < 3; ++t) {
    const ColumnTrace& trace = *traces[t];
    // The sizes are asserted first because the loop below indexes both lists by the trace's column
    // count.
    ASSERT_EQ(e.sources[t].size(), trace.num_columns()) << t;
    ASSERT_EQ(e.constraint_sources[t].size(), trace.num_columns()) << t;
    for (size_t c = 0; c < trace.num_columns(); ++c) {
      // The plain sources keep the witness data even for a pinned column; only the constraint
      // sources swap it.
      EXPECT_EQ(e.sources[t][c].data, trace.column(c).data()) << t << " " << c;
      // The cast to int keeps the comparison signed, so the -1 of the second chiplet matches no
      // column.
      const bool pinned = static_cast<int>(c) == substituted[t];
      // Checks both directions: a pinned column must differ from the witness data, and any other
      // column must be that data.
      EXPECT_EQ(e.constraint_sources[t][c].data == trace.column(c).data(), !pinned)
          << t << " " << c;
    }
  }
}

// Errors that only expansion reports, and their order between tables.
TEST(ExpandTraces, ErrorRows) {
  {
    // The expander yields four columns where the program declares five.
    Statement s(4, 3);
    // Covers all four physical columns, so the ring-switch plan accepts it. The declared count and
    // the layout both grow to five and still agree, which is why planning passes and the width
    // error is left to expansion.
    s.program.virtual_expander = pass_through(4);
    s.program.num_columns = 5;
    s.program.virtual_column_layout.push_back(ColumnType::B32);
    ASSERT_TRUE(plan_proof(s.program, s.instance, s.witness, s.config).ok());
    EXPECT_EQ(outcome(expand_traces(s.program, s.witness)),
              "Protocol error (air): virtual trace width mismatch");
  }
  {
    // A chiplet's fixed-column error comes before the main table's width.
    Statement s(4, 3);
    // One custom bit where the chiplet has two variables. The main table's layout is also made one
    // column too wide, so the result shows which table is handled first.
    s.add_chiplet(1, 2).fixed_columns.push_back({0, {FixedShape::Custom{{true}}}});
    s.program.virtual_expander = pass_through(4);
    s.program.virtual_column_layout.push_back(ColumnType::B32);
    EXPECT_EQ(outcome(expand_traces(s.program, s.witness)),
              "Protocol error (prover): fixed Custom bit width != num_vars");
  }
}

// Joins the parts without a separator: kind c, table 1, bus 0 gives "c10". Names stay distinct
// while table and bus are single digits, as in these tests; table 1 with bus 10 would collide with
// table 11 and bus 0.
std::string bus_name(char kind, uint64_t table, size_t bus) {
  std::string name(1, kind);
  name += std::to_string(table);
  name += std::to_string(bus);
  return name;
}

// Table proofs with distinct values: table t's values are t·100 + small offsets (internal).
TableProof table_proof(uint64_t t, size_t buses) {
  // The second word of each value marks its field, 1 for h_evals up to 6 for claimed_values, and
  // the first word marks the table. Table 1's first claimed value is B128(107, 6), so a value
  // copied from the wrong field or table cannot match.
  TableProof p;
  for (size_t i = 0; i < buses; ++i) {
    p.h_evals.push_back({bus_name('h', t, i), B128(100 * t + i, 1)});
    p.logup_claims.push_back({bus_name('c', t, i), B128(100 * t + i, 2)});
  }
  p.sumcheck.final_value = B128(100 * t, 3);
  p.sumcheck.round_polys = {{B128(100 * t + 1, 4), B128(100 * t + 2, 4)}};
  p.eval_point = {B128(100 * t + 5, 5), B128(100 * t + 6, 5)};
  p.claimed_values = {B128(100 * t + 7, 6), B128(100 * t + 8, 6), B128(100 * t + 9, 6)};
  return p;
}

// Converts value by value and keeps the order, giving the expected vectors for the fields that
// assembly must change of basis.
std::vector<B128> canonical(const std::vector<B128>& internal) {
  std::vector<B128> out;
  for (B128 x : internal) out.push_back(to_canonical(x));
  return out;
}

TEST(AssembleProof, MainTableLastChipletsInOrderValuesCanonical) {
  std::vector<TableProof> tables;
  // Table t gets t buses, so the list lengths also tell the tables apart: none, one, and two for
  // the main table.
  for (uint64_t t = 0; t < 3; ++t) tables.push_back(table_proof(t, t));
  // Built again because assemble_proof takes the tables by move; table_proof returns the same
  // values for the same arguments.
  const std::vector<TableProof> want = [&] {
    std::vector<TableProof> w;
    for (uint64_t t = 0; t < 3; ++t) w.push_back(table_proof(t, t));
    return w;
  }();
  ProofSections s;
  s.trace_root.fill(0x11);
  s.trace_opening = {{{1, 2}}, {}};
  s.eval_sumcheck.final_value = B128(9, 9);
  s.tensor_row = {B128(1, 0)};
  s.masters = {B128(2, 0), B128(3, 0)};
  // The h root and the h opening must be set together, or assembly aborts.
  s.h_root.emplace().fill(0x22);
  s.h_opening = RowOpening{{{7}}, {}};
  s.chiplet_rows = {4, 8};
  const Result<Proof> r = assemble_proof(std::move(tables), s);
  ASSERT_TRUE(r.ok()) << text(r.error());
  const Proof& p = r.value();

  // The last table is the main one.
  const TableProof& m = want[2];
  EXPECT_EQ(p.main_claims.h_evals.size(), 2u);
  EXPECT_EQ(p.main_claims.h_evals[1].bus_id, m.h_evals[1].bus_id);
  EXPECT_EQ(p.main_claims.logup_claims[1].value, m.logup_claims[1].value);
  // Sumcheck values are expected exactly as given, while the evaluation point and claimed values
  // below are expected in the canonical basis.
  EXPECT_EQ(p.main_sumcheck.final_value, m.sumcheck.final_value);
  EXPECT_EQ(p.main_values.values0, canonical(m.eval_point));
  EXPECT_EQ(p.main_values.values1, canonical(m.claimed_values));
  ASSERT_EQ(p.chiplet_values.size(), 2u);
  ASSERT_EQ(p.chiplet_sumchecks.size(), 2u);
  ASSERT_EQ(p.chiplet_claims.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(p.chiplet_values[i].values0, canonical(want[i].eval_point)) << i;
    EXPECT_EQ(p.chiplet_values[i].values1, canonical(want[i].claimed_values)) << i;
    EXPECT_EQ(p.chiplet_sumchecks[i].round_polys, want[i].sumcheck.round_polys) << i;
    EXPECT_EQ(p.chiplet_claims[i].h_evals.size(), i) << i;
  }
  // Kind c, table 1, bus 0: the only bus of the second chiplet.
  EXPECT_EQ(p.chiplet_claims[1].logup_claims[0].bus_id, "c10");
  EXPECT_EQ(p.trace_root, s.trace_root);
  EXPECT_EQ(p.eval_values0, s.tensor_row);
  EXPECT_EQ(p.eval_values1, s.masters);
  EXPECT_EQ(p.chiplet_heights, s.chiplet_rows);
  EXPECT_EQ(p.logup_h_root, s.h_root);
  ASSERT_TRUE(p.h_opening.has_value());
  EXPECT_EQ(p.h_opening->rows, s.h_opening->rows);
  // Neither was set in the sections, so both must stay absent.
  EXPECT_FALSE(p.outer.has_value());
  EXPECT_FALSE(p.pad_root.has_value());
}

// Follows an assembled proof through its bytes, with and without the optional h parts, to show
// that presence, order and values survive writing.
TEST(AssembleProof, WritesAndReadsBack) {
  for (const bool with_h : {false, true}) {
    std::vector<TableProof> tables;
    for (uint64_t t = 0; t < 3; ++t) tables.push_back(table_proof(t, 1));
    ProofSections s;
    s.chiplet_rows = {4, 8};
    if (with_h) {
      s.h_root.emplace().fill(0x22);
      // The opening is empty but present, and must still be there when read back.
      s.h_opening.emplace();
    }
    const Result<Proof> r = assemble_proof(std::move(tables), s);
    ASSERT_TRUE(r.ok());
    const ProofBytes bytes = write_proof(r.value());
    // The buffer is verified before GetRoot, which only casts the bytes and checks no offsets.
    flatbuffers::Verifier v(bytes.data(), bytes.size());
    ASSERT_TRUE(v.VerifyBuffer<fbs::proof::ProofRoot>(nullptr));
    const auto* root = flatbuffers::GetRoot<fbs::proof::ProofRoot>(bytes.data());
    // An absent table or vector reads back as a null pointer, so presence must follow with_h.
    EXPECT_EQ(root->logup_h_root() != nullptr, with_h);
    EXPECT_EQ(root->evaluation()->h_opening() != nullptr, with_h);
    ASSERT_EQ(root->chiplet_claims()->size(), 2u);
    for (uint32_t i = 0; i < 2; ++i) {
      EXPECT_EQ(root->chiplet_claims()->Get(i)->h_evals()->Get(0)->bus_id()->str(),
                bus_name('h', i, 0));
      const auto* v0 = root->chiplet_values()->Get(i)->values0();
      // Rebuilds the value from its two stored words; the expected one is recomputed because the
      // tables were moved away.
      EXPECT_EQ(B128(v0->Get(0)->lo(), v0->Get(0)->hi()),
                to_canonical(table_proof(i, 1).eval_point[0]));
    }
    EXPECT_EQ(
        std::vector<uint64_t>(root->chiplet_heights()->begin(), root->chiplet_heights()->end()),
        s.chiplet_rows);
  }
}

// An empty list comes back as an error result, since there is no last table to serve as the main
// one. Sections that contradict each other abort instead.
TEST(AssembleProof, EmptyListAndDisagreeingSections) {
  const Result<Proof> r = assemble_proof({}, {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(text(r.error()), "Invariant violation: the pool holds no main table");
  ProofSections h;
  // A root without its opening.
  h.h_root.emplace();
  EXPECT_ABORT((void)assemble_proof({table_proof(0, 0)}, h),
               "assemble_proof: h root and h opening must come together");
  ProofSections pad;
  // A pad root without an outer record.
  pad.pad_root.emplace();
  EXPECT_ABORT((void)assemble_proof({table_proof(0, 0)}, pad),
               "assemble_proof: outer record and pad root must come together");
}

}  // namespace
}  // namespace zintra
