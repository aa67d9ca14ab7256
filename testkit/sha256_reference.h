// A plain SHA-256 with its own constants: K from the cube roots and the initial value from
// the square roots of the first primes, so it shares nothing with the library's tables.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

namespace zintra::test {

// Working state (a, b, c, d, e, f, g, h), or a chaining value.
using Sha256State = std::array<uint32_t, 8>;
using Sha256Block = std::array<uint32_t, 16>;
using Sha256Digest = std::array<uint8_t, 32>;

// One compression as the chiplet proves it: the chaining input and the message block.
struct Sha256Compression {
  Sha256State state_in;
  Sha256Block message;
};

// K[i]: the first 32 fractional bits of the cube root of the (i + 1)-th prime.
uint32_t reference_sha256_k(unsigned i);
// H0[i]: the first 32 fractional bits of the square root of the (i + 1)-th prime.
uint32_t reference_sha256_iv(unsigned i);

// The 64-word message schedule of one block.
std::array<uint32_t, 64> reference_sha256_schedule(const Sha256Block& block);
// The working state after round 63 from state_in, without the feed-forward.
Sha256State reference_sha256_rounds(const Sha256State& state_in, const Sha256Block& block);
// One whole compression: the rounds plus the feed-forward of the chaining value.
Sha256State reference_sha256_compress(const Sha256State& chaining, const Sha256Block& block);
// The padded message as big-endian 32-bit words, 16 per block.
std::vector<Sha256Block> reference_sha256_pad(std::string_view message);
// SHA-256 of a byte string: padding, compressions from the initial value, big-endian digest.
Sha256Digest reference_sha256(std::string_view message);

}  // namespace zintra::test
