#include "prover/prove_instance.h"

#include <exception>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/block_cache.h"
#include "core/parallel.h"
#include "logup/h_tables.h"
#include "prover/pipeline.h"
#include "prover/table_context.h"
#include "prover/table_prover.h"
#include "prover/witness_check.h"
#include "reduction/eval_batch.h"
#include "reduction/hadamard_aux.h"
#include "reduction/outer_blocks.h"
#include "reduction/outer_proof.h"
#include "reduction/statement_rows.h"
#include "statement/lowered_constraints.h"

namespace zintra {
namespace {

Status cancel_check(CancelFlag cancel) {
  if (cancel_requested(cancel)) return ProverError::cancelled();
  return {};
}

// What every table's proof can have made ahead of its challenges, in pool order: its
// constraints lowered and its kernel key read, each of them a task of its own on the pool. Made
// only once the table shapes have passed, so every arena is in order.
struct TablesAhead {
  std::vector<std::optional<Result<CompiledConstraints>>> lowered;
  std::vector<std::optional<TableKey>> keys;
  std::vector<uint8_t> keyed;  // 1 where keys holds the table's key
};

TablesAhead tables_ahead(const Program& program, const WitnessSet& witness,
                         const ExpandedTables& expanded, const KernelRegistry& registry) {
  const size_t n = program.chiplet_defs.size();
  check(witness.chiplets.size() == n && expanded.constraint_sources.size() == n + 1,
        "tables_ahead: one chiplet trace and source list per definition");
  TablesAhead out;
  out.lowered.resize(n + 1);
  out.keys.resize(n + 1);
  out.keyed.assign(n + 1, 0);
  // Tasks 0..n read the keys, n+1..2n+1 lower the constraints.
  parallel_for(0, 2 * (n + 1), 1, [&](size_t lo, size_t hi) {
    for (size_t j = lo; j < hi; ++j) {
      const size_t t = j % (n + 1);
      const ConstraintAst& ast =
          t < n ? program.chiplet_defs[t].constraint_ast : program.constraint_ast;
      if (j <= n) {
        out.keys[t] = t < n ? chiplet_table_key(registry, program.chiplet_defs[t])
                            : main_table_key(registry, program);
        out.keyed[t] = 1;
        continue;
      }
      const uint64_t num_vars = t < n ? witness.chiplets[t].num_vars() : witness.main.num_vars();
      out.lowered[t].emplace(lower_constraints(ast, expanded.constraint_sources[t], num_vars));
    }
  });
  return out;
}

// Every table proof in pool order, each lent its LogUp prep and handing it back to its slot.
Result<std::vector<TableProof>> prove_tables(
    const Program& program, const Instance& instance, const WitnessSet& witness,
    const ProofPlan& plan, const SeedList& seeds, const ExpandedTables& expanded,
    LogUpCommitment& logup, const BusChallenges& buses, const KernelRegistry& registry,
    Transcript& transcript, const Config& config, CancelFlag cancel, OneTimePad* pad,
    const std::vector<Instance>& instances, TablesAhead& ahead, BackgroundTasks& background,
    WitnessChecks checks) {
  const size_t n = plan.chiplet_count();
  std::vector<TableProof> proofs;
  proofs.reserve(n + 1);
  Status refused;  // the first table whose witness fails
  for (size_t t = 0; t <= n; ++t) {
    ZINTRA_TRY(cancel_check(cancel));
    TableContext ctx = t < n ? chiplet_table_context(t, program, instances, plan, seeds)
                             : main_table_context(program, instance, plan, seeds);
    if (t < ahead.lowered.size() && ahead.lowered[t]) ctx.lowered = &*ahead.lowered[t];
    if (t < ahead.keyed.size() && ahead.keyed[t]) ctx.key = &ahead.keys[t];
    ctx.background = &background;
    ctx.check_witness = checks == WitnessChecks::On;
    std::optional<LogUpPrep> prep = std::move(logup.preps[t]);
    logup.preps[t].reset();
    auto prove = t < n ? prove_chiplet_table : prove_main_table;
    ZINTRA_TRY_ASSIGN(ProvedTable proved,
                      prove(ctx, transcript, config.zero_knowledge, expanded.constraint_sources[t],
                            expanded.sources[t], std::move(prep), buses, registry, cancel, pad));
    proofs.push_back(std::move(proved.proof));
    logup.preps[t] = std::move(proved.prep);
    if (refused.ok()) refused = std::move(proved.witness);
  }
  ZINTRA_TRY(std::move(refused));
  return proofs;
}

}  // namespace

Result<Proof> prove_instance(const Program& program, const Instance& instance,
                             const WitnessSet& witness, Transcript transcript, const Config& config,
                             const std::array<uint8_t, 32>& seed, CancelFlag cancel) {
  return prove_instance_with_kernels(program, instance, witness, std::move(transcript), config,
                                     seed, cancel, KernelRegistry::with_builtins());
}

namespace {

OuterSizes outer_sizes(const PadCommitment& pads) { return {pads.entry_count, pads.aux_count}; }

// Releases an oracle's rows on the pool: each row is wiped as it is freed (a few MiB in all,
// which one thread takes a while to zero).
void release_rows(OracleRows& rows) {
  parallel_for(0, rows.size(), 1, [&](size_t lo, size_t hi) {
    for (size_t i = lo; i < hi; ++i) WipedVector<B128>().swap(rows[i]);
  });
  rows.clear();
}

}  // namespace

Result<OuterStatement> pool_outer_record(const MaskedProofRecords& r) {
  check(r.p0 <= UINT32_MAX, "outer statement: pad position past 32 bits");
  const EvalClaimFields fields{r.eval.eta, r.eval.rho, r.eval.rmix, r.eval.point};
  OuterStatement outer;
  ZINTRA_TRY_ASSIGN(outer.eval,
                    build_eval_claim_block(r.plan.pool.layouts, r.tables, fields,
                                           static_cast<uint32_t>(r.p0), outer_sizes(*r.pads)));
  const std::span<const B128> entries(r.pads->pads.entries.data(), r.pads->pads.entries.size());
  ZINTRA_TRY_ASSIGN(outer.ring_triples, build_ring_gadget_block(outer.eval, entries));
  return outer;
}

Status prove_outer_section(MaskedProofRecords& r, Transcript& transcript, const Config& config,
                           const std::array<uint8_t, 32>& seed, CancelFlag cancel) {
  std::optional<PadCommitment> pads = std::move(r.pads);
  r.pads.reset();
  ZINTRA_TRY(cancel_check(cancel));
  HadamardWires wires;
  for (const TableProof& t : r.tables)
    wires.insert(wires.end(), t.product_triples.begin(), t.product_triples.end());
  wires.insert(wires.end(), r.outer->ring_triples.begin(), r.outer->ring_triples.end());
  // The table blocks and the vanisher's codeword on one side, the auxiliary oracle (which
  // reads and writes the transcript) on the other; errors are returned in that order.
  Status blocks;
  std::optional<Result<std::vector<B128>>> vanisher;
  std::optional<Result<LigeroOracle>> aux_result;
  const Wiped<PadSeed> seed_copy(seed);
  join(
      [&] {
        Result<std::vector<OuterBlock>> b =
            build_outer_blocks(r.tables, config, r.buses, outer_sizes(*pads));
        if (!b.ok()) {
          blocks = std::move(b).error();
          return;
        }
        r.outer->blocks = std::move(b).value();
        vanisher.emplace(outer_vanisher(pads->code));
      },
      [&] { aux_result.emplace(commit_hadamard_aux(*pads, transcript, *seed_copy, wires, cancel)); });
  ZINTRA_TRY(std::move(blocks));
  if (!vanisher->ok()) return std::move(*vanisher).error();
  if (!aux_result->ok()) return std::move(*aux_result).error();
  const LigeroOracle& pad_oracle = pads->oracle;
  const LigeroOracle& aux_oracle = aux_result->value();
  const StatementRows statement(*r.outer);
  ZINTRA_TRY_ASSIGN(r.sections.outer,
                    prove_outer(*pads, transcript, statement, pad_oracle, aux_oracle,
                                vanisher->value(), cancel));
  r.sections.pad_root = pad_oracle.root();
  release_rows(aux_result->value().rows);
  release_rows(pads->oracle.rows);
  return {};
}

namespace {

// Every phase up to the openings, and the pad consumption check. With zero knowledge the
// records are complete up to the outer proof.
Result<MaskedProofRecords> prove_records(const Program& program, const Instance& instance,
                                         const WitnessSet& witness, Transcript& transcript,
                                         const Config& config, const std::array<uint8_t, 32>& seed,
                                         CancelFlag cancel, const KernelRegistry& registry,
                                         PadAdjuster adjust_pad, WitnessChecks checks) {
  MaskedProofRecords r;
  // Every refusal of the statement and its plans comes before any work on the witness's
  // values. The traces are expanded once, beside the planning: the expansion only views the
  // columns, and what it finds waits for the plan. An expansion error is returned after the
  // bus challenges, an abort of it once the plan has passed.
  std::optional<Result<ProofPlan>> planned;
  std::optional<Result<ExpandedTables>> expanded_traces;
  std::exception_ptr expansion_abort;
  join([&] { planned.emplace(plan_proof(program, instance, witness, config)); },
       [&] {
         try {
           expanded_traces.emplace(expand_traces(program, witness));
         } catch (...) {
           expansion_abort = std::current_exception();
         }
       });
  ZINTRA_TRY_ASSIGN(r.plan, std::move(*planned));
  ZINTRA_TRY(cancel_check(cancel));
  if (expansion_abort) std::rethrow_exception(expansion_abort);
  const Result<ExpandedTables> expansion = std::move(*expanded_traces);
  // Up to the LogUp commitment the proof runs on two sides: the trace commitment and every
  // phase that reads or writes the transcript on one, the lowering of the tables' constraints
  // and the reading of their kernel keys (which read neither) on the other. The encoding runs
  // beside the program id. Every error is returned where its phase stands in the order of the
  // proof; a lowering's error where its table compiles.
  std::optional<TraceCommitment> committed;
  std::optional<LogUpCommitment> logup_commitment;
  const auto transcript_side = [&]() -> Status {
    std::optional<Result<TraceCommitment>> encoded;
    ProgramId id{};
    join([&] { encoded.emplace(encode_trace(witness, r.plan, config, seed, cancel)); },
         [&] { id = compute_program_id(program, program.chiplet_defs, program.inline_chiplets); });
    bind_statement(id, program, instance, witness, r.plan, config, transcript);
    ZINTRA_TRY_ASSIGN(TraceCommitment trace, std::move(*encoded));
    absorb_trace_root(trace, transcript);
    const TraceCommitment& t = committed.emplace(std::move(trace));
    ZINTRA_TRY(cancel_check(cancel));
    {
      const Wiped<PadSeed> seed_copy(seed);
      ZINTRA_TRY_ASSIGN(r.pads, commit_pads(r.plan.sites, r.plan.pool.max_num_vars(), transcript,
                                            config, *seed_copy, cancel));
    }
    if (r.pads && adjust_pad) adjust_pad(r.pads->pads);
    ZINTRA_TRY_ASSIGN(r.buses, draw_bus_challenges(program, instance, witness, transcript));
    if (!expansion.ok()) return expansion.error();
    const std::vector<LogUpTable> bus_tables =
        logup_tables(expansion.value().constraint_sources, program.chiplet_defs,
                     program.permutation_checks, r.plan.emit_rank_plans);
    ZINTRA_TRY_ASSIGN(LogUpCommitment logup,
                      commit_logup_h_tables(bus_tables, r.plan.pool, t.seeds, r.buses, transcript,
                                            config, cancel));
    logup_commitment.emplace(std::move(logup));
    return {};
  };
  Status front;
  TablesAhead ahead;
  join([&] { front = transcript_side(); },
       [&] {
         if (expansion.ok()) ahead = tables_ahead(program, witness, expansion.value(), registry);
       });
  ZINTRA_TRY(std::move(front));
  const ProofPlan& plan = r.plan;
  const TraceCommitment& trace = *committed;
  OneTimePad* const pad = r.pads ? &r.pads->pads : nullptr;
  const ExpandedTables& expanded = expansion.value();
  LogUpCommitment& logup = *logup_commitment;
  r.chiplet_instances = chiplet_instances(witness);
  // The table proofs' large working structures are freed here beside the later phases; after
  // everything they may point into, so they are gone before it is.
  BackgroundTasks background;
  ZINTRA_TRY_ASSIGN(r.tables, prove_tables(program, instance, witness, plan, trace.seeds, expanded,
                                           logup, r.buses, registry, transcript, config, cancel,
                                           pad, r.chiplet_instances, ahead, background, checks));
  // A witness that fails a table refuses the proof before its buses are looked at.
  if (checks == WitnessChecks::On)
    ZINTRA_TRY(check_bus_balance(program,
                                 logup_tables(expanded.constraint_sources, program.chiplet_defs,
                                              program.permutation_checks, plan.emit_rank_plans),
                                 logup, r.buses, cancel));
  ZINTRA_TRY(cancel_check(cancel));
  r.p0 = pad ? pad->pos : 0;

  ZINTRA_TRY_ASSIGN(r.eval, prepare_eval_batch(plan.pool, r.tables, expanded.sources, logup,
                                               trace.seeds, config, transcript, cancel, pad));
  ZINTRA_TRY(cancel_check(cancel));

  // The outer record reads only the finished table proofs, the batched evaluation and the
  // pad: it is built beside the openings, which read and write the transcript. Errors are
  // returned in the order the phases have.
  std::optional<Result<TraceOpening>> opened;
  Status h_opened;
  std::optional<Result<OuterStatement>> outer;
  const auto open = [&] {
    opened.emplace(open_trace(trace, witness, plan, config, transcript, cancel));
    if (!opened->ok() || !logup.tree) return;
    const HTablePool h_pool(logup, plan.pool, config);
    auto h = open_pooled_h_tables(*logup.tree, opened->value().indices, trace.codeword_len,
                                  logup.pooled.size(), h_pool, cancel);
    if (!h.ok()) {
      h_opened = std::move(h).error();
      return;
    }
    r.sections.h_opening = std::move(h).value();
    r.sections.h_root = logup.tree->root();
  };
  if (pad) {
    join(open, [&] { outer.emplace(pool_outer_record(r)); });
  } else {
    open();
  }
  if (!opened->ok()) return std::move(*opened).error();
  TraceOpening& opening = opened->value();
  ZINTRA_TRY(std::move(h_opened));
  ZINTRA_TRY(cancel_check(cancel));
  if (pad) {
    if (!outer->ok()) return std::move(*outer).error();
    r.outer = std::move(*outer).value();
  }
  // Every pad entry masks one scalar: an entry left over means the sizing and the consumers
  // disagree, and the outer statement would point past what was sent.
  if (pad && pad->pos != pad->entries.size())
    return ProverError::invariant_violation(
        "masking sites consumed fewer pad entries than the statement holds");

  r.sections.trace_root = trace.root;
  r.sections.trace_opening = std::move(opening.opening);
  r.sections.chiplet_rows = chiplet_rows(witness);
  return r;
}

}  // namespace

Result<Proof> prove_instance_with_kernels(const Program& program, const Instance& instance,
                                          const WitnessSet& witness, Transcript transcript,
                                          const Config& config, const std::array<uint8_t, 32>& seed,
                                          CancelFlag cancel, const KernelRegistry& registry,
                                          WitnessChecks checks) {
  const CallBlockCache call_blocks;  // large blocks released by one phase serve the next
  ZINTRA_TRY_ASSIGN(MaskedProofRecords r,
                    prove_records(program, instance, witness, transcript, config, seed, cancel,
                                  registry, nullptr, checks));
  if (r.outer.has_value() != r.pads.has_value())
    return ProverError::invariant_violation(
        "the pool's outer record exists iff the pad is committed");
  if (r.pads) {
    ZINTRA_TRY(prove_outer_section(r, transcript, config, seed, cancel));
  }
  ProofSections& sections = r.sections;
  sections.eval_sumcheck = std::move(r.eval.sumcheck);
  sections.tensor_row = std::move(r.eval.tensor_row);
  sections.masters = std::move(r.eval.masters);
  return assemble_proof(std::move(r.tables), std::move(sections));
}

Result<MaskedProofRecords> prove_masked_records_for_testing(
    const Program& program, const Instance& instance, const WitnessSet& witness,
    Transcript transcript, const Config& config, const std::array<uint8_t, 32>& seed,
    CancelFlag cancel, PadAdjuster adjust_pad, WitnessChecks checks) {
  return prove_records(program, instance, witness, transcript, config, seed, cancel,
                       KernelRegistry::with_builtins(), adjust_pad, checks);
}

}  // namespace zintra
