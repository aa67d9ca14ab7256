// Example: proves a small program through the public C interface.
//
// The program runs x[i + 1] = x[i] * y[i] + s[i] over 4096 rows of B32 words x and y and bits s,
// from a public x[0] (testkit/example_program.h writes its bundle and witness). The witness is
// the caller's own column buffers, described by ZintraWitnessColumn records. Prints the result
// code, then the proof size or the error message, and the time the call took.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "testkit/example_program.h"
#include "zintra.h"

int main() {
  const zintra::test::ExampleProgram program = zintra::test::example_program();
  const uint8_t label[] = "zintra-example";
  uint8_t seed[32] = {};
  for (int i = 0; i < 32; ++i) seed[i] = static_cast<uint8_t>(i);

  uint8_t* proof = nullptr;
  size_t proof_len = 0;
  ZintraError* error = nullptr;
  const auto start = std::chrono::steady_clock::now();
  const int32_t code = zintra_prove_b128_default(
      program.bundle.data(), program.bundle.size(), program.witness.data(),
      program.witness.size(), nullptr, 0, label,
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
