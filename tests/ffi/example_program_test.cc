// The example's program and witness, as the example passes them, prove: a refusal anywhere
// would make the example show an error instead of a proof.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "testkit/bundle_builder.h"
#include "testkit/example_program.h"
#include "testkit/host_witness.h"
#include "zintra.h"

namespace zintra {
namespace {

TEST(ExampleProgram, Proves) {
  const std::vector<uint8_t> bits = test::example_bits();
  const test::BundleDesc program = test::bit_program(bits);
  const std::vector<uint8_t> bundle = test::build_bundle(program);
  const test::HostWitness witness(*program.main_trace);
  ASSERT_EQ(witness.num_columns(), 1u);
  EXPECT_EQ(witness.columns()[0].col_type, 0);
  EXPECT_EQ(witness.columns()[0].num_rows, bits.size());
  EXPECT_EQ(std::memcmp(witness.columns()[0].data, bits.data(), bits.size()), 0);

  const uint8_t seed[32] = {1};
  uint8_t* proof = nullptr;
  size_t proof_len = 0;
  ZintraError* error = nullptr;
  const int32_t code = zintra_prove_b128_default(
      bundle.data(), bundle.size(), witness.columns(), witness.num_columns(), nullptr, 0,
      reinterpret_cast<const uint8_t*>("example"), 7, seed, nullptr, &proof, &proof_len, &error);
  const std::string message = error != nullptr ? zintra_error_message(error) : "";
  EXPECT_EQ(code, ZINTRA_OK) << message;
  EXPECT_GT(proof_len, 0u);
  zintra_free_proof(proof, proof_len);
  zintra_free_error(error);
}

// Each column gets its own buffer aligned to the widest element, holding the column's bytes.
TEST(HostWitness, AlignedCopiesOfEveryColumn) {
  test::TraceDesc trace;
  trace.num_rows = 4;
  trace.columns = std::vector<test::TraceColumnDesc>{test::counting_column(5, 4, 7),
                                                     test::counting_column(0, 4),
                                                     test::counting_column(3, 4, 100)};
  const test::HostWitness witness(trace);
  ASSERT_EQ(witness.num_columns(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    const ZintraWitnessColumn& c = witness.columns()[i];
    const test::Bytes& want = *(*trace.columns)[i].data;
    EXPECT_EQ(c.col_type, *(*trace.columns)[i].col_type);
    EXPECT_EQ(c.num_rows, 4u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(c.data) % 8, 0u);
    EXPECT_EQ(std::memcmp(c.data, want.data(), want.size()), 0) << "column " << i;
  }
}

}  // namespace
}  // namespace zintra
