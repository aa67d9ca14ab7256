// The prove driver: one admitted prove request, from the bundle's bytes to the proof's bytes or
// an error code with its message.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <variant>

#include "core/cancel.h"
#include "core/result.h"
#include "driver/driver_error.h"
#include "driver/proof_writer.h"
#include "multilinear/column_trace.h"
#include "proof/proof.h"
#include "statement/program.h"
#include "transcript/transcript.h"
#include "zintra.h"

namespace zintra {

class [[nodiscard]] ProveOutcome {
 public:
  ProveOutcome(ProofBytes proof) : v_(std::move(proof)) {}   // NOLINT
  ProveOutcome(DriverError error) : v_(std::move(error)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  ProofBytes& proof() { return std::get<0>(v_); }
  const DriverError& error() const { return std::get<1>(v_); }

 private:
  std::variant<ProofBytes, DriverError> v_;
};

// Verifies and decodes the bundle (code 8 for any failure there), interns the label (code 1),
// checks every witness table's column count against the layouts (code 1; another number of
// chiplet witnesses than definitions code 9) before any record is read, imports the caller's
// witness (codes 1 to 4) and checks its column types against the layouts (code 4), runs
// prove_job on the worker pool (built here on first use) and writes the proof; a cancellation
// is code 6, any other prover error code 9. Once the pool is up, every step runs on it. Aborts
// propagate to the caller. Called by the C entry under its prove lock.
ProveOutcome prove_bundle(std::span<const uint8_t> bundle,
                          std::span<const ZintraWitnessColumn> main_witness,
                          std::span<const ZintraChipletWitness> chiplet_witnesses,
                          std::span<const uint8_t> label, const std::array<uint8_t, 32>& seed,
                          CancelFlag cancel);

// The work run on the pool: a Transcript holding "zintra-transcript-v1" and the label bytes,
// then prove_instance.
Result<Proof> prove_job(std::span<const uint8_t> label, const Program& program,
                        const Instance& instance, const WitnessSet& witness, const Config& config,
                        const std::array<uint8_t, 32>& seed, CancelFlag cancel);

// Test seam: while set, prove_job calls this in place of prove_instance.
using ProveInstanceFn = Result<Proof> (*)(const Program&, const Instance&, const WitnessSet&,
                                          Transcript, const Config&, const std::array<uint8_t, 32>&,
                                          CancelFlag);
void set_prove_instance_for_testing(ProveInstanceFn fn);

}  // namespace zintra
