#include "prover/prove_instance.h"

#include <gtest/gtest.h>

#include "core/cancel.h"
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

}  // namespace
}  // namespace zintra
