#include <gtest/gtest.h>

#include <vector>

#include "prover/proof_cases.h"

namespace zintra {
namespace {

using namespace proof_cases;

// Every byte of the few-KB proof with zero knowledge on, XOR 0x01 and XOR 0x80.
TEST(VerifyZkProofSlow, RejectsEverySingleByteChange) {
  Case c = small_case();
  c.config.zero_knowledge = true;
  c.config.outer_queries = 4;
  std::vector<size_t> positions(prove(c).size());
  for (size_t i = 0; i < positions.size(); ++i) positions[i] = i;
  expect_flips_rejected(c, positions);
}

}  // namespace
}  // namespace zintra
