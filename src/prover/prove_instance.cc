#include "prover/prove_instance.h"

#include <optional>
#include <utility>
#include <vector>

#include "logup/h_tables.h"
#include "prover/pipeline.h"
#include "prover/table_context.h"
#include "prover/table_prover.h"
#include "reduction/eval_batch.h"

namespace zintra {
namespace {

Status cancel_check(CancelFlag cancel) {
  if (cancel_requested(cancel)) return ProverError::cancelled();
  return {};
}

// Every table proof in pool order, each lent its LogUp prep and handing it back to its slot.
Result<std::vector<TableProof>> prove_tables(const Program& program, const Instance& instance,
                                             const WitnessSet& witness, const ProofPlan& plan,
                                             const SeedList& seeds, const ExpandedTables& expanded,
                                             LogUpCommitment& logup, const BusChallenges& buses,
                                             const KernelRegistry& registry, Transcript& transcript,
                                             const Config& config, CancelFlag cancel,
                                             OneTimePad* pad) {
  const size_t n = plan.chiplet_count();
  const std::vector<Instance> instances = chiplet_instances(witness);
  std::vector<TableProof> proofs;
  proofs.reserve(n + 1);
  for (size_t t = 0; t <= n; ++t) {
    ZINTRA_TRY(cancel_check(cancel));
    const TableContext ctx = t < n ? chiplet_table_context(t, program, instances, plan, seeds)
                                   : main_table_context(program, instance, plan, seeds);
    std::optional<LogUpPrep> prep = std::move(logup.preps[t]);
    logup.preps[t].reset();
    auto prove = t < n ? prove_chiplet_table : prove_main_table;
    ZINTRA_TRY_ASSIGN(ProvedTable proved,
                      prove(ctx, transcript, config.zero_knowledge, expanded.constraint_sources[t],
                            expanded.sources[t], std::move(prep), buses, registry, cancel, pad));
    proofs.push_back(std::move(proved.proof));
    logup.preps[t] = std::move(proved.prep);
  }
  return proofs;
}

}  // namespace

Result<Proof> prove_instance(const Program& program, const Instance& instance,
                             const WitnessSet& witness, Transcript transcript, const Config& config,
                             const std::array<uint8_t, 32>& seed, CancelFlag cancel) {
  return prove_instance_with_kernels(program, instance, witness, std::move(transcript), config,
                                    seed, cancel, KernelRegistry::with_builtins());
}

Result<Proof> prove_instance_with_kernels(const Program& program, const Instance& instance,
                             const WitnessSet& witness, Transcript transcript, const Config& config,
                             const std::array<uint8_t, 32>& seed, CancelFlag cancel,
                             const KernelRegistry& registry) {
  ZINTRA_TRY_ASSIGN(const ProofPlan plan, plan_proof(program, instance, witness, config));
  ZINTRA_TRY(cancel_check(cancel));
  bind_statement(program, instance, witness, plan, config, transcript);
  ZINTRA_TRY_ASSIGN(const TraceCommitment trace,
                    commit_trace(witness, plan, config, seed, transcript, cancel));
  ZINTRA_TRY(cancel_check(cancel));
  // Without the pad commitment a proof would go out unmasked: refuse rather than pass an
  // unmasked proof for a zero-knowledge one.
  if (config.zero_knowledge) return ProverError::protocol("prover", "zero knowledge not built");
  OneTimePad* const pad = nullptr;
  ZINTRA_TRY_ASSIGN(const BusChallenges buses,
                    draw_bus_challenges(program, instance, witness, transcript));
  ZINTRA_TRY_ASSIGN(const ExpandedTables expanded, expand_traces(program, witness));

  const std::vector<LogUpTable> bus_tables =
      logup_tables(expanded.constraint_sources, program.chiplet_defs, program.permutation_checks,
                   plan.emit_rank_plans);
  ZINTRA_TRY_ASSIGN(LogUpCommitment logup,
                    commit_logup_h_tables(bus_tables, plan.pool, trace.seeds, buses, transcript,
                                          config, cancel));
  ZINTRA_TRY_ASSIGN(std::vector<TableProof> tables,
                    prove_tables(program, instance, witness, plan, trace.seeds, expanded, logup,
                                 buses, registry, transcript, config, cancel, pad));
  ZINTRA_TRY(cancel_check(cancel));

  ZINTRA_TRY_ASSIGN(EvalBatchResult eval,
                    prepare_eval_batch(plan.pool, tables, expanded.sources, logup, trace.seeds,
                                       config, transcript, cancel, pad));
  ZINTRA_TRY(cancel_check(cancel));

  ZINTRA_TRY_ASSIGN(TraceOpening opening,
                    open_trace(trace, witness, plan, config, transcript, cancel));
  ProofSections sections;
  if (logup.tree) {
    const HTablePool h_pool(logup, plan.pool, config);
    ZINTRA_TRY_ASSIGN(sections.h_opening,
                      open_pooled_h_tables(*logup.tree, opening.indices,
                                           trace.codeword_len,
                                           logup.pooled.size(), h_pool, cancel));
    sections.h_root = logup.tree->root();
  }
  ZINTRA_TRY(cancel_check(cancel));

  sections.trace_root = trace.root;
  sections.trace_opening = std::move(opening.opening);
  sections.eval_sumcheck = std::move(eval.sumcheck);
  sections.tensor_row = std::move(eval.tensor_row);
  sections.masters = std::move(eval.masters);
  sections.chiplet_rows = chiplet_rows(witness);
  return assemble_proof(std::move(tables), std::move(sections));
}

}  // namespace zintra
