#include "reduction/tensor_row.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "core/abort.h"
#include "core/parallel.h"
#include "core/wiping.h"
#include "field/b128x4.h"
#include "field/basis.h"
#include "field/lift8.h"
#include "multilinear/eq_table.h"
#include "reduction/unit_weights.h"

namespace zintra {
namespace {

// Entries of the query row updated per work item, and message rows summed into them between
// two cancel polls.
constexpr size_t ROW_CHUNK = 1024;
constexpr uint64_t ROW_POLL_ROWS = 16;
// Rows of four entries staged at a time by add_scaled.
constexpr size_t LANE_ROWS = 64;

// Aligned rows of four lanes that add_scaled stages its operands in: the row sums and the
// partial query row, witness values, so a work item holds one and wipes it after its last use.
struct Staging {
  B128x4 qs[LANE_ROWS], os[LANE_ROWS];
};

// q[j] += c o[j] for j in [lo, hi): four lanes at a time through the staging rows.
void add_scaled(std::span<B128> q, std::span<const B128> o, B128 c, size_t lo, size_t hi,
                Staging& staging) {
  B128x4* const qs = staging.qs;
  B128x4* const os = staging.os;
  alignas(32) B128x4 cs[LANE_ROWS];  // the public weight in every lane
  const size_t used = std::min(LANE_ROWS, (hi - lo) / 4);
  for (size_t i = 0; i < used; ++i) cs[i] = B128x4::broadcast(c);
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

// Support positions weighed per work item: at most SUPPORT_CHUNK, on a pool down to a quarter
// of it until every worker has a few (a support of 300 positions gives 10 at the least).
constexpr size_t SUPPORT_CHUNK = 128;

size_t support_chunk(size_t positions) {
  const size_t wanted = 4 * pool_threads();
  size_t c = SUPPORT_CHUNK;
  while (c > SUPPORT_CHUNK / 4 && positions / c < wanted) c /= 2;
  return c;
}

// One work item's generator blocks, their lifted views and the unit sums of one segment, in
// rows of four lanes, and a unit weight in every lane of every row.
struct SupportScratch {
  std::array<B128x4, SUPPORT_CHUNK / 4> blocks;
  std::array<B128x4, SUPPORT_CHUNK / 4> views;
  std::array<B128x4, SUPPORT_CHUNK / 4> a;
  std::array<B128x4, SUPPORT_CHUNK / 4> b;
  std::array<B128x4, SUPPORT_CHUNK / 4> weight;
};

// a[i] += w v[i] for i < m over rows of four lanes (m / 4 rows, then the rest one by one);
// `weight` is scratch of m / 4 rows.
void add_weighted(B128x4* a, const B128x4* v, B128 w, size_t m, B128x4* weight) {
  const size_t rows = m / 4;
  for (size_t i = 0; i < rows; ++i) weight[i] = B128x4::broadcast(w);
  mul_add4_n(a, v, weight, rows);
  for (size_t i = 4 * rows; i < m; ++i) a[i / 4].lane[i % 4] += w * v[i / 4].lane[i % 4];
}

// views[i] = block_view(blocks[i], type) for i < m: the code-field part of each block lifted,
// eight at a time.
template <class E>
void lift_cut_blocks(const B128* blocks, size_t m, B128* views) {
  const Lift8Fn lift8 = lift8_of<E>(lift8_ops());
  size_t i = 0;
  for (; i + 8 <= m; i += 8) {
    E cut[8];
    B128 lifted[8];
    for (size_t k = 0; k < 8; ++k) cut[k] = static_cast<E>(blocks[i + k].lo);
    lift8(cut, lifted);
    for (size_t k = 0; k < 8; ++k) views[i + k] = lifted[pair_slot(k)];
  }
  const ColumnType type = sizeof(E) == 8 ? ColumnType::B64 : ColumnType::B32;
  for (; i < m; ++i) views[i] = block_view(blocks[i], type);
}

}  // namespace

void support_sums(const BlindSumJob& job, std::span<std::pair<B128, B128>> out,
                  CancelPoints* cancel) {
  const size_t h = job.unit_count;
  const size_t l = job.weights_a.size();
  check(job.units != nullptr, "blind-sum job without a unit generator");
  check(l >= h && job.weights_b.size() >= h, "blind-sum job weights shorter than the unit count");
  const size_t typed = std::min(h, job.unit_types.size());
  parallel_for(0, out.size(), support_chunk(out.size()), [&](size_t lo, size_t hi) {
    const size_t m = hi - lo;
    Wiped<SupportScratch> scratch;
    SupportScratch& z = *scratch;
    B128* const blocks = z.blocks[0].lane;
    B128* const a = z.a[0].lane;
    B128* const b = z.b[0].lane;
    for (size_t i = lo; i < hi; ++i) out[i] = {};
    for (size_t seg = 0; seg < job.segment_weights.size(); ++seg) {
      // A segment draws m blocks of every unit.
      if (cancel != nullptr && cancel->stop(m * l)) return;
      const uint64_t c = support_counter(seg, job.support_size, lo);
      std::fill(a, a + m, B128::zero());
      std::fill(b, b + m, B128::zero());
      for (size_t j = 0; j < typed; ++j) {
        const B128 wa = job.weights_a[j], wb = job.weights_b[j];
        const bool use_b = job.want_b && !wb.is_zero();
        if (wa.is_zero() && !use_b) continue;
        job.units->fill(j, c, std::span<B128>(blocks, m));
        const B128x4* views = z.blocks.data();
        if (job.unit_types[j] == ColumnType::B64) {
          lift_cut_blocks<uint64_t>(blocks, m, z.views[0].lane);
          views = z.views.data();
        } else if (job.unit_types[j] != ColumnType::B128) {
          lift_cut_blocks<uint32_t>(blocks, m, z.views[0].lane);
          views = z.views.data();
        }
        if (!wa.is_zero()) add_weighted(z.a.data(), views, wa, m, z.weight.data());
        if (use_b) add_weighted(z.b.data(), views, wb, m, z.weight.data());
      }
      if (job.whole_units != nullptr) {
        for (size_t j = 0; j < l - h; ++j) {
          const B128 wa = job.weights_a[h + j];
          if (wa.is_zero()) continue;
          job.whole_units->fill(j, c, std::span<B128>(blocks, m));
          add_weighted(z.a.data(), z.blocks.data(), wa, m, z.weight.data());
        }
      }
      const B128 p = job.segment_weights[seg];
      for (size_t i = 0; i < m; ++i) {
        out[lo + i].first += p * a[i];
        out[lo + i].second += p * b[i];
      }
    }
  });
}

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
                                           uint64_t k, uint64_t support_size, CancelFlag cancel) {
  check(k < 59, "pool message length past the largest table");
  CancelPoints points(cancel);
  const uint64_t n = uint64_t{1} << k;
  const uint64_t s = support_size;
  std::vector<B128> q(n + s);
  B128 p = B128::one();
  const size_t count = std::min(tables.size(), finals.size());
  check(inputs.size() >= count && layouts.size() >= count, "fewer inputs than ring tables");
  for (size_t t = 0; t < count; ++t) {
    if (points.stop()) break;
    const SlotLayout& layout = layouts[t];
    const RingSwitchTables& ring = tables[t];
    const uint64_t v = layout.slot_num_vars();
    check(k <= v && v <= point.size(), "slot height outside the pooled challenges");
    const std::vector<B128> e = eq_table_polled(point.subspan(k, v - k), points);
    if (points.stopped()) break;

    // Sums of the table's masking symbols: secret until they are folded into q.
    WipedVector<std::pair<B128, B128>> support(s);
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
      support_sums(job, support, &points);
      if (points.stopped()) break;
    }
    auto add_column = [&](std::span<const B128> column, bool packed) {
      // The column's e-weighted sum of its 2^(v - k) rows of n entries (a column of one
      // message row, v = k and e = [1], is its own row sum), scaled into q chunk by chunk.
      const uint64_t m = e.size();
      check(m == 1 || column.size() / n >= m, "column shorter than its message rows");
      check(m > 1 || column.size() <= n, "row sum longer than the query row");
      const uint64_t len = m > 1 ? n : column.size();
      const B128 c = p * finals[t].scale * (m > 1 ? B128::one() : e[0]);
      parallel_for(0, len, ROW_CHUNK, [&](size_t lo, size_t hi) {
        if (points.stop(hi - lo)) return;
        Wiped<Staging> staging;
        if (m == 1) return add_scaled(q, column, c, lo, hi, *staging);
        Wiped<std::array<B128, ROW_CHUNK>> sums;
        const std::span<B128> o(sums->data(), hi - lo);
        for (uint64_t i = 0; i < m; ++i) {
          // A poll per run of message rows: a short row has many.
          if (i % ROW_POLL_ROWS == 0 && points.stop(std::min(ROW_POLL_ROWS, m - i) * (hi - lo)))
            return;
          add_scaled(o, column.subspan(i * n + lo, hi - lo), e[i], 0, hi - lo, *staging);
        }
        add_scaled(std::span<B128>(q).subspan(lo, hi - lo), o, c, 0, hi - lo, *staging);
      });
      if (points.stopped()) return;
      for (uint64_t j = 0; j < s; ++j)
        q[n + j] += c * (packed ? support[j].second : support[j].first);
      p *= lambda;
    };
    if (ring.transparent) add_column(ring.packed_column, true);
    add_column(ring.whole_column, false);
  }
  ZINTRA_TRY(points.status());
  return q;
}

}  // namespace zintra
