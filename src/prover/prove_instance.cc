#include "prover/prove_instance.h"

namespace zintra {

Result<Proof> prove_instance(const Program&, const Instance&, const WitnessSet&, Transcript,
                             const Config&, const std::array<uint8_t, 32>&, CancelFlag) {
  // The proving phases are not part of the library yet.
  return ProverError::protocol("prover", "proving pipeline not built");
}

}  // namespace zintra
