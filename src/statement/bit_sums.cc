#include "statement/bit_sums.h"

#include <algorithm>

#include "core/abort.h"
#include "core/parallel.h"
#include "field/basis.h"

namespace zintra {
namespace {

// Rows whose values are made at a time inside a window.
constexpr uint64_t ROW_BATCH = 64;

uint64_t ceil_div(uint64_t a, uint64_t b) { return a / b + (a % b != 0); }

// Window e of the point for the rows below `rows`: the selected bits of every row add lo[k]
// (eval) and shifted lo[k] (next_eval) into their slot's window sums; then each slot takes
// one product with hi[e], and the window's first row takes the last weight of the previous
// window (wrap hi[e - 1], cyclically) for next_eval. canonical(x0, n, out) writes the
// canonical values of rows x0 .. x0 + n - 1.
template <class Canonical>
void window_step(const SplitEqTables& t, uint64_t e, uint64_t rows, const BitSelection& sel,
                 BitSumAccumulator& acc, Canonical&& canonical) {
  const uint64_t lo_len = t.lo.size(), windows = t.hi.size();
  check(e < windows, "bit sum window past the eq table");
  const uint64_t x0 = lo_len * e;
  if (x0 >= rows) return;  // first value 0: nothing to add
  const uint64_t n = std::min(lo_len, rows - x0);
  const uint64_t slots = sel.slot_count;
  std::fill_n(acc.window_eval.begin(), slots, B128());
  std::fill_n(acc.window_next.begin(), slots, B128());
  B128 first;
  B128 batch[ROW_BATCH];
  for (uint64_t k0 = 0; k0 < n; k0 += ROW_BATCH) {
    const uint64_t m = std::min(ROW_BATCH, n - k0);
    canonical(x0 + k0, m, batch);
    if (k0 == 0) first = batch[0];
    for (uint64_t i = 0; i < m; ++i) {
      const uint64_t k = k0 + i;
      const B128 weight = t.lo[k], shifted_weight = t.shifted[k];
      for (int word = 0; word < 2; ++word) {
        uint64_t bits = (word == 0 ? batch[i].lo : batch[i].hi) & sel.mask[word];
        while (bits != 0) {
          const uint64_t s = sel.slot_of_bit[64 * word + __builtin_ctzll(bits)];
          acc.window_eval[s] += weight;
          acc.window_next[s] += shifted_weight;
          bits &= bits - 1;
        }
      }
    }
  }
  const B128 p = t.hi[e];
  const B128 w = t.wrap * t.hi[(e - 1) & (windows - 1)];
  for (uint64_t s = 0; s < slots; ++s) {
    const uint64_t b = sel.bit_of_slot[s];
    acc.eval[s] += acc.window_eval[s] * p;
    acc.next_eval[s] += acc.window_next[s] * p;
    if (((b < 64 ? first.lo : first.hi) >> (b & 63)) & 1) acc.next_eval[s] += w;
  }
}

// About four chunks of work per pool thread.
uint64_t chunks_per_pool() { return 4 * pool_threads(); }

// A packed column's elements as canonical values, read through the type's sub-tower map.
struct PackedColumn {
  ColumnType type;
  const void* data;
  uint64_t count;

