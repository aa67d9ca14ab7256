// The tallest table a statement may have: 2^24 rows, the same for the main table and every
// chiplet table. Decoding refuses a taller bundle table and witness import a taller chiplet
// witness, before anything the height sizes is allocated or read.
//
// Memory sets the bound, not the 32-bit positions: a GF(2^32) codeword of at most 2^32 symbols,
// four times its message at the lowest rate, carries pool columns of up to 2^30 rows, while a
// proof keeps about three B128 values per row of its tallest table whatever its columns (the eq
// table of the evaluation point and the ring-switched tables): 0.7 GiB at 2^24 rows, 2.8 GiB
// at 2^26, which a phone cannot give. Columns, bus endpoints and virtual columns add to that
// (README, "Memory of a proof").
#pragma once

#include <cstdint>

namespace zintra {

inline constexpr uint64_t MAX_TABLE_NUM_VARS = 24;
inline constexpr uint64_t MAX_TABLE_ROWS = uint64_t{1} << MAX_TABLE_NUM_VARS;

}  // namespace zintra
