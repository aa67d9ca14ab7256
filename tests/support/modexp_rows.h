// Shared by the modexp chiplet tests: the built chiplet, its canonical powers, random
// 2048-bit operands and a root check over consecutive witness rows.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <utility>

#include "chiplets/modexp/modexp_chiplet.h"
#include "support/random.h"
#include "testkit/modexp_witness.h"

namespace zintra::test {

const ModexpChiplet& modexp_chiplet();
// g^(2^i) in the canonical basis.
std::array<B128, 128> modexp_powers();
// Odd, top bit set.
BigNum random_modulus(test_support::Rng& rng);
// Top bit clear, so below any such modulus.
BigNum random_base(test_support::Rng& rng);
// Every root on rows [first, end), each with its next row (1023 wraps to 0); the first
// failing (row, root).
std::optional<std::pair<uint64_t, uint64_t>> first_root_failure(const ModexpWitness& w,
                                                                uint64_t first, uint64_t end);

}  // namespace zintra::test
