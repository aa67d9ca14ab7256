/*
 * Checks the test kit's Keccak permutation against known answers, then uses its derivations to
 * check the library's constant tables. SHA3-256 is built here on top of the permutation, so
 * published digests exercise it too. The order matters for trust: the reference has to match
 * outside values before agreement with it says anything about the library.
 */
#include "testkit/keccak_reference.h"

#include <gtest/gtest.h>

#include <bit>
#include <string>
#include <vector>

#include "chiplets/keccak/constants.h"

namespace zintra {
namespace {

using test::KeccakState;

// SHA3-256 over the reference permutation: rate 136 bytes, padding 0x06 .. 0x80.
std::vector<uint8_t> sha3_256(const std::string& msg) {
  // Padding always adds at least one byte, so the empty message still fills one block. At length
  // 135 mod 136 the 0x06 byte is also the last one and becomes 0x86.
  std::vector<uint8_t> m(msg.begin(), msg.end());
  m.push_back(0x06);
  while (m.size() % 136 != 0) m.push_back(0);
  m.back() |= 0x80;
  KeccakState s{};
  for (size_t off = 0; off < m.size(); off += 136) {
    // Lanes are little-endian: byte 9 goes into lane 1, shifted left by 8.
    for (size_t i = 0; i < 136; ++i) s[i / 8] ^= uint64_t{m[off + i]} << (8 * (i % 8));
    test::reference_keccak_f1600(s);
  }
  std::vector<uint8_t> out(32);
  // The 32 output bytes fit within one rate block, so no further permutation is needed.
  for (size_t i = 0; i < 32; ++i) out[i] = static_cast<uint8_t>(s[i / 8] >> (8 * (i % 8)));
  return out;
}

std::string hex(const std::vector<uint8_t>& b, size_t from, size_t n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (size_t i = from; i < from + n; ++i) {
    s += d[b[i] >> 4];
    s += d[b[i] & 15];
  }
  return s;
}

TEST(KeccakReferenceTest, KnownAnswers) {
  KeccakState s{};
  test::reference_keccak_f1600(s);
  EXPECT_EQ(s[0], 0xF1258F7940E1DDE7u);
  EXPECT_EQ(s[1], 0x84D5CCF933C0478Au);

  const std::vector<uint8_t> empty = sha3_256("");
  EXPECT_EQ(hex(empty, 0, 4), "a7ffc6f8");
  EXPECT_EQ(hex(empty, 28, 4), "80f8434a");
  const std::vector<uint8_t> abc = sha3_256("abc");
  EXPECT_EQ(hex(abc, 0, 4), "3a985da7");
  EXPECT_EQ(hex(abc, 28, 4), "11431532");
}

TEST(KeccakReferenceTest, LibraryConstantsAreTheDerivedOnes) {
  for (unsigned t = 0; t < 24; ++t) {
    EXPECT_EQ(KECCAK_ROUND_CONSTANTS[t], test::reference_round_constant(t)) << t;
  }
  EXPECT_EQ(KECCAK_ROUND_CONSTANTS[23], 0x8000000080008008u);
  unsigned counts[64] = {};
  for (uint64_t rc : KECCAK_ROUND_CONSTANTS)
    for (unsigned z = 0; z < 64; ++z) counts[z] += (rc >> z) & 1;
  const std::pair<unsigned, unsigned> set[] = {{0, 12},  {1, 11},  {3, 13}, {7, 12},
                                               {15, 15}, {31, 10}, {63, 13}};
  unsigned total = 0;
  for (auto [z, n] : set) {
    EXPECT_EQ(counts[z], n) << z;
    total += n;
  }
  // The listed counts add up to 86. If the count over all 64 positions is also 86, the positions
  // not listed must be zero.
  unsigned all = 0;
  for (unsigned c : counts) all += c;
  EXPECT_EQ(all, total);  // no other bit is ever set

  for (unsigned x = 0; x < 5; ++x)
    for (unsigned y = 0; y < 5; ++y)
      EXPECT_EQ(KECCAK_RHO_OFFSETS[5 * x + y], test::reference_rho_offset(x, y)) << x << y;
  EXPECT_EQ(keccak_rho(1, 0), 1u);
  EXPECT_EQ(keccak_rho(0, 1), 36u);
  EXPECT_EQ(keccak_rho(3, 0), 28u);
  EXPECT_EQ(KECCAK_ROWS_PER_BLOCK, 25u);
}

}  // namespace
}  // namespace zintra
