#include "prover/prove_instance.h"

#include "prover/pipeline.h"

namespace zintra {
namespace {

Status cancel_check(CancelFlag cancel) {
  if (cancel_requested(cancel)) return ProverError::cancelled();
  return {};
}

}  // namespace

Result<Proof> prove_instance(const Program& program, const Instance& instance,
                             const WitnessSet& witness, Transcript transcript, const Config& config,
                             const std::array<uint8_t, 32>& seed, CancelFlag cancel) {
  ZINTRA_TRY_ASSIGN(const ProofPlan plan, plan_proof(program, instance, witness, config));
  ZINTRA_TRY(cancel_check(cancel));
  bind_statement(program, instance, witness, plan, config, transcript);
  ZINTRA_TRY_ASSIGN(const TraceCommitment trace,
                    commit_trace(witness, plan, config, seed, transcript, cancel));
  ZINTRA_TRY(cancel_check(cancel));
  // Without the pad commitment a proof would go out unmasked: refuse rather than pass an
  // unmasked proof for a zero-knowledge one.
  if (config.zero_knowledge) return ProverError::protocol("prover", "zero knowledge not built");
  ZINTRA_TRY_ASSIGN(const BusChallenges buses,
                    draw_bus_challenges(program, instance, witness, transcript));
  ZINTRA_TRY_ASSIGN(const ExpandedTables expanded, expand_traces(program, witness));
  // The LogUp h tables, the table proofs and everything after them are not part of the
  // library yet.
  return ProverError::protocol("prover", "proving pipeline not built");
}

}  // namespace zintra
