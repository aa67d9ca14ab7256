// The NTT chiplet: one registered parameter set and a multiply-accumulate size k give the
// schedule (for k > 0 one MAC of k outputs and one term), the column layout, the fixed
// columns, the four "coef" bus endpoints, the constraint program and the ChipletDef named
// "NttChiplet" that carries them. The registry's factory and kernel builder both build it
// here, so the fingerprinted definition and the bound layout come from one function.
#pragma once

#include <cstdint>
#include <optional>

#include "chiplets/ntt/layout.h"
#include "chiplets/ntt/wiring.h"
#include "statement/program.h"

namespace zintra {

struct NttChiplet {
  ChipletDef def;
  PqcWiring wiring;
  NttLayout layout;
  uint64_t num_rows = 0;

  // Reads log_n, barrett, q, zeta and n_inv of params; k sizes the MAC step. None on any
  // failure, whose report is dropped. Deterministic.
  static std::optional<NttChiplet> build(const NttParams& params, uint64_t k);
  // The chiplet of any schedule, intermediate labels taken from next_label: build's steps 2
  // on. Tables of other schedules share the definition's fingerprint only when their column
  // types, roots and buses agree, which q and the MAC size decide.
  static std::optional<NttChiplet> from_steps(const NttParams& params,
                                              std::vector<WiringStep> steps, uint32_t next_label);
};

// The schedule of the chiplet with k outputs: a = [[1], .., [k]], term k + 1, outputs
// k + 2 .. 2k + 1, sign 0; empty for k = 0. Labels are taken from next_label (starting at 1);
// none when the counter runs out, the MAC shape's error otherwise.
std::optional<Result<std::vector<WiringStep>>> ntt_builtin_steps(uint64_t k, uint32_t& next_label);

// The definition NttChiplet::build makes with params.k, once it passes
// ChipletDef::validate; none otherwise.
std::optional<ChipletDef> ntt_chiplet_factory(const NttParams& params);

}  // namespace zintra
