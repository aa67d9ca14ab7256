/*
 * Pins the test kit's SHA-256 reference to known digests, so that other tests can compare against
 * it. It checks the one-shot hash, then the same hash rebuilt from the initial state and the
 * rounds function, then the library's round constants.
 */
#include "testkit/sha256_reference.h"

#include <gtest/gtest.h>

#include <string>

#include "chiplets/sha256/constants.h"

namespace zintra {
namespace {

using test::Sha256Block;
using test::Sha256State;

// High nibble first, so the byte 0xba gives "ba", and a digest compares directly with its usual
// printed form.
std::string hex(const test::Sha256Digest& d) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (uint8_t b : d) {
    s += digits[b >> 4];
    s += digits[b & 15];
  }
  return s;
}

TEST(Sha256Reference, KnownAnswers) {
  EXPECT_EQ(hex(test::reference_sha256("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(hex(test::reference_sha256("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq")),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  EXPECT_EQ(hex(test::reference_sha256("")),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// The two-block message by hand: each block's rounds output plus its state_in, word by word,
// is the next chaining value, ending at the digest's words.
TEST(Sha256Reference, RoundsPlusFeedForwardChain) {
  const std::string msg = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
  std::array<uint8_t, 128> m{};
  for (size_t i = 0; i < msg.size(); ++i) m[i] = static_cast<uint8_t>(msg[i]);
  // The 56-byte message, the 0x80 marker and an 8-byte length need 65 bytes, so padding spills
  // into a second block. The length is 448 bits, 0x01c0: m[126] is 0x01 and m[127] is 0xc0.
  m[msg.size()] = 0x80;
  m[127] = static_cast<uint8_t>(msg.size() * 8);
  m[126] = static_cast<uint8_t>((msg.size() * 8) >> 8);
  Sha256State h{};
  for (unsigned i = 0; i < 8; ++i) h[i] = test::reference_sha256_iv(i);
  EXPECT_EQ(h[0], 0x6a09e667u);
  EXPECT_EQ(h[7], 0x5be0cd19u);
  for (unsigned b = 0; b < 2; ++b) {
    Sha256Block blk{};
    // Words are big-endian: byte 0 is shifted by 24, byte 3 by 0.
    for (unsigned i = 0; i < 64; ++i) blk[i / 4] |= uint32_t{m[64 * b + i]} << (8 * (3 - i % 4));
    const Sha256State out = test::reference_sha256_rounds(h, blk);
    for (unsigned i = 0; i < 8; ++i) h[i] += out[i];
  }
  const Sha256State digest = {0x248d6a61, 0xd20638b8, 0xe5c02693, 0x0c3e6039,
                              0xa33ce459, 0x64ff2167, 0xf6ecedd4, 0x19db06c1};
  EXPECT_EQ(h, digest);
}

TEST(Sha256Reference, LibraryRoundConstantsEqualTheCubeRoots) {
  for (unsigned i = 0; i < 64; ++i) EXPECT_EQ(SHA256_ROUND_CONSTANTS[i], test::reference_sha256_k(i)) << i;
}

}  // namespace
}  // namespace zintra
