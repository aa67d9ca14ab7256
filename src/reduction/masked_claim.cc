#include "reduction/masked_claim.h"

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include "core/abort.h"
#include "field/basis.h"
#include "field/dual_basis.h"
#include "field/felt16.h"
#include "multilinear/eq_table.h"
#include "reduction/ring_switch.h"
#include "reduction/unit_weights.h"

namespace zintra {
namespace {

// The internal form of sum_k m[k] T_k, T_k the canonical value whose bit i is bit k of the
// canonical form of values[i] (values internal): sum_i e_i * M(values[i]), e_i the canonical
// basis element i in internal form and M the GF(2)-linear map of an internal value to
// sum over the set bits k of its canonical form of m[k], read through `tables` (the internal
// subset tables of the internal forms of m).
B128 row_mix_by_tables(std::span<const B128> values, const RingSubsetTables& tables) {
  B128 acc;
  for (size_t i = 0; i < values.size(); ++i) {
    const Felt16 f = to_felt16(values[i]);
    B128 s;
    for (size_t k = 0; k < 16; ++k) s += tables[k][f.bytes[k]];
    acc += CANONICAL_TO_INTERNAL[i] * s;
  }
  return acc;
}

}  // namespace

// Computed in the internal basis throughout: the canonical and internal forms are two
// representations of one field, so every product and sum maps across exactly.
Result<B128> masked_batched_claim(std::span<const std::span<const B128>> claimed,
                                  std::span<const SlotLayout> layouts, B128 eta_canonical,
                                  std::span<const B128> rho, std::span<const B128> row_mix,
                                  ClaimWay way) {
  check(claimed.size() <= layouts.size(), "more claim lists than layouts");
  const std::vector<B128> m = eq_table_canonical(row_mix);
  std::optional<RingSubsetTables> tables;
  B128 sum;
  for (size_t t = 0; t < claimed.size(); ++t) {
    const SlotLayout& layout = layouts[t];
    const std::span<const B128> c = claimed[t];
    const uint64_t gap = layout.stacking_shift();
    check(gap <= rho.size(), "fewer block challenges than the height gap");
    auto weights = ring_switch_block_fold(layout, eta_canonical, rho, gap);
    if (!weights) return std::move(weights).error();
    const bool by_tables = way == ClaimWay::Tables ||
                           (way == ClaimWay::ByThreshold && c.size() >= EVAL_CLAIM_TABLE_THRESHOLD);
    if (by_tables && !tables) {
      std::vector<B128> internal_m(128);
      for (size_t k = 0; k < std::min<size_t>(128, m.size()); ++k) internal_m[k] = to_internal(m[k]);
      tables = ring_internal_subset_tables(internal_m);
    }
    const uint64_t w = c.size() / 2;
    const std::array<std::pair<uint64_t, B128>, 2> blocks{
        std::pair{uint64_t{0}, B128::one()}, std::pair{w, weights->tail_power}};
    const auto& units = layout.plan.units;
    const size_t n = std::min(weights->weights.size(), units.size());
    for (const auto& [offset, factor] : blocks) {
      check(offset + w <= c.size(), "claim block past the claimed values");
      uint64_t pos = 0;
      for (size_t u = 0; u < n; ++u) {
        const B128 k = weights->weights[u] * factor;
        if (units[u].unit_class == UnitClass::Whole) {
          check(pos < w, "whole unit past its claim block");
          sum += k * c[offset + pos];
          pos += 1;
          continue;
        }
        const uint64_t width = units[u].width;
        check(width <= 128 && pos + width <= w, "packed unit past its claim block");
        B128 s0;
        if (by_tables) {
          s0 = row_mix_by_tables(c.subspan(offset + pos, width), *tables);
        } else {
          std::vector<B128> v(width);
          for (uint64_t i = 0; i < width; ++i) v[i] = to_canonical(c[offset + pos + i]);
          s0 = to_internal(transpose_bits_dot_canonical(v, m));
        }
        sum += k * s0;
        pos += width;
      }
    }
  }
  return sum;
}

}  // namespace zintra
