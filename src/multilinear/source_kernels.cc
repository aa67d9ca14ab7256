#include "multilinear/source_kernels.h"

#include <algorithm>
#include <array>
#include <type_traits>

#include "core/abort.h"
#include "core/parallel.h"
#include "core/wiping.h"
#include "field/lift8.h"
#include "multilinear/bounds.h"
#include "multilinear/source_reader.h"

namespace zintra {
namespace {

inline B128 select(B128 x, uint64_t bit) {
  const uint64_t mask = 0 - bit;
  return B128(x.lo & mask, x.hi & mask);
}

inline B128 lane_sum(const B128x4& x) { return (x.lane[0] + x.lane[1]) + (x.lane[2] + x.lane[3]); }

// K coefficient sets over the same rows of one window: the rows are read once and weighed
// by every set. out[k] = sum over j of coefficient j of set k times the value of row0 + j.
template <size_t K>
struct Coefficients {
  std::span<const B128x4> packed[K];
  std::span<const B128> plain[K];
};

// Whether the four-lane path lifts a reader's rows eight at a time: the packed sub-field
// types; Bit and B128 rows need no table work.
template <class R>
inline constexpr bool LIFTS_IN_EIGHTS =
    R::ELEMENT != ColumnType::Bit&& R::ELEMENT != ColumnType::B128;

// Stages rows row .. row + 7 (all below the reader's limit) in order at out. Constant time:
// the batched lift's lookups are in-register shuffles.
template <class R>
inline void stage_eight(const R& reader, Lift8Fn lift8, uint64_t row, B128* out) {
  typename R::S e[8];
  for (uint64_t i = 0; i < 8; ++i) e[i] = reader.stored(row + i);
  B128 lifted[8];
  lift8(e, lifted);
  for (size_t i = 0; i < 8; ++i) out[i] = lifted[pair_slot(i)];
}

// Four-lane path: rows are staged into 64 slots (16 four-lane rows) and weighed with one
// lane-wise dot product per coefficient set. Rows from the reader's limit on stage 0, so
// whole groups past it are skipped. The staged rows are the source's values: the caller's
// scratch, wiped after its last window.
constexpr uint64_t STAGED_GROUPS = 16;
using StagedRows = std::array<B128x4, STAGED_GROUPS>;

template <size_t K, class R>
void four_lane_dots(const R& reader, uint64_t row0, const Coefficients<K>& c, StagedRows& staged,
                    B128 (&out)[K]) {
  const uint64_t groups = c.packed[0].size();
  for (size_t k = 1; k < K; ++k)
    if (c.packed[k].size() < groups) index_out_of_range(c.packed[k].size(), c.packed[k].size());
  const uint64_t live = reader.limit > row0 ? std::min(reader.limit - row0, 4 * groups) : 0;
  Lift8Fn lift8 = nullptr;
  if constexpr (LIFTS_IN_EIGHTS<R>) lift8 = lift8_of<typename R::S>(lift8_ops());
  B128x4 acc[K] = {};
  for (uint64_t g0 = 0; 4 * g0 < live; g0 += STAGED_GROUPS) {
    const uint64_t first = 4 * g0;
    const uint64_t rows = std::min(live - first, 4 * STAGED_GROUPS);
    B128* slot = staged[0].lane;
    uint64_t t = 0;
    if constexpr (LIFTS_IN_EIGHTS<R>)
      for (; t + 8 <= rows; t += 8) stage_eight(reader, lift8, row0 + first + t, slot + t);
    for (; t < rows; ++t) slot[t] = reader.in_range(row0 + first + t);
    const uint64_t used = (rows + 3) / 4;
    for (uint64_t t = rows; t < 4 * used; ++t) slot[t] = B128::zero();
    for (size_t k = 0; k < K; ++k) acc[k] += dot4_n(c.packed[k].data() + g0, staged.data(), used);
  }
  for (size_t k = 0; k < K; ++k) out[k] = lane_sum(acc[k]);
}

// Bit path: the plain coefficients of the rows whose canonical bit is set; no products.
template <size_t K, class R>
void bit_dots(const R& reader, uint64_t row0, uint64_t L, const Coefficients<K>& c,
              B128 (&out)[K]) {
  for (size_t k = 0; k < K; ++k) out[k] = B128::zero();
  const uint64_t live = reader.count > row0 ? std::min(reader.count - row0, L) : 0;
  if (live == 0) return;
  check_index(reader.bit, R::WIDTH);
  for (size_t k = 0; k < K; ++k)
    if (live > c.plain[k].size()) index_out_of_range(c.plain[k].size(), c.plain[k].size());
  const auto* data = reader.data + row0;
  for (uint64_t j = 0; j < live; ++j) {
    const uint64_t bit = canonical_bit(data[j], static_cast<unsigned>(reader.bit));
    for (size_t k = 0; k < K; ++k) out[k] += select(c.plain[k][j], bit);
  }
}

// Row path: every row through the checked reader.
template <size_t K, class R>
void row_dots(const R& reader, uint64_t row0, uint64_t L, const Coefficients<K>& c,
              B128 (&out)[K]) {
  for (size_t k = 0; k < K; ++k) out[k] = B128::zero();
  for (uint64_t j = 0; j < L; ++j) {
    const B128 v = reader.at(row0 + j);
    for (size_t k = 0; k < K; ++k) {
      check_index(j, c.plain[k].size());
      out[k] += c.plain[k][j] * v;
    }
  }
}

template <size_t K, class R>
void window_dots(const R& reader, uint64_t row0, uint64_t L, const Coefficients<K>& c,
                 StagedRows& staged, B128 (&out)[K]) {
  if constexpr (R::PATH == KernelPath::FourLane) {
    four_lane_dots(reader, row0, c, staged, out);
  } else if constexpr (R::PATH == KernelPath::Bit) {
    bit_dots(reader, row0, L, c, out);
  } else {
    row_dots(reader, row0, L, c, out);
  }
}

// Windows e_begin .. e_end - 1 in order on the calling thread.
template <class R>
EvalPair windows_serial(const R& reader, const SplitEqTables& t, uint64_t e_begin, uint64_t e_end) {
  const uint64_t L = t.lo.size();
  const uint64_t a = t.hi.size();
  const Coefficients<2> c = {{t.packed_lo, t.packed_shifted}, {t.lo, t.shifted}};
  Wiped<StagedRows> staged;
  EvalPair sum;
  for (uint64_t e = e_begin; e < e_end; ++e) {
    check_index(e, a);
    const uint64_t row0 = e * L;
    B128 f[2];
    window_dots(reader, row0, L, c, *staged, f);
    const B128 p = t.hi[e];
    const B128 q = t.hi[(e - 1) & (a - 1)];
    const B128 v = reader.at(row0);
    sum.eval += f[0] * p;
    sum.next_eval += f[1] * p + (v * t.wrap) * q;
  }
  return sum;
}

// Rows each half of a split must hold: below this a join costs more than it spreads
// (a row is a few nanoseconds, a join a few hundred and far more when workers are idle).
constexpr uint64_t SPLIT_HALF_ROWS = uint64_t{1} << 13;

// Splits the window range in halves while the budget lasts and both halves hold at least
// SPLIT_HALF_ROWS rows. The budget halves at every split; a half picked up by another
// thread than the one that split it starts again from at least the thread count, so stolen
// work keeps spreading.
template <class R>
EvalPair windows_split(const R& reader, const SplitEqTables& t, uint64_t e_begin, uint64_t e_end,
                       size_t budget, size_t threads) {
  const uint64_t half_windows = (e_end - e_begin) / 2;
  if (half_windows == 0 || budget == 0 || half_windows * t.lo.size() < SPLIT_HALF_ROWS)
    return windows_serial(reader, t, e_begin, e_end);
  const uint64_t mid = e_begin + (e_end - e_begin) / 2;
  const size_t half = budget / 2;
  const size_t splitter = worker_index();
  auto budget_here = [&] { return worker_index() == splitter ? half : std::max(half, threads); };
  EvalPair left, right;
  join([&] { left = windows_split(reader, t, e_begin, mid, budget_here(), threads); },
       [&] { right = windows_split(reader, t, mid, e_end, budget_here(), threads); });
  return left + right;
}

}  // namespace

void PolyVariant::add_scaled_range(B128 s, uint64_t start, std::span<B128> acc) const {
  visit_source(*this, [&](const auto& reader) {
    using R = std::decay_t<decltype(reader)>;
    const uint64_t len = acc.size();
    if constexpr (requires { R::TYPE; }) {
      check_run(start, len, reader.count);
      const auto* x = reader.data + start;
      if constexpr (R::TYPE == ColumnType::Bit) {
        for (uint64_t i = 0; i < len; ++i) acc[i] += select(s, lift_bit(x[i]).lo);
      } else {
        uint64_t i = 0;
        if constexpr (LIFTS_IN_EIGHTS<R>) {
          const Lift8Fn lift8 = lift8_of<typename R::S>(lift8_ops());
          B128 v[8];
          for (; i + 8 <= len; i += 8) {
            stage_eight(reader, lift8, start + i, v);
            for (uint64_t j = 0; j < 8; ++j) acc[i + j] += s * v[j];
          }
        }
        for (; i < len; ++i) acc[i] += s * lift_element<R::TYPE>(x[i]);
      }
    } else {
      // Constant time: no row is skipped by its value, which may be the witness's; a bit
      // source adds s under its bit's mask, without a product.
      check(len <= UINT64_MAX - start, "add_scaled_range: row range overflows");
      for (uint64_t i = 0; i < len; ++i) {
        if constexpr (requires { reader.bit_at(start); }) {
          acc[i] += select(s, reader.bit_at(start + i));
        } else {
          acc[i] += s * reader.at(start + i);
        }
      }
    }
  });
}

B128 packed_window_dot(const PolyVariant& source, uint64_t row0, std::span<const B128x4> packed,
                       std::span<const B128> plain, uint64_t L) {
  const Coefficients<1> c = {{packed}, {plain}};
  return visit_source(source, [&](const auto& reader) {
    Wiped<StagedRows> staged;
    B128 out[1];
    window_dots(reader, row0, L, c, *staged, out);
    return out[0];
  });
}

EvalPair accumulate_source_rows(const PolyVariant& source, const SplitEqTables& tables,
                                uint64_t e_begin, uint64_t e_end) {
  if (e_end <= e_begin) return {};
  const size_t threads = pool_threads();
  return visit_source(source, [&](const auto& reader) {
    return windows_split(reader, tables, e_begin, e_end, threads, threads);
  });
}

EvalPair source_row_sums_job(const PolyVariant& source, const SplitEqTables& tables) {
  if (source.len() == 0) return {};
  return accumulate_source_rows(source, tables, 0, tables.hi.size());
}

std::vector<EvalPair> source_row_sums(std::span<const PolyVariant> sources,
                                      const SplitEqTables& tables) {
  std::vector<EvalPair> out(sources.size());
  parallel_for(0, sources.size(), 1, [&](size_t lo, size_t hi) {
    for (size_t i = lo; i < hi; ++i) out[i] = source_row_sums_job(sources[i], tables);
  });
  return out;
}

std::vector<B128> source_next_row_sums(std::span<const PolyVariant> sources,
                                       const SplitEqTables& tables) {
  std::vector<B128> out(sources.size());
  parallel_for(0, sources.size(), 1, [&](size_t lo, size_t hi) {
    for (size_t i = lo; i < hi; ++i) out[i] = source_row_sums_job(sources[i], tables).next_eval;
  });
  return out;
}

std::vector<EvalPair> source_row_sums_at(std::span<const PolyVariant> sources,
                                         std::span<const uint64_t> positions,
                                         const SplitEqTables& tables) {
  std::vector<EvalPair> out(positions.size());
  parallel_for(0, positions.size(), 1, [&](size_t lo, size_t hi) {
    for (size_t i = lo; i < hi; ++i) {
      check_index(positions[i], sources.size());
      out[i] = source_row_sums_job(sources[positions[i]], tables);
    }
  });
  return out;
}

}  // namespace zintra
