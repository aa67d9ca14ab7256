/*
 * Gives each plan unit its field weight: the table form looks units up in a run of consecutive eta
 * powers, and the fold form converts canonical inputs to the internal basis, then scales that
 * table's weights by block.
 */
#include "reduction/unit_weights.h"

#include "core/abort.h"
#include "field/basis.h"

namespace zintra {

B128 eta_power(B128 eta, uint64_t n) {
  B128 p = B128::one();
  for (uint64_t i = 0; i < n; ++i) p *= eta;
  return p;
}

UnitWeights ring_switch_block_table(const SlotLayout& layout, B128 eta) {
  std::vector<B128> powers;
  powers.reserve(layout.position_count);
  // With first_position 3 and position_count 2 the run is eta^3, eta^4, so unit position 1 weighs
  // eta^4.
  B128 p = eta_power(eta, layout.first_position);
  for (uint64_t i = 0; i < layout.position_count; ++i) {
    powers.push_back(p);
    p *= eta;
  }
  UnitWeights out;
  out.weights.reserve(layout.unit_position.size());
  for (uint64_t index : layout.unit_position) {
    check(index < powers.size(), "unit position past the layout's positions");
    out.weights.push_back(powers[index]);
  }
  out.tail_power = eta_power(eta, layout.pool_positions);
  return out;
}

Result<UnitWeights> ring_switch_block_fold(const SlotLayout& layout, B128 eta_canonical,
                                           std::span<const B128> block_challenges, uint64_t count) {
  check(count <= block_challenges.size(), "more block challenges asked for than given");
  if (count != layout.stacking_shift())
    return ProverError::protocol("ring_switch_plan",
                                 "block challenge count does not match the pack factor");
  std::vector<B128> rho(count);
  for (uint64_t j = 0; j < count; ++j) rho[j] = to_internal(block_challenges[j]);
  UnitWeights out = ring_switch_block_table(layout, to_internal(eta_canonical));
  const size_t n = std::min(out.weights.size(), layout.unit_member.size());
  for (size_t u = 0; u < n; ++u) {
    const uint64_t block = layout.unit_member[u];
    B128 w = B128::one();
    for (uint64_t j = 0; j < count; ++j) {
      // Shifting a 64-bit value by 64 or more is undefined, so block bits from 64 up read as 0.
      const bool set = j < 64 && ((block >> j) & 1) != 0;
      // In characteristic 2, 1 - rho[j] equals rho[j] + 1: block 2 under two challenges gets
      // (rho[0] + 1) * rho[1].
      w *= set ? rho[j] : rho[j] + B128::one();
    }
    out.weights[u] *= w;
  }
  return out;
}

}  // namespace zintra
