// The small program's proof, as the C entry hands it out, passes the test-side verifier against
// the statement decoded from its bundle; a spoiled witness is refused, its row named.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "field/subfield.h"
#include "statement/bundle_decode.h"
#include "statement/bundle_verify.h"
#include "testkit/example_program.h"
#include "testkit/verifier.h"
#include "zintra.h"

namespace zintra {
namespace {

const std::string LABEL = "example";

struct Proved {
  int32_t code = 0;
  std::string message;
  std::vector<uint8_t> proof;
};

Proved prove_example(const test::ExampleProgram& p) {
  const uint8_t seed[32] = {1};
  uint8_t* proof = nullptr;
  size_t proof_len = 0;
  ZintraError* error = nullptr;
  Proved out;
  out.code = zintra_prove_b128_default(p.bundle.data(), p.bundle.size(), p.witness.data(),
                                       p.witness.size(), nullptr, 0,
                                       reinterpret_cast<const uint8_t*>(LABEL.data()), LABEL.size(),
                                       seed, nullptr, &proof, &proof_len, &error);
  if (error != nullptr) out.message = zintra_error_message(error);
  out.proof.assign(proof, proof + proof_len);
  zintra_free_proof(proof, proof_len);
  zintra_free_error(error);
  return out;
}

TEST(VerifyExample, TheExampleProofVerifiesAgainstItsDecodedBundle) {
  test::ExampleProgram p = test::example_program();
  const AlignedBundle aligned(p.bundle);
  const Result<DecodedBundle> statement = decode_bundle(aligned.bytes());
  ASSERT_TRUE(statement.ok()) << statement.error().message();
  const Proved proved = prove_example(p);
  ASSERT_EQ(proved.code, ZINTRA_OK) << proved.message;
  EXPECT_EQ(test::verify_proof(statement.value(), LABEL, proved.proof), "ok");
  EXPECT_NE(test::verify_proof(statement.value(), "other", proved.proof), "ok");

  // y spoiled on one row: x[i + 1] = x[i] y[i] + s[i] fails there, and the proof is refused.
  p.y[100] ^= 1;
  Proved refused = prove_example(p);
  EXPECT_EQ(refused.code, ZINTRA_ERR_PROVER);
  EXPECT_EQ(refused.message, "Protocol error (prover): table example root step fails at row 100");
  EXPECT_TRUE(refused.proof.empty());
  p.y[100] ^= 1;

  // Every step holds, from another x[0]: only the public input's boundary fails.
  p.x[0] ^= 1;
  for (uint64_t i = 0; i + 1 < test::EXAMPLE_ROWS; ++i)
    p.x[i + 1] = mul_b32(p.x[i], p.y[i]) ^ p.s[i];
  refused = prove_example(p);
  EXPECT_EQ(refused.code, ZINTRA_ERR_PROVER);
  EXPECT_EQ(refused.message, "Protocol error (prover): table example boundary 0 fails at row 0");
}

}  // namespace
}  // namespace zintra
