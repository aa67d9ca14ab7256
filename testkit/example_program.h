// The example's program: one Bit column b of `rows` rows and the single constraint
// b * (b + 1) = 0, which every bit satisfies, with the given bits as its main trace.
#pragma once

#include <cstdint>
#include <vector>

#include "testkit/bundle_builder.h"

namespace zintra::test {

// `bits` holds one byte per row (0 or 1); its length is the row count (a power of two). The
// configuration asks for 100 bits of security with 256 queries, which a code needs at least
// 512 rows for.
BundleDesc bit_program(const std::vector<uint8_t>& bits);

// The example's 1024 bits.
std::vector<uint8_t> example_bits();

}  // namespace zintra::test
