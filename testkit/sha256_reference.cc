/*
 * Computes SHA-256 on plain 32-bit words, deriving round constants and initial words by integer
 * arithmetic whenever they are asked for. A message is padded into blocks; a block is expanded
 * into its schedule, run through the 64 rounds and added to the chaining value, and the last
 * chaining value is written out as bytes. No state is kept between calls, so the schedule, the
 * rounds or one compression can be computed alone.
 */
#include "testkit/sha256_reference.h"

#include <vector>

namespace zintra::test {
namespace {

using u128 = unsigned __int128;

uint64_t nth_prime(unsigned n) {  // n = 0 gives 2
  uint64_t p = 1;
  for (unsigned found = 0; found <= n;) {
    ++p;
    bool prime = true;
    for (uint64_t d = 2; d * d <= p; ++d) prime = prime && p % d != 0;
    if (prime) ++found;
  }
  return p;
}

// floor(v^(1/k)) for k = 2 or 3, by bisection.
uint64_t integer_root(u128 v, unsigned k) {
  // The bisection keeps lo^k <= v < hi^k. The roots asked for here stay below 2^35, and with mid
  // under 2^40 even its cube stays under 2^120, so p cannot overflow.
  uint64_t lo = 0, hi = uint64_t{1} << 40;
  while (hi - lo > 1) {
    const uint64_t mid = lo + (hi - lo) / 2;
    u128 p = 1;
    for (unsigned i = 0; i < k; ++i) p *= mid;
    (p <= v ? lo : hi) = mid;
  }
  return lo;
}

// n must be 1 to 31: at 0 the left shift would be by 32, which is undefined.
uint32_t rotr(uint32_t x, unsigned n) { return (x >> n) | (x << (32 - n)); }

}  // namespace

uint32_t reference_sha256_k(unsigned i) {
  // Shifting by 96 = 3 * 32 bits scales the cube root by 2^32, and the cast drops the integer
  // part: for the prime 2 the root is 0x1428a2f98, leaving 0x428a2f98.
  return static_cast<uint32_t>(integer_root(u128{nth_prime(i)} << 96, 3));
}

uint32_t reference_sha256_iv(unsigned i) {
  return static_cast<uint32_t>(integer_root(u128{nth_prime(i)} << 64, 2));
}

std::array<uint32_t, 64> reference_sha256_schedule(const Sha256Block& block) {
  std::array<uint32_t, 64> w{};
  for (unsigned t = 0; t < 64; ++t) {
    if (t < 16) {
      w[t] = block[t];
      continue;
    }
    const uint32_t s0 = rotr(w[t - 15], 7) ^ rotr(w[t - 15], 18) ^ (w[t - 15] >> 3);
    const uint32_t s1 = rotr(w[t - 2], 17) ^ rotr(w[t - 2], 19) ^ (w[t - 2] >> 10);
    w[t] = s1 + w[t - 7] + s0 + w[t - 16];
  }
  return w;
}

Sha256State reference_sha256_rounds(const Sha256State& state_in, const Sha256Block& block) {
  const auto w = reference_sha256_schedule(block);
  auto [a, b, c, d, e, f, g, h] = state_in;
  for (unsigned t = 0; t < 64; ++t) {
    const uint32_t big_s1 = rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25);
    const uint32_t ch = (e & f) ^ (~e & g);
    const uint32_t t1 = h + big_s1 + ch + reference_sha256_k(t) + w[t];
    const uint32_t big_s0 = rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22);
    const uint32_t maj = (a & b) ^ (a & c) ^ (b & c);
    const uint32_t t2 = big_s0 + maj;
    // The moves run from h up to a so that each one reads a value not yet overwritten; e needs the
    // old d.
    h = g;
    g = f;
    f = e;
    e = d + t1;
    d = c;
    c = b;
    b = a;
    a = t1 + t2;
  }
  return {a, b, c, d, e, f, g, h};
}

Sha256State reference_sha256_compress(const Sha256State& chaining, const Sha256Block& block) {
  Sha256State s = reference_sha256_rounds(chaining, block);
  for (unsigned i = 0; i < 8; ++i) s[i] += chaining[i];
  return s;
}

std::vector<Sha256Block> reference_sha256_pad(std::string_view message) {
  std::vector<uint8_t> m(message.begin(), message.end());
  const uint64_t bit_len = uint64_t{m.size()} * 8;
  // The marker byte comes before the zero fill: 55 message bytes still fit one block, while 56
  // become 57 and fill up to 120, giving two.
  m.push_back(0x80);
  while (m.size() % 64 != 56) m.push_back(0);
  for (int i = 7; i >= 0; --i) m.push_back(static_cast<uint8_t>(bit_len >> (8 * i)));
  std::vector<Sha256Block> blocks(m.size() / 64);
  // The OR relies on the blocks starting at zero; byte 0 of a word lands in its top 8 bits.
  for (size_t i = 0; i < m.size(); ++i) blocks[i / 64][i % 64 / 4] |= uint32_t{m[i]} << (8 * (3 - i % 4));
  return blocks;
}

Sha256Digest reference_sha256(std::string_view message) {
  Sha256State h{};
  for (unsigned i = 0; i < 8; ++i) h[i] = reference_sha256_iv(i);
  for (const Sha256Block& blk : reference_sha256_pad(message)) h = reference_sha256_compress(h, blk);
  Sha256Digest out{};
  for (unsigned i = 0; i < 32; ++i) out[i] = static_cast<uint8_t>(h[i / 4] >> (8 * (3 - i % 4)));
  return out;
}

}  // namespace zintra::test
