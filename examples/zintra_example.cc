// Example: proves a small program through the public C interface.
//
// The program has one Bit column b of 1024 rows and the constraint b * (b + 1) = 0, which every
// bit satisfies (testkit/example_program.h writes its bundle). The witness is the caller's own
// column buffers, described by ZintraWitnessColumn records. Prints the result code, then the
// proof size or the error message, and the time the call took.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "testkit/bundle_builder.h"
#include "testkit/example_program.h"
#include "testkit/host_witness.h"
#include "zintra.h"

int main() {
  const std::vector<uint8_t> bits = zintra::test::example_bits();
  const zintra::test::BundleDesc program = zintra::test::bit_program(bits);
  const std::vector<uint8_t> bundle = zintra::test::build_bundle(program);
  const zintra::test::HostWitness witness(*program.main_trace);
  const uint8_t label[] = "zintra-example";
  uint8_t seed[32] = {};
  for (int i = 0; i < 32; ++i) seed[i] = static_cast<uint8_t>(i);

  uint8_t* proof = nullptr;
  size_t proof_len = 0;
  ZintraError* error = nullptr;
  const auto start = std::chrono::steady_clock::now();
  const int32_t code = zintra_prove_b128_default(
      bundle.data(), bundle.size(), witness.columns(), witness.num_columns(), nullptr, 0, label,
      sizeof label - 1, seed, nullptr, &proof, &proof_len, &error);
  const double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();

  std::printf("zintra %s: result %d", zintra_version(), code);
  if (code == ZINTRA_OK) {
    std::printf(", proof of %zu bytes", proof_len);
  } else {
    std::printf(", %s", zintra_error_message(error));
  }
  std::printf(", %.3f ms\n", ms);
  zintra_free_proof(proof, proof_len);
  zintra_free_error(error);
  return 0;
}
