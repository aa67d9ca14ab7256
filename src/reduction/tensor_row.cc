#include "reduction/tensor_row.h"

#include <algorithm>
#include <cstring>

#include "core/abort.h"
#include "core/parallel.h"
#include "field/b128x4.h"
#include "field/basis.h"
#include "multilinear/eq_table.h"
#include "multilinear/row_transforms.h"
#include "reduction/unit_weights.h"

namespace zintra {
namespace {

// Entries of the query row updated per work item.
constexpr size_t ROW_CHUNK = 4096;
// Rows of four entries staged at a time by add_scaled.
constexpr size_t LANE_ROWS = 64;

// q[j] += c o[j] for j in [lo, hi): four lanes at a time through aligned staging rows.
void add_scaled(std::span<B128> q, std::span<const B128> o, B128 c, size_t lo, size_t hi) {
  alignas(32) B128x4 qs[LANE_ROWS], os[LANE_ROWS], cs[LANE_ROWS];
  for (B128x4& r : cs) r = B128x4::broadcast(c);
  size_t j = lo;
  for (; j + 4 <= hi;) {
    const size_t rows = std::min(LANE_ROWS, (hi - j) / 4);
    std::memcpy(static_cast<void*>(qs), q.data() + j, rows * sizeof(B128x4));
    std::memcpy(static_cast<void*>(os), o.data() + j, rows * sizeof(B128x4));
    mul_add4_n(qs, os, cs, rows);
    std::memcpy(static_cast<void*>(q.data() + j), qs, rows * sizeof(B128x4));
    j += 4 * rows;
  }
  for (; j < hi; ++j) q[j] += c * o[j];
}

}  // namespace

std::vector<B128> master_claims(std::span<const RingSwitchTables> tables,
                                std::span<const PooledTableClaims> finals) {
  std::vector<B128> out;
  const size_t n = std::min(tables.size(), finals.size());
  for (size_t i = 0; i < n; ++i) {
    if (tables[i].transparent) out.push_back(to_canonical(finals[i].head_eval * finals[i].scale));
    out.push_back(to_canonical(finals[i].tail_eval * finals[i].scale));
  }
  return out;
}

SupportWeights support_weights(const SlotLayout& layout, B128 eta) {
  const uint64_t slots = layout.slot_count() + layout.h_slot_count;
  SupportWeights w{std::vector<B128>(slots), std::vector<B128>(slots)};
  B128 a = eta_power(eta, layout.first_position);
  for (const EvalPosition& pos : layout.positions) {
    check(pos.slot < slots, "evaluation position past the table's slots");
    (pos.packed ? w.packed : w.whole)[pos.slot] += a;
    a *= eta;
  }
  return w;
}

Result<std::vector<B128>> tensor_query_row(std::span<const RingSwitchTables> tables,
                                           std::span<const PooledTableClaims> finals,
                                           std::span<const EvalTableInput> inputs,
                                           std::span<const SlotLayout> layouts,
                                           std::span<const B128> point, B128 eta, B128 lambda,
                                           uint64_t k, uint64_t support_size) {
  check(k < 59, "pool message length past the largest table");
  const uint64_t n = uint64_t{1} << k;
  const uint64_t s = support_size;
  std::vector<B128> q(n + s);
  B128 p = B128::one();
  const size_t count = std::min(tables.size(), finals.size());
  check(inputs.size() >= count && layouts.size() >= count, "fewer inputs than ring tables");
  for (size_t t = 0; t < count; ++t) {
    const SlotLayout& layout = layouts[t];
    const RingSwitchTables& ring = tables[t];
    const uint64_t v = layout.slot_num_vars();
    check(k <= v && v <= point.size(), "slot height outside the pooled challenges");
    const std::vector<B128> e = eq_table_par(point.subspan(k, v - k));

    std::vector<std::pair<B128, B128>> support(s);
    if (s > 0) {
      const SupportWeights w = support_weights(layout, eta);
      if (eta_power(eta, layout.pool_positions) != ring.tail_power)
        return ProverError::invariant_violation(
            "ring-switch eta shift desync between slot and variant walks");
      const EvalTableInput& in = inputs[t];
      BlindSumJob job;
      job.segment_weights = e;
      job.support_size = s;
      job.unit_count = layout.slot_count();
      job.weights_a = w.whole;
      job.weights_b = w.packed;
      job.unit_types = layout.slot_types;
      job.want_b = layout.plan.has_packed_units();
      job.units = in.table_prg;
      job.whole_units = layout.h_slot_count > 0 ? in.h_prg : nullptr;
      check(job.units != nullptr, "support sums without the table's generator");
      check(layout.h_slot_count == 0 || job.whole_units != nullptr,
            "support sums of h slots without the h generator");
      parallel_for(0, s, 16, [&](size_t lo, size_t hi) {
        for (size_t j = lo; j < hi; ++j) support[j] = MaskPrg::fill_streamed(job, j);
      });
    }
    auto add_column = [&](std::span<const B128> column, bool packed) {
      // A column of one message row (v = k, e = [1]) is its own row sum.
      std::vector<B128> sums;
      if (e.size() > 1) sums = weighted_row_sum(column, e, n);
      const std::span<const B128> o = e.size() > 1 ? std::span<const B128>(sums) : column;
      check(o.size() <= n, "row sum longer than the query row");
      const B128 c = p * finals[t].scale * (e.size() > 1 ? B128::one() : e[0]);
      parallel_for(0, o.size(), ROW_CHUNK,
                   [&](size_t lo, size_t hi) { add_scaled(q, o, c, lo, hi); });
      for (uint64_t j = 0; j < s; ++j)
        q[n + j] += c * (packed ? support[j].second : support[j].first);
      p *= lambda;
    };
    if (ring.transparent) add_column(ring.packed_column, true);
    add_column(ring.whole_column, false);
  }
  return q;
}

}  // namespace zintra
