// A plain 64-bit Keccak-f[1600] with its own constants: the round constants from the
// rc LFSR and the rotation offsets from the (x, y) walk, so it shares nothing with the
// library's tables.
#pragma once

#include <array>
#include <cstdint>

namespace zintra::test {

// Lane x + 5y, bit z of the lane being state bit (x, y, z).
using KeccakState = std::array<uint64_t, 25>;

// Round constant of round i, from the degree-8 LFSR.
uint64_t reference_round_constant(unsigned round);
// Rotation offset of lane (x, y).
uint64_t reference_rho_offset(unsigned x, unsigned y);

// One round (theta, rho, pi, chi, iota) in place.
void reference_keccak_round(KeccakState& state, unsigned round);
// The 24 rounds in place.
void reference_keccak_f1600(KeccakState& state);

}  // namespace zintra::test