  void operator()(uint64_t x0, uint64_t n, B128* out) const {
    for (uint64_t i = 0; i < n; ++i) out[i] = B128(canonical_word(x0 + i), 0);
  }
  uint64_t canonical_word(uint64_t x) const {
    switch (type) {
      case ColumnType::B8:
        return apply_basis_rows(INTERNAL_TO_CANONICAL_8, static_cast<const uint8_t*>(data)[x]);
      case ColumnType::B16:
        return apply_basis_rows(INTERNAL_TO_CANONICAL_16, static_cast<const uint16_t*>(data)[x]);
      case ColumnType::B32:
        return apply_basis_rows(INTERNAL_TO_CANONICAL_32, static_cast<const uint32_t*>(data)[x]);
      case ColumnType::B64:
        return apply_basis_rows(INTERNAL_TO_CANONICAL_64, static_cast<const uint64_t*>(data)[x]);
      default:
        unreachable("PackedColumn::canonical_word");
    }
  }
};

// The bits of one packed column that sources ask for, each kept with its first source.
struct BitGroup {
  PackedColumn column;
  uint64_t tag;
  BitSelection selection;
  std::vector<uint64_t> kept;  // source index per slot
};

bool is_packed_bit(const PolyVariant& v) {
  return v.tag >= PolyVariant::expand_bit_tag(ColumnType::B8) &&
         v.tag <= PolyVariant::expand_bit_tag(ColumnType::B64) &&
         v.bit < column_type_bits(v.element_type());
}

}  // namespace

void BitSelection::add(uint64_t bit) {
  check(bit < 128 && slot_count < 128, "bit selection past 128 bits");
  if (has(bit)) return;
  mask[bit >> 6] |= uint64_t{1} << (bit & 63);
  slot_of_bit[bit] = static_cast<uint8_t>(slot_count);
  bit_of_slot[slot_count++] = bit;
}

BitSumAccumulator BitSumAccumulator::merge(BitSumAccumulator left, const BitSumAccumulator& right,
                                           uint64_t count) {
  check(count <= 128, "bit sum merge past 128 slots");
  for (uint64_t i = 0; i < count; ++i) {
    left.eval[i] += right.eval[i];
    left.next_eval[i] += right.next_eval[i];
  }
  return left;
}

std::vector<EvalPair> ring_switch_bit_sums(const MaskPrg& prg, uint64_t tweak, uint64_t rows,
                                           const SplitEqTables& tables) {
  BitSelection all;
  for (uint64_t b = 0; b < 128; ++b) all.add(b);
  const uint64_t windows = tables.hi.size();
  const uint64_t g = std::max<uint64_t>(1, ceil_div(windows, chunks_per_pool()));
  // Regenerates the ring blind values of a run of rows, left in the internal basis: the sums
  // are taken per internal bit and mapped to canonical bits once at the end. Canonical bit i
  // of v is the sum (mod 2) of the internal bits j of v where INTERNAL_TO_CANONICAL[j] has
  // bit i, and in characteristic 2 a sum of bits times a weight is the sum of the weighted
  // bits, so every per-bit sum below maps the same way.
  auto blinds = [&](uint64_t x0, uint64_t n, B128* out) {
    prg.fill(tweak, x0, std::span<B128>(out, n));
  };
  const BitSumAccumulator sums = parallel_reduce(
      0, ceil_div(windows, g), 1, BitSumAccumulator{},
      [&](size_t c0, size_t c1) {
        BitSumAccumulator task;
        for (size_t c = c0; c < c1; ++c) {
          BitSumAccumulator chunk;
          const uint64_t end = std::min<uint64_t>(windows, (c + 1) * g);
          for (uint64_t e = c * g; e < end; ++e) window_step(tables, e, rows, all, chunk, blinds);
          task = BitSumAccumulator::merge(std::move(task), chunk, 128);
        }
        return task;
      },
      [](BitSumAccumulator a, const BitSumAccumulator& b) {
        return BitSumAccumulator::merge(std::move(a), b, 128);
      });
  std::vector<EvalPair> out(128);
  for (uint64_t j = 0; j < 128; ++j) {
    const B128 row = INTERNAL_TO_CANONICAL[j];
    for (uint64_t i = 0; i < 128; ++i) {
      if ((((i < 64 ? row.lo : row.hi) >> (i & 63)) & 1) == 0) continue;
      out[i].eval += sums.eval[j];
      out[i].next_eval += sums.next_eval[j];
    }
  }
  return out;
}

std::vector<EvalPair> eval_bit_columns(std::span<const PolyVariant> sources,
                                       const SplitEqTables& tables) {
  std::vector<EvalPair> out(sources.size());
  std::vector<BitGroup> groups;
  std::vector<uint64_t> group_of(sources.size(), UINT64_MAX);
  for (uint64_t i = 0; i < sources.size(); ++i) {
    const PolyVariant& v = sources[i];
    if (!is_packed_bit(v)) continue;
    auto g = std::find_if(groups.begin(), groups.end(), [&](const BitGroup& x) {
      return x.tag == v.tag && x.column.data == v.data && x.column.count == v.count;
    });
    if (g == groups.end()) {
      groups.push_back({{v.element_type(), v.data, v.count}, v.tag, {}, {}});
      g = groups.end() - 1;
    }
    if (g->selection.has(v.bit)) continue;  // a repeated request takes the generic path
    g->selection.add(v.bit);
    g->kept.push_back(i);
    group_of[i] = g - groups.begin();
  }
  // A column asked for one bit only is not worth its own pass.
  std::erase_if(groups, [&](const BitGroup& g) {
    if (g.kept.size() >= 2) return false;
    for (uint64_t i : g.kept) group_of[i] = UINT64_MAX;
    return true;
  });

  std::vector<uint64_t> generic;
  for (uint64_t i = 0; i < sources.size(); ++i)
    if (group_of[i] == UINT64_MAX) generic.push_back(i);
  const std::vector<EvalPair> generic_pairs = source_row_sums_at(sources, generic, tables);
  for (size_t j = 0; j < generic.size(); ++j) out[generic[j]] = generic_pairs[j];
  if (groups.empty()) return out;

  const uint64_t windows = tables.hi.size();
  const uint64_t v = ceil_div(chunks_per_pool(), groups.size());
  const uint64_t m = v == 0 ? 1 : std::min(v, std::max<uint64_t>(windows, 1));
  const uint64_t y = std::max<uint64_t>(1, ceil_div(windows, m));
  const uint64_t z = ceil_div(windows, y);
  uint64_t width = 0;  // S: slots of the largest group
  for (const BitGroup& g : groups) width = std::max<uint64_t>(width, g.kept.size());
  std::vector<EvalPair> task_sums(groups.size() * z * width);
  parallel_for(0, groups.size() * z, 1, [&](size_t t0, size_t t1) {
    BitSumAccumulator acc;
    for (size_t task = t0; task < t1; ++task) {
      const BitGroup& g = groups[task / z];
      const uint64_t chunk = task % z;
      acc = BitSumAccumulator{};
      const uint64_t end = std::min(windows, (chunk + 1) * y);
      for (uint64_t e = chunk * y; e < end; ++e)
        window_step(tables, e, g.column.count, g.selection, acc, g.column);
      for (uint64_t s = 0; s < g.selection.slot_count; ++s)
        task_sums[task * width + s] = {acc.eval[s], acc.next_eval[s]};
    }
  });
  for (uint64_t task = 0; task < groups.size() * z; ++task) {
    const BitGroup& g = groups[task / z];
    for (uint64_t j = 0; j < g.kept.size(); ++j)
      out[g.kept[j]] = out[g.kept[j]] + task_sums[task * width + j];
  }
  return out;
}

}  // namespace zintra
