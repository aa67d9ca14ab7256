// The example's program: its witness satisfies it, and its proof through the C entry verifies;
// the host witness copies other tests hand to the C entry.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "field/basis.h"
#include "field/column_element.h"
#include "field/subfield.h"
#include "statement/bundle_decode.h"
#include "testkit/bundle_builder.h"
#include "testkit/example_program.h"
#include "testkit/host_witness.h"
#include "testkit/verifier.h"
#include "zintra.h"

namespace zintra {
namespace {

constexpr char LABEL[] = "example";

// The witness satisfies the program row by row, read through the library's own lift and
// multiplication (the example computes its products bit by bit in the B32 polynomial basis).
TEST(ExampleProgram, WitnessSatisfiesEveryConstraint) {
  const test::ExampleProgram p = test::example_program();
  ASSERT_EQ(p.witness.size(), 4u);
  const uint8_t types[] = {0, 3, 3, 0};
  const void* data[] = {p.s.data(), p.x.data(), p.y.data(), p.last.data()};
  for (size_t c = 0; c < 4; ++c) {
    EXPECT_EQ(p.witness[c].col_type, types[c]) << c;
    EXPECT_EQ(p.witness[c].num_rows, test::EXAMPLE_ROWS) << c;
    EXPECT_EQ(p.witness[c].data, data[c]) << c;
  }
  EXPECT_EQ(apply_basis_rows(INTERNAL_TO_CANONICAL_32, p.x[0]), test::EXAMPLE_X0);
  const uint64_t last = test::EXAMPLE_ROWS - 1;
  size_t ones = 0;
  for (uint64_t i = 0; i < test::EXAMPLE_ROWS; ++i) {
    ASSERT_LE(p.s[i], 1) << i;
    ones += p.s[i];
    EXPECT_EQ(p.last[i], i == last ? 0 : 1) << i;
    if (i == last) continue;
    ASSERT_EQ(lift_b32(p.x[i + 1]), lift_b32(p.x[i]) * lift_b32(p.y[i]) + lift_bit(p.s[i])) << i;
  }
  // Both step kinds occur, and x does not collapse to a constant.
  EXPECT_GT(ones, test::EXAMPLE_ROWS / 4);
  EXPECT_LT(ones, 3 * test::EXAMPLE_ROWS / 4);
  EXPECT_NE(p.x[last], p.x[last - 1]);
}

// The proof bytes of the C entry for the example's bundle over `p`'s witness, or a failure.
std::vector<uint8_t> prove(const test::ExampleProgram& p) {
  const uint8_t seed[32] = {1};
  uint8_t* proof = nullptr;
  size_t proof_len = 0;
  ZintraError* error = nullptr;
  const int32_t code = zintra_prove_b128_default(
      p.bundle.data(), p.bundle.size(), p.witness.data(), p.witness.size(), nullptr, 0,
      reinterpret_cast<const uint8_t*>(LABEL), sizeof LABEL - 1, seed, nullptr, &proof,
      &proof_len, &error);
  EXPECT_EQ(code, ZINTRA_OK) << (error != nullptr ? zintra_error_message(error) : "");
  std::vector<uint8_t> bytes(proof, proof + proof_len);
  zintra_free_proof(proof, proof_len);
  zintra_free_error(error);
  return bytes;
}

// The example's program and witness, as the example passes them, prove and the proof
// verifies; a witness breaking one step, or one satisfying every step from another x[0], still
// proves and is rejected.
TEST(ExampleProgram, ProofVerifiesAndBrokenWitnessesAreRejected) {
  test::ExampleProgram p = test::example_program();
  const Result<DecodedBundle> statement = decode_bundle(p.bundle);
  ASSERT_TRUE(statement.ok()) << statement.error().message();
  const std::vector<uint8_t> honest = prove(p);
  ASSERT_FALSE(honest.empty());
  EXPECT_EQ(test::verify_proof(statement.value(), LABEL, honest), "ok");

  const std::vector<uint32_t> x = p.x;
  struct Case {
    const char* what;
    void (*spoil)(test::ExampleProgram&);
  };
  const Case cases[] = {
      {"x at row 100 off its step", [](test::ExampleProgram& q) { q.x[100] ^= 1; }},
      {"every step from another x[0]",
       [](test::ExampleProgram& q) {
         q.x[0] ^= 1;
         for (uint64_t i = 0; i + 1 < test::EXAMPLE_ROWS; ++i)
           q.x[i + 1] = mul_b32(q.x[i], q.y[i]) ^ q.s[i];
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    p.x = x;
    c.spoil(p);
    const std::vector<uint8_t> broken = prove(p);
    ASSERT_FALSE(broken.empty());
    EXPECT_NE(test::verify_proof(statement.value(), LABEL, broken), "ok");
  }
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
