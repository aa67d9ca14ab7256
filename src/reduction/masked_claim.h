// The starting claim of the masked pooled evaluation sumcheck: the eta-batched, block-weighted
// sum of every table's published claimed values, each packed unit's bit claims ring-switched by
// the row-mixing challenges. It runs on published values only, in the canonical basis with
// constant-time canonical products.
#pragma once

#include <cstdint>
#include <span>

#include "core/result.h"
#include "field/b128.h"
#include "reduction/eval_input.h"
#include "statement/pool_plan.h"

namespace zintra {

// From this many claimed values of one table on, the packed units' row mix reads byte-indexed
// subset tables instead of transposing bits.
inline constexpr uint64_t EVAL_CLAIM_TABLE_THRESHOLD = 300;

enum class ClaimWay : uint8_t { ByThreshold, Direct, Tables };

// Per table: sum over units of weight_u * (value_u + tail * next value_u), weight_u =
// eta^(first_position + unit_position[u]) * eq(unit_member[u], rho), the value of a packed unit
// being sum_k M[k] T_k over the transposed bits of its claims (M = eq table of the row-mixing
// challenges). eta, rho and the row-mixing challenges are canonical; the result is internal.
// `claimed` holds one claimed value list (internal) per layout.
Result<B128> masked_batched_claim(std::span<const std::span<const B128>> claimed,
                                  std::span<const SlotLayout> layouts, B128 eta_canonical,
                                  std::span<const B128> rho, std::span<const B128> row_mix,
                                  ClaimWay way = ClaimWay::ByThreshold);

}  // namespace zintra
