// The prover of one statement: every phase of a proof in its fixed order, on the worker pool.
#pragma once

#include <array>
#include <cstdint>

#include "chiplets/registry.h"
#include "core/cancel.h"
#include "core/result.h"
#include "multilinear/column_trace.h"
#include "proof/proof.h"
#include "statement/program.h"
#include "transcript/transcript.h"

namespace zintra {

// Proves that `witness` satisfies `program` for `instance`. The transcript already holds the
// domain tag and the caller's label. Must run on a worker of the process-wide pool. A set
// cancel flag ends it with ProverError::cancelled(). The table proofs use the built-in kernels.
Result<Proof> prove_instance(const Program& program, const Instance& instance,
                             const WitnessSet& witness, Transcript transcript, const Config& config,
                             const std::array<uint8_t, 32>& seed, CancelFlag cancel);

// The same with the kernels of `registry` (tests give an empty or a counting one).
Result<Proof> prove_instance_with_kernels(const Program& program, const Instance& instance,
                             const WitnessSet& witness, Transcript transcript, const Config& config,
                             const std::array<uint8_t, 32>& seed, CancelFlag cancel,
                             const KernelRegistry& registry);

}  // namespace zintra
