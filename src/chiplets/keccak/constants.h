// Keccak-f[1600] constants: the round constants, the rho rotation offsets and the rows one
// permutation takes in the chiplet's table.
#pragma once

#include <array>
#include <cstdint>

namespace zintra {

// RC[0 .. 23]. Only bits 0, 1, 3, 7, 15, 31 and 63 are ever set.
inline constexpr std::array<uint64_t, 24> KECCAK_ROUND_CONSTANTS = {
    0x0000000000000001, 0x0000000000008082, 0x800000000000808A, 0x8000000080008000,
    0x000000000000808B, 0x0000000080000001, 0x8000000080008081, 0x8000000000008009,
    0x000000000000008A, 0x0000000000000088, 0x0000000080008009, 0x000000008000000A,
    0x000000008000808B, 0x800000000000008B, 0x8000000000008089, 0x8000000000008003,
    0x8000000000008002, 0x8000000000000080, 0x000000000000800A, 0x800000008000000A,
    0x8000000080008081, 0x8000000000008080, 0x0000000080000001, 0x8000000080008008,
};

// r[x][y] at entry 5x + y: the rotation of lane (x, y).
inline constexpr std::array<uint64_t, 25> KECCAK_RHO_OFFSETS = {
    0,  36, 3,  41, 18,  // x = 0
    1,  44, 10, 45, 2,   // x = 1
    62, 6,  43, 15, 61,  // x = 2
    28, 55, 25, 21, 56,  // x = 3
    27, 20, 39, 8,  14,  // x = 4
};

// Row i < 24 of a block holds the state before round i, row 24 the output.
inline constexpr uint64_t KECCAK_ROWS_PER_BLOCK = 25;

constexpr uint64_t keccak_rho(unsigned x, unsigned y) { return KECCAK_RHO_OFFSETS[5 * x + y]; }

}  // namespace zintra
