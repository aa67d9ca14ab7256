/*
 * Holds the steps of a proof that surround the table proofs: planning, statement binding, trace
 * commitment and opening, bus challenges, trace expansion and final assembly. plan_proof checks
 * the inputs against each other and yields the ProofPlan that the binding, commitment and opening
 * read. Several steps write to or draw from one transcript, so their order decides the challenges:
 * the trace root has to be absorbed before the bus challenges are drawn. Pool order puts the
 * chiplet tables first and the main table last, while ordered-bus order puts the main table first.
 */
#include "prover/pipeline.h"

#include <bit>
#include <span>
#include <utility>

#include "core/abort.h"
#include "statement/bus_rules.h"
#include "statement/fixed_substitution.h"
#include "statement/program_id.h"
#include "statement/statement_binding.h"
#include "statement/virtual_expander.h"

namespace zintra {
namespace {

// The only field the proof runs in.
constexpr uint64_t FIELD_BITS = 128;

// Serves both Program and ChipletDef through the member names they share. The result points into
// the table, so the table must outlive it.
TableConstraints constraints_of(const auto& table) {
  return {&table.constraint_ast, table.permutation_checks, table.fixed_columns,
          table.boundary_constraints};
}

// Must pass before the other planning steps, which use one index for both chiplet_defs and
// witness.chiplets.
Status check_instance(const Program& program, const Instance& instance, const WitnessSet& witness) {
  if (instance.public_inputs.size() != program.num_public_inputs)
    return ProverError::protocol("prover",
                                 "instance public input count does not match the program");
  return check_chiplet_count(program, witness.chiplets.size());
}

// The rank clocks, tables in ordered-bus order. The main table's height is the instance's;
// the witness's is checked against it afterwards.
Result<std::vector<std::vector<std::optional<EmitRankPlan>>>> plan_rank_clocks(
    const Program& program, const Instance& instance, const WitnessSet& witness) {
  std::vector<OrderedBusTable> tables;
  tables.reserve(program.chiplet_defs.size() + 1);
  // countr_zero is log2 only for a power of two: 1,024 rows give 10, but 12 rows give 2.
  // plan_proof runs check_main_height afterwards, which refuses 12 because it is not 2^v, so no
  // plan built on such a count is returned.
  tables.push_back({OrderedTableKind::Main,
                    static_cast<uint64_t>(std::countr_zero(instance.num_rows)),
                    program.permutation_checks, program.fixed_columns});
  for (size_t i = 0; i < program.chiplet_defs.size(); ++i) {
    const ChipletDef& def = program.chiplet_defs[i];
    tables.push_back({OrderedTableKind::ChipletKnownHeight, witness.chiplets[i].num_vars(),
                      def.permutation_checks, def.fixed_columns});
  }
  // The result keeps the order of the tables: entry 0 is the main table and entry i + 1 is chiplet
  // i. ProofPlan::table_emit_rank_plans undoes this shift.
  return plan_emit_ranks(tables);
}

// No table's row-index clock repeats within its height; tables in ordered-bus order, the main
// table's height the instance's.
Status check_clock_heights(const Program& program, const Instance& instance,
                           const WitnessSet& witness) {
  ZINTRA_TRY(check_bus_clock_height(program.permutation_checks,
                                    static_cast<uint64_t>(std::countr_zero(instance.num_rows))));
  for (size_t i = 0; i < program.chiplet_defs.size(); ++i)
    ZINTRA_TRY(check_bus_clock_height(program.chiplet_defs[i].permutation_checks,
                                      witness.chiplets[i].num_vars()));
  return {};
}

// Returns the log2 height once it agrees with the instance: a v of 10 needs num_rows to be exactly
// 1,024.
Result<uint64_t> check_main_height(const Instance& instance, const WitnessSet& witness) {
  const uint64_t v = witness.main.num_vars();
  // A ColumnTrace never holds such heights; kept for traces built some other way.
  if (v >= (uint64_t{1} << 32)) return ProverError::trace_invalid_parameters("num_vars too large");
  // Shifting a 64-bit one by 64 or more is undefined, so this test has to stand before the shift
  // below.
  if (v >= 64) return ProverError::trace_invalid_parameters("num_rows overflow");
  if ((uint64_t{1} << v) != instance.num_rows)
    return ProverError::protocol("air", "trace height mismatch");
  return v;
}

// Reports a mismatch as a protocol error, not an abort. expand_traces calls it before the
// substitution, which is given the same width.
Status check_virtual_width(std::span<const PolyVariant> sources, uint64_t width) {
  if (sources.size() != width) return ProverError::protocol("air", "virtual trace width mismatch");
  return {};
}

// One plan per table in pool order. With zero knowledge each chiplet plan gets one blind,
// otherwise none; the main table's builder takes the flag itself.
Result<std::vector<RingSwitchPlan>> plan_ring_switch(const Program& program, const Config& config) {
  const uint64_t blinds = config.zero_knowledge ? 1 : 0;
  std::vector<RingSwitchPlan> plans;
  plans.reserve(program.chiplet_defs.size() + 1);
  for (const ChipletDef& def : program.chiplet_defs) {
    // Declared outside the branch so that the pointer handed to build stays valid during the call.
    // A table without an expander passes null.
    std::optional<std::vector<PlannedEntry>> entries;
    if (def.virtual_expander) entries = def.virtual_expander->plan_entries();
    ZINTRA_TRY_ASSIGN(RingSwitchPlan plan,
                      RingSwitchPlan::build(def.column_layout, entries ? &*entries : nullptr,
                                            blinds, def.permutation_checks.size()));
    plans.push_back(std::move(plan));
  }
  ZINTRA_TRY_ASSIGN(
      RingSwitchPlan main,
      RingSwitchPlan::for_table(program, program.permutation_checks.size(), config.zero_knowledge));
  // The main table has to go last: chiplet_count, plan_proof and bind_statement all find it at the
  // end of the plans.
  plans.push_back(std::move(main));
  return plans;
}

// The table shapes with their masking sites, pool order, once the pool is planned.
Status plan_table_shapes(const Program& program, ProofPlan& p) {
  const size_t n = program.chiplet_defs.size();
  p.shapes.reserve(n + 1);
  p.sites.reserve(n + 1);
  // The pass with i equal to n is the main table, matching its place at the end of pool.layouts.
  for (size_t i = 0; i <= n; ++i) {
    Result<TableShape> shape =
        i < n ? TableShape::create(program.chiplet_defs[i], constraints_of(program.chiplet_defs[i]))
              : TableShape::create(program, constraints_of(program));
    if (!shape.ok()) return std::move(shape).error();
    // The site reads the shape, so it is created before the shape is moved into p.shapes.
    p.sites.push_back(MaskingSite::create(shape.value(), p.pool.layouts[i]));
    p.shapes.push_back(std::move(shape).value());
  }
  return {};
}

}  // namespace

// The last plan is the main table's and the others are chiplets'. The check keeps the subtraction
// from wrapping around on an empty plan.
size_t ProofPlan::chiplet_count() const {
  check(!plans.empty(), "a proof plan holds the main table");
  return plans.size() - 1;
}

// Maps a pool index to ordered-bus order. With three chiplets, t = 0 reads entry 1, t = 2 reads
// entry 3, and the main table at t = 3 reads entry 0.
const std::vector<std::optional<EmitRankPlan>>& ProofPlan::table_emit_rank_plans(size_t t) const {
  check(t <= chiplet_count() && emit_rank_plans.size() == plans.size(),
        "table index past the pool");
  return emit_rank_plans[t == chiplet_count() ? 0 : t + 1];
}

// Adds endpoints times rows over the tables: 3 endpoints on 2^10 rows count 3,072. The sum is 128
// bits wide because 4 endpoints on 2^62 rows would already overflow 64. The loop stops at the
// shorter of the two chiplet lists, so unequal counts do not index out of range.
unsigned __int128 logup_entry_total(const Program& program, const WitnessSet& witness) {
  unsigned __int128 total = static_cast<unsigned __int128>(program.permutation_checks.size())
                            << witness.main.num_vars();
  for (size_t i = 0; i < program.chiplet_defs.size() && i < witness.chiplets.size(); ++i)
    total += static_cast<unsigned __int128>(program.chiplet_defs[i].permutation_checks.size())
             << witness.chiplets[i].num_vars();
  return total;
}

Status check_chiplet_count(const Program& program, size_t chiplet_tables) {
  if (program.chiplet_defs.size() != chiplet_tables)
    return ProverError::protocol("prover", "chiplet_defs count must match chiplet_traces count");
  return {};
}

// The steps build on each other: matching chiplet counts allow the shared indexing, the main
// height and the ring-switch plans feed the pool, and the pool gives the grid and the layouts. The
// first error ends planning, and the partly filled plan is dropped.
Result<ProofPlan> plan_proof(const Program& program, const Instance& instance,
                             const WitnessSet& witness, const Config& config) {
  ZINTRA_TRY(check_instance(program, instance, witness));
  ProofPlan p;
  ZINTRA_TRY_ASSIGN(p.emit_rank_plans, plan_rank_clocks(program, instance, witness));
  ZINTRA_TRY(check_clock_heights(program, instance, witness));
  ZINTRA_TRY_ASSIGN(p.main_num_vars, check_main_height(instance, witness));
  ZINTRA_TRY_ASSIGN(p.plans, plan_ring_switch(program, config));

  // The query counts size what every later phase opens: checked before anything reads them.
  ZINTRA_TRY(check_query_counts(config.code_params()));
  const size_t n = program.chiplet_defs.size();
  std::vector<PoolTable> inputs;
  inputs.reserve(n + 1);
  // The inputs point into p.plans, so that vector must not be resized before plan_pool has read
  // them.
  for (size_t i = 0; i < n; ++i) inputs.push_back({&p.plans[i], witness.chiplets[i].num_vars()});
  inputs.push_back({&p.plans[n], p.main_num_vars});
  p.pool = plan_pool(inputs, FIELD_BITS, config);
  p.grid = p.pool.grid_shape();
  const CodeParams params = config.code_params();
  // This check takes the grid, so it cannot run until the pool is planned. The next one takes the
  // number of LogUp entries over all tables.
  ZINTRA_TRY(check_ldt_security(params, FIELD_BITS, p.grid));
  ZINTRA_TRY(check_field_security(params, FIELD_BITS, logup_entry_total(program, witness)));
  ZINTRA_TRY(plan_table_shapes(program, p));
  return p;
}

// Computes the program id, then does the same as the overload below, which serves a caller that
// already holds the id.
void bind_statement(const Program& program, const Instance& instance, const WitnessSet& witness,
                    const ProofPlan& plan, const Config& config, Transcript& transcript) {
  bind_statement(compute_program_id(program, program.chiplet_defs, program.inline_chiplets),
                 program, instance, witness, plan, config, transcript);
}

// The statement goes in before the chiplets. That order is part of the transcript, and swapping
// the two would change every challenge drawn afterwards.
void bind_statement(const ProgramId& id, const Program& program, const Instance& instance,
                    const WitnessSet& witness, const ProofPlan& plan, const Config& config,
                    Transcript& transcript) {
  // The plans as built, not the pool's copies: those multiply the blinds of short tables.
  absorb_statement(id, program, instance, plan.plans.back().row_bytes(), transcript, config);
  absorb_chiplets(program.chiplet_defs, witness.chiplets, plan.plans, transcript);
}

// The pool is not stored but made again from the kept seeds for each use. encode_trace and
// open_trace must therefore be given the same witness, plan and config, or the opened rows would
// not be the committed ones.
TracePool TraceCommitment::pool(const WitnessSet& witness, const ProofPlan& plan,
                                const Config& config) const {
  return TracePool(witness, seeds, plan.pool, config);
}

// Joins encode_trace, which does not touch the transcript, with absorb_trace_root. The root is
// absorbed only when the encoding succeeded, so an error or a cancellation leaves the transcript
// as it was.
Result<TraceCommitment> commit_trace(const WitnessSet& witness, const ProofPlan& plan,
                                     const Config& config, const Seed& seed, Transcript& transcript,
                                     CancelFlag cancel) {
  ZINTRA_TRY_ASSIGN(TraceCommitment c, encode_trace(witness, plan, config, seed, cancel));
  absorb_trace_root(c, transcript);
  return c;
}

// A caller that uses encode_trace directly has to call this itself before it draws challenges that
// must depend on the trace.
void absorb_trace_root(const TraceCommitment& trace, Transcript& transcript) {
  transcript.absorb_bytes("trace_root", trace.root);
}

Result<TraceCommitment> encode_trace(const WitnessSet& witness, const ProofPlan& plan,
                                     const Config& config, const Seed& seed, CancelFlag cancel) {
  TraceCommitment c;
  // The seeds are set first because c.pool reads them when it builds the pool that gets committed.
  c.seeds = derive_chiplet_seeds(seed, plan.chiplet_count());
  // The message length is 2^num_vars of the whole pool, not of a single table. The resulting
  // length is kept because open_trace samples its indices against it.
  c.codeword_len =
      codeword_length(config.code_params(), uint64_t{1} << plan.pool.num_vars).codeword_len;
  const TracePool pool = c.pool(witness, plan, config);
  ZINTRA_TRY_ASSIGN(c.commitment,
                    commit_pooled_tables(c.codeword_len, pool.table_count(), pool, cancel));
  c.root = c.commitment.root();
  return c;
}

// The indices come from the transcript, so everything the queries must depend on has to be
// absorbed before this call.
Result<TraceOpening> open_trace(const TraceCommitment& trace, const WitnessSet& witness,
                                const ProofPlan& plan, const Config& config, Transcript& transcript,
                                CancelFlag cancel) {
  TraceOpening o;
  o.indices = sample_query_indices(transcript, config.num_queries, trace.codeword_len);
  const TracePool pool = trace.pool(witness, plan, config);
  ZINTRA_TRY_ASSIGN(o.opening, open_pooled_tables(trace.commitment, o.indices, trace.codeword_len,
                                                  pool.table_count(), pool, cancel));
  return o;
}

// gamma, beta and the lookup points are taken in this fixed order; drawing them in another order
// would give different values from the same transcript.
Result<BusChallenges> draw_bus_challenges(const Program& program, const Instance& instance,
                                          const WitnessSet& witness, Transcript& transcript) {
  BusChallenges c;
  c.gamma = transcript.challenge("bus_gamma");
  c.beta = transcript.challenge("bus_beta");
  ZINTRA_TRY_ASSIGN(c.lookup_points,
                    absorb_lookup_buses(program.permutation_checks, program.chiplet_defs,
                                        instance.num_rows, witness.chiplets, transcript));
  return c;
}

// Returns two lists in pool order. sources holds each table's columns as table_sources gives them,
// and constraint_sources holds the same columns after the fixed ones are substituted.
Result<ExpandedTables> expand_traces(const Program& program, const WitnessSet& witness) {
  const size_t n = program.chiplet_defs.size();
  // plan_proof reports unequal counts as an error; here they mean that a caller skipped planning,
  // so the check aborts.
  check(witness.chiplets.size() == n, "expand_traces: one chiplet trace per definition");
  ExpandedTables out;
  out.sources.reserve(n + 1);
  out.constraint_sources.reserve(n + 1);
  for (size_t i = 0; i < n; ++i) {
    const ChipletDef& def = program.chiplet_defs[i];
    const ColumnTrace& trace = witness.chiplets[i];
    ZINTRA_TRY_ASSIGN(std::vector<PolyVariant> sources,
                      table_sources(def.virtual_expander, trace.columns()));
    // The bus and constraint rules bound the table's columns by its virtual width.
    ZINTRA_TRY(check_virtual_width(sources, def.effective_virtual_layout().size()));
    // The substitution changes its argument, so it works on a copy and leaves sources as it was.
    std::vector<PolyVariant> substituted = sources;
    ZINTRA_TRY(substitute_fixed_columns(substituted, trace.num_vars(), substituted.size(),
                                        def.fixed_columns));
    out.sources.push_back(std::move(sources));
    out.constraint_sources.push_back(std::move(substituted));
  }
  const ColumnTrace& main = witness.main;
  ZINTRA_TRY_ASSIGN(std::vector<PolyVariant> sources,
                    table_sources(program.virtual_expander, main.columns()));
  const uint64_t width = program.virtual_column_layout.size();
  ZINTRA_TRY(check_virtual_width(sources, width));
  std::vector<PolyVariant> substituted = sources;
  ZINTRA_TRY(substitute_fixed_columns(substituted, main.num_vars(), width, program.fixed_columns));
  // The main table is appended after the chiplets, which keeps both lists in pool order.
  out.sources.push_back(std::move(sources));
  out.constraint_sources.push_back(std::move(substituted));
  return out;
}

// Rows, not log2 heights, in the order of the witness's chiplet traces.
std::vector<uint64_t> chiplet_rows(const WitnessSet& witness) {
  std::vector<uint64_t> rows;
  rows.reserve(witness.chiplets.size());
  for (const ColumnTrace& t : witness.chiplets) rows.push_back(t.num_rows());
  return rows;
}

// Takes the table proofs in pool order, and by value, so that their lists can be moved into the
// proof. Each optional root must come with its record, since a proof with only one of the two
// could not be read consistently.
Result<Proof> assemble_proof(std::vector<TableProof> tables, ProofSections s) {
  // Without this test, back() on an empty vector would be undefined.
  if (tables.empty()) return ProverError::invariant_violation("the pool holds no main table");
  check(s.h_root.has_value() == s.h_opening.has_value(),
        "assemble_proof: h root and h opening must come together");
  check(s.outer.has_value() == s.pad_root.has_value(),
        "assemble_proof: outer record and pad root must come together");
  Proof p;
  TableProof& main = tables.back();
  p.main_claims = {std::move(main.h_evals), std::move(main.logup_claims)};
  // Reads only eval_point and claimed_values, which the moves around it leave untouched.
  p.main_values = map_claim_vectors(main);
  p.main_sumcheck = std::move(main.sumcheck);
  const size_t chiplets = tables.size() - 1;
  p.chiplet_sumchecks.reserve(chiplets);
  p.chiplet_claims.reserve(chiplets);
  p.chiplet_values.reserve(chiplets);
  // Fills the three chiplet lists in step, so that one index names the same table in each.
  for (size_t i = 0; i < chiplets; ++i) {
    TableProof& t = tables[i];
    p.chiplet_values.push_back(map_claim_vectors(t));
    p.chiplet_sumchecks.push_back(std::move(t.sumcheck));
    p.chiplet_claims.push_back({std::move(t.h_evals), std::move(t.logup_claims)});
  }
  p.trace_root = s.trace_root;
  p.trace_opening = std::move(s.trace_opening);
  p.eval_sumcheck = std::move(s.eval_sumcheck);
  // The two evaluation lists change names here: the tensor row becomes eval_values0 and the
  // masters become eval_values1.
  p.eval_values0 = std::move(s.tensor_row);
  p.eval_values1 = std::move(s.masters);
  p.h_opening = std::move(s.h_opening);
  p.logup_h_root = s.h_root;
  p.chiplet_heights = std::move(s.chiplet_rows);
  p.outer = std::move(s.outer);
  p.pad_root = s.pad_root;
  return p;
}

}  // namespace zintra
