/*
 * Computes Keccak-f[1600] without tables: the permutation runs its 24 rounds in order on one state
 * array, and each round derives its rotation offsets and its constant afresh. Nothing is cached
 * between calls, so a single round can be run on its own.
 */
#include "testkit/keccak_reference.h"

namespace zintra::test {
namespace {

// rc(t): bit 0 of the LFSR with feedback polynomial x^8 + x^6 + x^5 + x^4 + 1 after t steps.
bool rc_bit(unsigned t) {
  t %= 255;
  unsigned r = 1;
  for (unsigned i = 0; i < t; ++i) {
    r <<= 1;
    if (r & 0x100) r ^= 0x171;
  }
  return r & 1;
}

// n = 0 is split off because a shift by 64 is undefined, and lane (0, 0) has offset 0.
uint64_t rotl(uint64_t v, uint64_t n) { return n == 0 ? v : (v << n) | (v >> (64 - n)); }

}  // namespace

uint64_t reference_round_constant(unsigned round) {
  uint64_t rc = 0;
  for (unsigned j = 0; j <= 6; ++j) {
    // Bit positions are 0, 1, 3, 7, 15, 31 and 63. In round 0, rc(0) is 1 and rc(1) to rc(6) are
    // 0, so the constant is 1.
    if (rc_bit(j + 7 * round)) rc |= uint64_t{1} << ((1u << j) - 1);
  }
  return rc;
}

uint64_t reference_rho_offset(unsigned x, unsigned y) {
  unsigned cx = 1, cy = 0;
  for (unsigned t = 0; t < 24; ++t) {
    // Triangular numbers along the walk: (1, 0) gets 1, (0, 2) gets 3, (2, 1) gets 6.
    if (cx == x && cy == y) return ((t + 1) * (t + 2) / 2) % 64;
    const unsigned nx = cy, ny = (2 * cx + 3 * cy) % 5;
    cx = nx;
    cy = ny;
  }
  return 0;  // lane (0, 0)
}

void reference_keccak_round(KeccakState& a, unsigned round) {
  uint64_t c[5];
  for (unsigned x = 0; x < 5; ++x) c[x] = a[x] ^ a[x + 5] ^ a[x + 10] ^ a[x + 15] ^ a[x + 20];
  for (unsigned x = 0; x < 5; ++x) {
    const uint64_t d = c[(x + 4) % 5] ^ rotl(c[(x + 1) % 5], 1);
    for (unsigned y = 0; y < 5; ++y) a[x + 5 * y] ^= d;
  }
  KeccakState b{};
  for (unsigned x = 0; x < 5; ++x) {
    for (unsigned y = 0; y < 5; ++y) {
      // pi: lane (x, y) moves to (y, 2x + 3y).
      b[y + 5 * ((2 * x + 3 * y) % 5)] = rotl(a[x + 5 * y], reference_rho_offset(x, y));
    }
  }
  for (unsigned y = 0; y < 5; ++y) {
    for (unsigned x = 0; x < 5; ++x) {
      // b keeps the inputs while a is overwritten, so no output feeds a neighbour.
      a[x + 5 * y] = b[x + 5 * y] ^ (~b[(x + 1) % 5 + 5 * y] & b[(x + 2) % 5 + 5 * y]);
    }
  }
  a[0] ^= reference_round_constant(round);
}

void reference_keccak_f1600(KeccakState& state) {
  for (unsigned r = 0; r < 24; ++r) reference_keccak_round(state, r);
}

}  // namespace zintra::test
