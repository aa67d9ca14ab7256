// Unit weights of the evaluation reduction: every plan unit of a table is batched with its
// power of eta, eta^(first_position + unit_position[u]), and the next-row claims with the tail
// power eta^pool_positions. The block-weighted form further multiplies each unit by
// eq(unit_member[u], rho), the weight of the block its unit occupies inside the slot, for the
// claim a verifier recomputes from published values.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/result.h"
#include "field/b128.h"
#include "statement/pool_plan.h"

namespace zintra {

struct UnitWeights {
  std::vector<B128> weights;  // one per unit, internal basis
  B128 tail_power;            // eta^pool_positions, internal basis
};

// Plain powers; eta in the internal basis. A unit position at or past the position count
// aborts.
UnitWeights ring_switch_block_table(const SlotLayout& layout, B128 eta);

// Block-weighted powers. eta and the block challenges are canonical; the first `count`
// challenges are used, and count must equal the layout's height gap, else ("ring_switch_plan",
// "block challenge count does not match the pack factor").
Result<UnitWeights> ring_switch_block_fold(const SlotLayout& layout, B128 eta_canonical,
                                           std::span<const B128> block_challenges, uint64_t count);

// eta^n from 1 by n products.
B128 eta_power(B128 eta, uint64_t n);

}  // namespace zintra
