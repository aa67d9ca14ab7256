#include "prover/prove_instance.h"

#include <gtest/gtest.h>

#include "chiplets/fingerprint.h"
#include "core/cancel.h"
#include "proof/proof.h"
#include "prover/statements.h"

namespace zintra {
namespace {

using namespace prover_test;

const std::array<uint8_t, 32> SEED{};

std::string prove(const Statement& s, CancelFlag cancel) {
  return outcome(
      prove_instance(s.program, s.instance, s.witness, Transcript(), s.config, SEED, cancel));
}

const std::string CANCELLED = text(ProverError::cancelled());

TEST(ProveInstance, ACancelAtEntryLetsThePlanningErrorsComeFirst) {
  uint8_t set = 1;
  Statement valid(2, 3);
  EXPECT_EQ(prove(valid, CancelFlag(&set)), CANCELLED);
  Statement bad_inputs(2, 3);
  bad_inputs.instance.public_inputs.push_back(B128(1, 0));
  EXPECT_EQ(prove(bad_inputs, CancelFlag(&set)),
            "Protocol error (prover): instance public input count does not match the program");
  Statement bad_shape(2, 3);
  bad_shape.program.num_columns = 3;
  EXPECT_EQ(prove(bad_shape, CancelFlag(&set)),
            "Protocol error (air): num_columns does not match the virtual column layout");
}

TEST(ProveInstance, PlanningPollsCancelOnceAfterItsLastCheck) {
  Statement s(2, 3);
  CancelCountdown first(1);
  EXPECT_EQ(prove(s, first.flag()), CANCELLED);
  EXPECT_EQ(first.polls(), 1u);
}

// A registry whose one entry, keyed by `def`'s fingerprint, counts its builder's calls and
// builds no kernel.
KernelRegistry counting_registry(const ChipletDef& def, int& calls) {
  KernelRegistryEntry entry;
  entry.factory = [] { return std::optional<ChipletDef>(); };
  entry.builder = [&calls](const SourceColumnMap&, std::span<const B128>,
                           std::span<const uint64_t>) {
    ++calls;
    return std::unique_ptr<ChipletKernel>();
  };
  return KernelRegistry::from_entries({{chiplet_fingerprint(def), std::move(entry)}});
}

TEST(ProveInstance, EveryChipletTableAsksTheGivenRegistryForItsKernels) {
  // Three tables of different widths: no two share a fingerprint.
  Statement s(1, 3);
  s.add_chiplet(2, 2);
  s.add_chiplet(3, 4);
  for (size_t i = 0; i < 2; ++i) {
    int calls = 0;
    const KernelRegistry registry = counting_registry(s.program.chiplet_defs[i], calls);
    const Result<Proof> counted = prove_instance_with_kernels(
        s.program, s.instance, s.witness, Transcript(), s.config, SEED, {}, registry);
    ASSERT_TRUE(counted.ok()) << counted.error().message();
    EXPECT_EQ(calls, 1) << i;
    // Without a kernel the proof is the generic evaluator's, whatever the registry.
    const Result<Proof> plain = prove_instance_with_kernels(
        s.program, s.instance, s.witness, Transcript(), s.config, SEED, {}, KernelRegistry{});
    ASSERT_TRUE(plain.ok());
    EXPECT_EQ(counted.value().main_sumcheck.round_polys, plain.value().main_sumcheck.round_polys);
    EXPECT_EQ(counted.value().eval_values1, plain.value().eval_values1);
  }
}

}  // namespace
}  // namespace zintra
