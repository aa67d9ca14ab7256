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
  // The trace commitment is not part of the library yet.
  return ProverError::protocol("prover", "proving pipeline not built");
}

}  // namespace zintra
