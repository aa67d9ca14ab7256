// The prover of one statement: every phase of a proof in its fixed order, on the worker pool.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "chiplets/registry.h"
#include "core/cancel.h"
#include "core/result.h"
#include "multilinear/column_trace.h"
#include "proof/proof.h"
#include "proof/table_proof.h"
#include "prover/pipeline.h"
#include "prover/witness_check.h"
#include "reduction/eval_batch.h"
#include "reduction/outer_statement.h"
#include "reduction/pad_commitment.h"
#include "statement/program.h"
#include "transcript/transcript.h"

namespace zintra {

// Proves that `witness` satisfies `program` for `instance`. The transcript already holds the
// domain tag and the caller's label. Must run on a worker of the process-wide pool. A set
// cancel flag ends it with ProverError::cancelled(). The table proofs use the built-in kernels.
Result<Proof> prove_instance(const Program& program, const Instance& instance,
                             const WitnessSet& witness, Transcript transcript, const Config& config,
                             const std::array<uint8_t, 32>& seed, CancelFlag cancel);

// The same with the kernels of `registry` (tests give an empty or a counting one). With
// WitnessChecks::Off a false witness gets a proof (benchmarks measure the checks' cost, tests
// give verifiers proofs to reject); the library itself never passes it.
Result<Proof> prove_instance_with_kernels(const Program& program, const Instance& instance,
                                          const WitnessSet& witness, Transcript transcript,
                                          const Config& config, const std::array<uint8_t, 32>& seed,
                                          CancelFlag cancel, const KernelRegistry& registry,
                                          WitnessChecks checks = WitnessChecks::On);

// Test seam: what a proof has assembled when its outer proof would start, for checks of the
// masking while no zero-knowledge proof leaves the prover. `adjust_pad`, when given, edits the
// committed pad before anything reads it.
struct MaskedProofRecords {
  ProofPlan plan;                        // the table proofs borrow from it
  std::vector<Instance> chiplet_instances;  // and from these
  std::optional<PadCommitment> pads;  // the pad as consumed; none without zero knowledge
  BusChallenges buses;
  std::vector<TableProof> tables;  // pool order
  uint64_t p0 = 0;                 // pad position after the table proofs
  EvalBatchResult eval;
  // With a pad: the evaluation claim block and the ring triples; the table blocks are added
  // when the outer proof starts.
  std::optional<OuterStatement> outer;
  ProofSections sections;  // without the evaluation records, which stay in `eval`
};
using PadAdjuster = void (*)(OneTimePad&);

// The last phases with zero knowledge, callable on their own: the evaluation claim block and
// its ring triples, from the finished table proofs, the batched evaluation and the pad; then
// the outer proof (the table blocks, the product wires of the tables and of the ring gadget,
// the auxiliary oracle and the outer section over it and the kept pad oracle), which fills
// the sections' outer record and pad root and releases the pad commitment (its codewords and
// filler seed wiped).
Result<OuterStatement> pool_outer_record(const MaskedProofRecords& r);
Status prove_outer_section(MaskedProofRecords& r, Transcript& transcript, const Config& config,
                           const std::array<uint8_t, 32>& seed, CancelFlag cancel);
Result<MaskedProofRecords> prove_masked_records_for_testing(
    const Program& program, const Instance& instance, const WitnessSet& witness,
    Transcript transcript, const Config& config, const std::array<uint8_t, 32>& seed,
    CancelFlag cancel, PadAdjuster adjust_pad = nullptr, WitnessChecks checks = WitnessChecks::On);

}  // namespace zintra
