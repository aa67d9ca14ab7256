// Example: proves the SHA-256 compressions of a message through the public C interface, as a
// host application would.
//
// testkit/sha256_host.h writes the bundle with the schema's generated builders (a main table
// requesting each compression on "sha256_rounds" and the built-in SHA-256 chiplet table at
// four rounds per row that answers it) and fills the witness columns in the caller's own
// buffers. The proof covers the compressions: each requested (input state, message block,
// state after round 63). The digest is the host's own: the last compression's state plus its
// input state (the feed-forward), written big-endian. Prints the digest, the result code, the
// proof size, the time the prove call took and blocks per second (or the error message and
// the time).
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "testkit/sha256_host.h"
#include "zintra.h"

namespace {

// The digest from the last compression: its state after round 63 plus its input state.
zintra::test::Sha256Digest digest_of(const zintra::test::Sha256HostProgram& p) {
  const zintra::test::Sha256State& in = p.blocks.back().state_in;
  const zintra::test::Sha256State& out = p.outputs.back();
  zintra::test::Sha256Digest d{};
  for (unsigned i = 0; i < 8; ++i) {
    const uint32_t h = out[i] + in[i];
    for (unsigned b = 0; b < 4; ++b) d[4 * i + b] = static_cast<uint8_t>(h >> (24 - 8 * b));
  }
  return d;
}

}  // namespace

int main() {
  std::string message;
  while (message.size() < 200) message += "zintra proves SHA-256 on binary tower fields. ";
  const std::vector<zintra::test::Sha256Compression> blocks =
      zintra::test::sha256_message_compressions(message);
  const zintra::test::Sha256HostProgram program = zintra::test::sha256_host_program(blocks);

  const zintra::test::Sha256Digest digest = digest_of(program);
  std::printf("zintra %s: SHA-256 of %zu bytes (%zu blocks) = ", zintra_version(), message.size(),
              blocks.size());
  for (uint8_t byte : digest) std::printf("%02x", byte);
  std::printf("\n");
  if (digest != zintra::test::reference_sha256(message)) {
    std::printf("digest differs from the reference\n");
    return 1;
  }

  const uint8_t label[] = "zintra-example-sha256";
  uint8_t seed[32] = {};
  for (int i = 0; i < 32; ++i) seed[i] = static_cast<uint8_t>(i);
  uint8_t* proof = nullptr;
  size_t proof_len = 0;
  ZintraError* error = nullptr;
  const auto start = std::chrono::steady_clock::now();
  const int32_t code = zintra_prove_b128_default(
      program.bundle.data(), program.bundle.size(), program.main_witness.data(),
      program.main_witness.size(), &program.chiplet_witness, 1, label, sizeof label - 1, seed,
      nullptr, &proof, &proof_len, &error);
  const double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();

  std::printf("result %d", code);
  if (code == ZINTRA_OK) {
    std::printf(", proof of %zu bytes, %.3f ms, %.1f blocks/s\n", proof_len, ms,
                1000.0 * static_cast<double>(blocks.size()) / ms);
  } else {
    std::printf(", %s, %.3f ms\n", zintra_error_message(error), ms);
  }
  zintra_free_proof(proof, proof_len);
  zintra_free_error(error);
  return code == ZINTRA_OK ? 0 : 1;
}
