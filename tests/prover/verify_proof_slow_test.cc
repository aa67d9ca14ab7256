#include <gtest/gtest.h>

#include <vector>

#include "prover/proof_cases.h"

namespace zintra {
namespace {

using namespace proof_cases;

// Every byte of the few-KB proof, XOR 0x01 and XOR 0x80.
TEST(VerifyProofSlow, RejectsEverySingleByteChange) {
  const Case c = small_case();
  std::vector<size_t> positions(prove(c).size());
  for (size_t i = 0; i < positions.size(); ++i) positions[i] = i;
  expect_flips_rejected(c, positions);
}

}  // namespace
}  // namespace zintra
