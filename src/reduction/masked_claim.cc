#include "reduction/masked_claim.h"

#include <array>
#include <vector>

#include "core/abort.h"
#include "field/basis.h"
#include "field/canonical.h"
#include "field/dual_basis.h"
#include "field/felt16.h"
#include "multilinear/eq_table.h"
#include "reduction/unit_weights.h"

namespace zintra {
namespace {

using SubsetTables = std::array<std::array<B128, 256>, 16>;

SubsetTables canonical_subset_tables(std::span<const B128> m) {
  SubsetTables t;
  for (size_t k = 0; k < 16; ++k) {
    t[k][0] = B128::zero();
    for (size_t l = 1; l < 256; ++l) {
      const size_t low = static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(l)));
      const size_t index = 8 * k + low;
      t[k][l] = t[k][l & (l - 1)] + (index < m.size() ? m[index] : B128::zero());
    }
  }
  return t;
}

// sum_k m[k] T_k, T_k the canonical value whose bit i is bit k of values[i]: written as
// sum_i e_i * (sum over set bits k of values[i] of m[k]), e_i the canonical basis element i.
B128 row_mix_by_tables(std::span<const B128> values, const SubsetTables& tables) {
  B128 acc;
  for (size_t i = 0; i < values.size(); ++i) {
    const Felt16 f = to_felt16(values[i]);
    B128 s;
    for (size_t k = 0; k < 16; ++k) s += tables[k][f.bytes[k]];
    const B128 basis = i < 64 ? B128(uint64_t{1} << i, 0) : B128(0, uint64_t{1} << (i - 64));
    acc += mul_canonical(basis, s);
  }
  return acc;
}

}  // namespace

Result<B128> masked_batched_claim(std::span<const std::span<const B128>> claimed,
                                  std::span<const SlotLayout> layouts, B128 eta_canonical,
                                  std::span<const B128> rho, std::span<const B128> row_mix,
                                  ClaimWay way) {
  check(claimed.size() <= layouts.size(), "more claim lists than layouts");
  const std::vector<B128> m = eq_table_canonical(row_mix);
  std::optional<SubsetTables> tables;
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
    if (by_tables && !tables) tables = canonical_subset_tables(m);
    const uint64_t w = c.size() / 2;
    const std::array<std::pair<uint64_t, B128>, 2> blocks{
        std::pair{uint64_t{0}, B128::one()}, std::pair{w, to_canonical(weights->tail_power)}};
    const auto& units = layout.plan.units;
    const size_t n = std::min(weights->weights.size(), units.size());
    for (const auto& [offset, factor] : blocks) {
      check(offset + w <= c.size(), "claim block past the claimed values");
      uint64_t pos = 0;
      for (size_t u = 0; u < n; ++u) {
        const B128 k = mul_canonical(to_canonical(weights->weights[u]), factor);
        if (units[u].unit_class == UnitClass::Whole) {
          check(pos < w, "whole unit past its claim block");
          sum += mul_canonical(k, to_canonical(c[offset + pos]));
          pos += 1;
          continue;
        }
        const uint64_t width = units[u].width;
        check(width <= 128 && pos + width <= w, "packed unit past its claim block");
        std::vector<B128> v(width);
        for (uint64_t i = 0; i < width; ++i) v[i] = to_canonical(c[offset + pos + i]);
        const B128 s0 =
            by_tables ? row_mix_by_tables(v, *tables) : transpose_bits_dot_canonical(v, m);
        sum += mul_canonical(k, s0);
        pos += width;
      }
    }
  }
  return to_internal(sum);
}

}  // namespace zintra
