#include "statement/bit_sums.h"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <type_traits>

#include "core/abort.h"
#include "core/parallel.h"
#include "core/wiping.h"
#include "field/basis.h"
#include "multilinear/eq_table.h"
#include "statement/bit_sums_lanes.h"

namespace zintra {
namespace {

// Rows whose values are made at a time inside a window.
constexpr uint64_t ROW_BATCH = 64;

// Rows from which a packed column read by one source, as a whole, is summed by its bits: at
// 512 rows and more that costs fewer instructions than lifting its rows (a B8 column 47,000
// against 58,000, a B64 one 70,000 against 107,000; at 256 rows 43,000 against 29,000 and
// 62,000 against 54,000).
constexpr uint64_t LONE_COLUMN_ROWS = 512;

uint64_t ceil_div(uint64_t a, uint64_t b) { return a / b + (a % b != 0); }

// Windows one lane-sums call takes side by side for words of `word_bits` bits: a run of windows
// that is a multiple of it fills every call.
constexpr uint64_t lane_group(uint64_t word_bits) { return 256 / word_bits; }

uint64_t round_up(uint64_t a, uint64_t m) { return ceil_div(a, m) * m; }

// v when bit is 1, 0 when it is 0; constant time: the mask is arithmetic.
B128 masked(B128 v, uint64_t bit) {
  const uint64_t mask = 0 - bit;
  return B128(v.lo & mask, v.hi & mask);
}

uint64_t bit_of(const B128& v, uint64_t b) { return ((b < 64 ? v.lo : v.hi) >> (b & 63)) & 1; }

// Window e of the point for the rows below `rows`: each of the 128 bits of every row adds
// lo[k] (eval) and shifted lo[k] (next_eval) into its slot's window sums (slot s for bit s);
// then each slot takes one product with hi[e], and the window's first row takes the last
// weight of the previous window (wrap hi[e - 1], cyclically) for next_eval.
// canonical(x0, n, out) writes the canonical values of rows x0 .. x0 + n - 1. Constant time in
// the values: every slot adds its weights under its bit's mask.
template <class Canonical>
void window_step(const SplitEqTables& t, uint64_t e, uint64_t rows, BitSumAccumulator& acc,
                 Canonical&& canonical) {
  const uint64_t lo_len = t.lo.size(), windows = t.hi.size();
  check(e < windows, "bit sum window past the eq table");
  const uint64_t x0 = lo_len * e;
  if (x0 >= rows) return;  // first value 0: nothing to add
  const uint64_t n = std::min(lo_len, rows - x0);
  constexpr uint64_t slots = 128;  // slot s sums bit s
  std::fill_n(acc.window_eval.begin(), slots, B128());
  std::fill_n(acc.window_next.begin(), slots, B128());
  Wiped<B128> first;
  Wiped<std::array<B128, ROW_BATCH>> batch;
  for (uint64_t k0 = 0; k0 < n; k0 += ROW_BATCH) {
    const uint64_t m = std::min(ROW_BATCH, n - k0);
    canonical(x0 + k0, m, batch->data());
    if (k0 == 0) *first = (*batch)[0];
    for (uint64_t i = 0; i < m; ++i) {
      const uint64_t k = k0 + i;
      const B128 weight = t.lo[k], shifted_weight = t.shifted[k];
      for (uint64_t s = 0; s < slots; ++s) {
        const uint64_t bit = bit_of((*batch)[i], s);
        acc.window_eval[s] += masked(weight, bit);
        acc.window_next[s] += masked(shifted_weight, bit);
      }
    }
  }
  const B128 p = t.hi[e];
  const B128 w = t.wrap * t.hi[(e - 1) & (windows - 1)];
  for (uint64_t s = 0; s < slots; ++s) {
    acc.eval[s] += acc.window_eval[s] * p;
    acc.next_eval[s] += acc.window_next[s] * p + masked(w, bit_of(*first, s));
  }
}

// About four chunks of work per pool thread.
uint64_t chunks_per_pool() { return 4 * pool_threads(); }

// Per internal bit j of a packed column's stored words: eval[j] sums eq(x, r) over the rows
// x whose word has bit j, next[j] sums eq(x - 1, r) over them except each window's first
// row, for which first[j] sums hi[e - 1] (its weight is wrap hi[e - 1]). Canonical bits and
// lifted values are fixed combinations of these bits, so every pair of the column follows
// from them at the end.
struct InternalBitSums {
  std::array<B128, 64> eval{};
  std::array<B128, 64> next{};
  std::array<B128, 64> first{};

  void add(const InternalBitSums& o) {
    for (int j = 0; j < 64; ++j) {
      eval[j] += o.eval[j];
      next[j] += o.next[j];
      first[j] += o.first[j];
    }
  }
};

// A task's buffers for add_internal_bit_sums, all holding rows or sums of rows: wiped.
struct BitSumScratch {
  WipedVector<B128x4> windows;  // the window sums, four bits a lane row
  WipedVector<LaneWord> rows;   // one lane group's row words
  WipedVector<LaneWord> lanes;  // the lane sums' scratch, and their results
};

BitSumScratch& scratch_of_worker(std::vector<BitSumScratch>& scratch) {
  const size_t w = worker_index();
  check(w < scratch.size(), "bit sum scratch: worker past the pool");
  return scratch[w];
}

// The sums of the words data[0 .. count) over windows [e0, e1). Constant time in the words:
// the windows are taken 256 bits at a time, as many windows side by side as their words fill
// (lane m W + j is bit j of window m's words), through the bit-sliced lane sums; each
// window's first word adds hi[e - 1] under every bit's mask. Every window's sums then take
// their hi[e] factor in four-lane dot products with one reduction per run.
// data[STRIDE i] is the word of row row0 + i, for the rows row0 .. count - 1 (row0 at or
// below window e0's first row).
template <class Word, size_t STRIDE = 1>
void add_internal_bit_sums(const Word* data, uint64_t count, const BitSumTables& t, uint64_t e0,
                           uint64_t e1, BitSumScratch& scratch, InternalBitSums& out,
                           uint64_t row0 = 0) {
  constexpr unsigned W = 8 * sizeof(Word);
  constexpr unsigned Q = W / 4;
  constexpr unsigned GROUP = lane_group(W);  // windows side by side
  const uint64_t lo_len = t.lo.size(), windows = t.hi.size();
  const uint64_t live = std::min(e1, ceil_div(count, lo_len));  // windows starting inside
  if (live <= e0) return;
  const uint64_t ne = live - e0;
  const uint64_t nibbles = t.nibbles;
  scratch.windows.resize(2 * Q * ne);
  scratch.rows.resize(4 * nibbles);
  scratch.lanes.resize(LANE_SUMS_SCRATCH);
  B128x4* ev = scratch.windows.data();
  B128x4* nx = ev + Q * ne;
  const LaneSumsFn lane_sums = bit_lanes_dispatch.ops().lane_sums;
  for (uint64_t g0 = e0; g0 < live; g0 += GROUP) {
    const unsigned gn = static_cast<unsigned>(std::min<uint64_t>(GROUP, live - g0));
    const Word* window[GROUP];
    for (unsigned m = 0; m < gn; ++m) window[m] = data + STRIDE * (lo_len * (g0 + m) - row0);
    if (gn == GROUP && lo_len * (g0 + GROUP) <= count && lo_len == 4 * nibbles) {
      // Every window full: each lane word's 64-bit words straight from the windows' words.
      for (uint64_t k = 0; k < lo_len; ++k) {
        LaneWord& row = scratch.rows[k];
        for (unsigned c = 0; c < 4; ++c) {
          uint64_t w = 0;
          for (unsigned i = 0; i < 64 / W; ++i)
            w |= uint64_t{window[c * (64 / W) + i][STRIDE * k]} << (W * i);
          row.w[c] = w;
        }
      }
    } else {
      // Rows past a column's end or the low table, and lanes past the last window, hold 0.
      for (uint64_t k = 0; k < 4 * nibbles; ++k) {
        LaneWord row{};
        for (unsigned m = 0; m < gn; ++m)
          if (k < lo_len && lo_len * (g0 + m) + k < count)
            row.w[m * W / 64] |= uint64_t{window[m][STRIDE * k]} << (m * W % 64);
        scratch.rows[k] = row;
      }
    }
    for (unsigned m = 0; m < gn; ++m) {
      const B128 h = t.hi[(g0 + m - 1) & (windows - 1)];
      const uint64_t first = window[m][0];
      for (unsigned j = 0; j < W; ++j) out.first[j] += masked(h, (first >> j) & 1);
    }
    lane_sums(scratch.rows.data(), nibbles, t.offsets.data(), scratch.lanes.data());
    for (unsigned m = 0; m < gn; ++m) {
      const uint64_t e = g0 + m - e0;
      for (unsigned q = 0; q < Q; ++q) {
        EvalPair p[4];
        for (unsigned l = 0; l < 4; ++l) p[l] = lane_pair(scratch.lanes.data(), m * W + 4 * q + l);
        ev[q * ne + e] = {{p[0].eval, p[1].eval, p[2].eval, p[3].eval}};
        nx[q * ne + e] = {{p[0].next_eval, p[1].next_eval, p[2].next_eval, p[3].next_eval}};
      }
    }
  }
  for (unsigned q = 0; q < Q; ++q) {
    const B128x4 a = dot4_n(ev + q * ne, t.hi4.data() + e0, ne);
    const B128x4 b = dot4_n(nx + q * ne, t.hi4.data() + e0, ne);
    for (unsigned l = 0; l < 4; ++l) {
      out.eval[4 * q + l] += a.lane[l];
      out.next[4 * q + l] += b.lane[l];
    }
  }
}

// One packed column (B8 .. B64) read by two or more sources: its canonical bits (ExpandBit)
// and its lifted values (Column).
struct PackedGroup {
  ColumnType type;
  const void* data;
  uint64_t count;
  std::vector<uint64_t> sources;
};

bool is_packed_bit(const PolyVariant& v) {
  return v.tag >= PolyVariant::expand_bit_tag(ColumnType::B8) &&
         v.tag <= PolyVariant::expand_bit_tag(ColumnType::B64) &&
         v.bit < column_type_bits(v.element_type());
}

bool is_packed_column(const PolyVariant& v) {
  return v.tag >= PolyVariant::column_tag(ColumnType::B8) &&
         v.tag <= PolyVariant::column_tag(ColumnType::B64);
}

void add_group_sums(const PackedGroup& g, const BitSumTables& t, uint64_t e0, uint64_t e1,
                    BitSumScratch& scratch, InternalBitSums& out) {
  switch (g.type) {
    case ColumnType::B8:
      return add_internal_bit_sums(static_cast<const uint8_t*>(g.data), g.count, t, e0, e1, scratch,
                                   out);
    case ColumnType::B16:
      return add_internal_bit_sums(static_cast<const uint16_t*>(g.data), g.count, t, e0, e1,
                                   scratch, out);
    case ColumnType::B32:
      return add_internal_bit_sums(static_cast<const uint32_t*>(g.data), g.count, t, e0, e1,
                                   scratch, out);
    case ColumnType::B64:
      return add_internal_bit_sums(static_cast<const uint64_t*>(g.data), g.count, t, e0, e1,
                                   scratch, out);
    default:
      unreachable("add_group_sums");
  }
}

// Internal row j of the type's map to canonical form, and its subfield embedding.
uint64_t canonical_row(ColumnType type, unsigned j) {
  switch (type) {
    case ColumnType::B8:
      return INTERNAL_TO_CANONICAL_8[j];
    case ColumnType::B16:
      return INTERNAL_TO_CANONICAL_16[j];
    case ColumnType::B32:
      return INTERNAL_TO_CANONICAL_32[j];
    case ColumnType::B64:
      return INTERNAL_TO_CANONICAL_64[j];
    default:
      unreachable("canonical_row");
  }
}

B128 embedding_row(ColumnType type, unsigned j) {
  switch (type) {
    case ColumnType::B8:
      return SUBFIELD_EMBED_B8[j];
    case ColumnType::B16:
      return SUBFIELD_EMBED_B16[j];
    case ColumnType::B32:
      return SUBFIELD_EMBED_B32[j];
    case ColumnType::B64:
      return SUBFIELD_EMBED_B64[j];
    default:
      unreachable("embedding_row");
  }
}

// Canonical bit b of a word of the type is the parity of its internal bits in entry b.
const std::array<uint64_t, 64>& canonical_masks(ColumnType type) {
  using Masks = std::array<uint64_t, 64>;
  auto make = [](ColumnType t) {
    Masks mask{};
    const unsigned w = static_cast<unsigned>(column_type_bits(t));
    for (unsigned j = 0; j < w; ++j) {
      const uint64_t row = canonical_row(t, j);
      for (unsigned b = 0; b < w; ++b) mask[b] |= ((row >> b) & 1) << j;
    }
    return mask;
  };
  static const Masks masks[4] = {make(ColumnType::B8), make(ColumnType::B16), make(ColumnType::B32),
                                 make(ColumnType::B64)};
  return masks[static_cast<unsigned>(type) - static_cast<unsigned>(ColumnType::B8)];
}

// The pair of every source of the group from its column's internal bit sums.
void finish_group(const PackedGroup& g, const InternalBitSums& sums, B128 wrap,
                  std::span<const PolyVariant* const> sources, std::span<EvalPair> out) {
  const unsigned w = static_cast<unsigned>(column_type_bits(g.type));
  Wiped<std::array<B128, 64>> held;
  std::array<B128, 64>& next = *held;
  for (unsigned j = 0; j < w; ++j) next[j] = sums.next[j] + wrap * sums.first[j];
  const std::array<uint64_t, 64>& mask = canonical_masks(g.type);
  for (const uint64_t i : g.sources) {
    EvalPair p;
    if (is_packed_column(*sources[i])) {
      for (unsigned j = 0; j < w; ++j) {
        const B128 e = embedding_row(g.type, j);
        p.eval += e * sums.eval[j];
        p.next_eval += e * next[j];
      }
    } else {
      for (uint64_t bits = mask[sources[i]->bit]; bits != 0; bits &= bits - 1) {
        const unsigned j = static_cast<unsigned>(__builtin_ctzll(bits));
        p.eval += sums.eval[j];
        p.next_eval += next[j];
      }
    }
    out[i] = p;
  }
}

}  // namespace

BitSumTables::BitSumTables(std::span<const B128> point) : split(point) {
  const size_t h = std::min<size_t>(point.size(), LOW_COORDINATES);
  lo = eq_table(point.first(h));
  hi = eq_table(point.subspan(h));
  wrap = lo.back();
  // Bit t of row k's weight pair: bit t of lo[k] (t < 128), of lo[k - 1] (t >= 128, 0 for
  // row 0); rows past the low table weigh 0.
  auto pair_bit = [&](uint64_t k, unsigned t) -> uint16_t {
    if (k >= lo.size() || (t >= 128 && k == 0)) return 0;
    const B128 w = t < 128 ? lo[k] : lo[k - 1];
    const unsigned b = t % 128;
    return static_cast<uint16_t>(((b < 64 ? w.lo : w.hi) >> (b % 64)) & 1);
  };
  nibbles = ceil_div(lo.size(), 4);
  check(nibbles <= LANE_SUMS_NIBBLES, "bit sum windows past the lane sums' rows");
  offsets.assign(256 * nibbles, 0);
  for (unsigned t = 0; t < 256; ++t)
    for (uint64_t q = 0; q < nibbles; ++q) {
      uint16_t v = 0;
      for (unsigned i = 0; i < 4; ++i) v |= static_cast<uint16_t>(pair_bit(4 * q + i, t) << i);
      offsets[8 * (nibbles * (t / 8) + q) + t % 8] =
          static_cast<uint16_t>(sizeof(LaneWord) * (16 * q + v));
    }
  hi4.reserve(hi.size());
  for (const B128& v : hi) hi4.push_back(B128x4::broadcast(v));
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
          for (uint64_t e = c * g; e < end; ++e) window_step(tables, e, rows, chunk, blinds);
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

EvalPairs ring_switch_bit_sums(const MaskPrg& prg, uint64_t tweak, uint64_t rows,
                               const BitSumTables& tables, CancelPoints* cancel) {
  const uint64_t lo_len = tables.lo.size(), windows = tables.hi.size();
  check(rows <= lo_len * windows, "ring blind rows past the eq table");
  // Runs of windows as tasks, about eight per pool thread, at most 64 windows and a whole
  // number of lane groups; each regenerates its rows (internal basis) into wiped scratch and
  // sums their 128 internal bits as two 64-bit halves. Canonical bit i of v is the sum (mod 2)
  // of the internal bits j of v where INTERNAL_TO_CANONICAL[j] has bit i, and in
  // characteristic 2 a sum of bits times a weight is the sum of the weighted bits, so the
  // per-bit sums map the same way.
  const uint64_t live = ceil_div(rows, lo_len);
  const uint64_t run =
      round_up(std::clamp<uint64_t>(ceil_div(live, 8 * pool_threads()), 1, 64), lane_group(64));
  const uint64_t runs = ceil_div(live, run);
  WipedVector<std::array<InternalBitSums, 2>> task_sums(runs);
  std::vector<BitSumScratch> worker_scratch(pool_threads());  // as in eval_bit_columns
  parallel_for(0, runs, 1, [&](size_t r0, size_t r1) {
    BitSumScratch& scratch = scratch_of_worker(worker_scratch);
    WipedVector<B128> values;
    for (size_t r = r0; r < r1; ++r) {
      const uint64_t e0 = r * run, e1 = std::min(live, e0 + run);
      const uint64_t x0 = e0 * lo_len, x1 = std::min(rows, e1 * lo_len);
      if (cancel != nullptr && cancel->stop(x1 - x0)) return;
      values.resize(x1 - x0);
      prg.fill(tweak, x0, values);
      // B128 is its low word then its high word: the halves are every other word.
      static_assert(std::is_standard_layout_v<B128> && sizeof(B128) == 16 &&
                    offsetof(B128, lo) == 0 && offsetof(B128, hi) == 8);
      const uint64_t* words = reinterpret_cast<const uint64_t*>(values.data());
      add_internal_bit_sums<uint64_t, 2>(words, x1, tables, e0, e1, scratch, task_sums[r][0], x0);
      add_internal_bit_sums<uint64_t, 2>(words + 1, x1, tables, e0, e1, scratch, task_sums[r][1],
                                         x0);
    }
  });
  Wiped<std::array<InternalBitSums, 2>> sums;
  for (const std::array<InternalBitSums, 2>& t : task_sums) {
    (*sums)[0].add(t[0]);
    (*sums)[1].add(t[1]);
  }
  EvalPairs out(128);
  for (uint64_t j = 0; j < 128; ++j) {
    const InternalBitSums& half = (*sums)[j / 64];
    const EvalPair p{half.eval[j % 64], half.next[j % 64] + tables.wrap * half.first[j % 64]};
    const B128 row = INTERNAL_TO_CANONICAL[j];
    for (uint64_t i = 0; i < 128; ++i) {
      if ((((i < 64 ? row.lo : row.hi) >> (i & 63)) & 1) == 0) continue;
      out[i] = out[i] + p;
    }
  }
  return out;
}

std::vector<EvalPairs> eval_bit_columns(std::span<const std::span<const PolyVariant>> lists,
                                        const BitSumTables& tables, CancelPoints* cancel) {
  std::vector<const PolyVariant*> sources;
  for (const std::span<const PolyVariant> list : lists)
    for (const PolyVariant& v : list) sources.push_back(&v);
  EvalPairs out(sources.size());

  // Groups in order of first appearance, found through an open-addressed table keyed by the
  // column's data (slots hold group index + 1, 0 when free; columns sharing data but not type
  // or length take further slots).
  std::vector<PackedGroup> groups;
  std::vector<uint32_t> slots(std::bit_ceil(2 * sources.size() + 2), 0);
  const uint64_t slot_mask = slots.size() - 1;
  check(sources.size() < UINT32_MAX, "eval_bit_columns: too many sources");
  std::vector<uint8_t> grouped(sources.size(), 0);
  // What the grouping reads of each source, gathered on the pool into one compact list: the
  // sources themselves are large and scattered.
  struct Packed {
    const void* data;
    uint64_t count;
    ColumnType type;
    bool packed;
  };
  std::vector<Packed> packed(sources.size());
  constexpr size_t GATHER_RUN = 1024;
  parallel_for(0, ceil_div(sources.size(), GATHER_RUN), 1, [&](size_t r0, size_t r1) {
    for (size_t i = r0 * GATHER_RUN; i < std::min(sources.size(), r1 * GATHER_RUN); ++i) {
      const PolyVariant& v = *sources[i];
      packed[i].packed = is_packed_bit(v) || is_packed_column(v);
      if (!packed[i].packed) continue;
      packed[i].data = v.data;
      packed[i].count = v.count;
      packed[i].type = v.element_type();
    }
  });
  for (uint64_t i = 0; i < sources.size(); ++i) {
    const Packed& v = packed[i];
    if (!v.packed) continue;
    const ColumnType type = v.type;
    auto same = [&](const PackedGroup& x) {
      return x.type == type && x.data == v.data && x.count == v.count;
    };
    // Sources of one column mostly come together: try the last group first.
    size_t g = groups.size();
    if (!groups.empty() && same(groups.back())) {
      g = groups.size() - 1;
    } else {
      uint64_t at = (reinterpret_cast<uintptr_t>(v.data) >> 3) * 0x9E3779B97F4A7C15ULL;
      for (at >>= 20;; ++at) {
        uint32_t& slot = slots[at & slot_mask];
        if (slot == 0) {
          slot = static_cast<uint32_t>(groups.size() + 1);
          groups.push_back({type, v.data, v.count, {}});
          break;
        }
        if (same(groups[slot - 1])) {
          g = slot - 1;
          break;
        }
      }
    }
    groups[g].sources.push_back(i);
  }
  // A column read by one bit only is not worth its own pass; one read as a whole is, from
  // LONE_COLUMN_ROWS rows on (its bit sums cost less than lifting every row).
  std::erase_if(groups, [&](const PackedGroup& g) {
    return g.sources.size() < 2 &&
           !(is_packed_column(*sources[g.sources[0]]) && g.count >= LONE_COLUMN_ROWS);
  });
  for (const PackedGroup& g : groups)
    for (const uint64_t i : g.sources) grouped[i] = 1;
  std::vector<uint64_t> generic;
  for (uint64_t i = 0; i < sources.size(); ++i)
    if (!grouped[i]) generic.push_back(i);

  // One pass over the pool: the generic sources one task each, then the groups in runs of
  // windows, about eight per pool thread, each at least a few hundred octets, at most 64
  // windows (its scratch stays small) and a whole number of the narrowest group's lane groups.
  // A group in one run finishes in its task.
  const uint64_t windows = tables.hi.size();
  const uint64_t octets_per_window = ceil_div(tables.lo.size(), 8);
  const uint64_t target = ceil_div(groups.size() * windows, 8 * pool_threads());
  uint64_t group_windows = 1;
  for (const PackedGroup& g : groups)
    group_windows = std::max(group_windows, lane_group(8 * column_type_bytes(g.type)));
  const uint64_t run = round_up(
      std::clamp<uint64_t>(std::max(target, ceil_div(256, octets_per_window)), 1, 64),
      group_windows);
  const uint64_t runs = ceil_div(windows, run);
  WipedVector<InternalBitSums> task_sums(runs > 1 ? groups.size() * runs : 0);
  // One scratch per worker: a group's task makes no pool call, so no other task runs on its
  // worker before it ends (a generic source's task may wait, and its worker run a group's
  // task meanwhile, but it holds no scratch).
  std::vector<BitSumScratch> worker_scratch(pool_threads());
  parallel_for(0, generic.size() + groups.size() * runs, 1, [&](size_t t0, size_t t1) {
    BitSumScratch& scratch = scratch_of_worker(worker_scratch);
    for (size_t task = t0; task < t1; ++task) {
      if (cancel != nullptr && cancel->stop()) return;
      if (task < generic.size()) {
        out[generic[task]] = source_row_sums_job(*sources[generic[task]], tables.split);
        continue;
      }
      const size_t t = task - generic.size();
      const PackedGroup& g = groups[t / runs];
      const uint64_t e0 = (t % runs) * run;
      if (runs == 1) {
        Wiped<InternalBitSums> sums;
        add_group_sums(g, tables, 0, windows, scratch, *sums);
        finish_group(g, *sums, tables.wrap, sources, out);
      } else {
        add_group_sums(g, tables, e0, std::min(windows, e0 + run), scratch, task_sums[t]);
      }
    }
  });
  if (runs > 1 && !(cancel != nullptr && cancel->stopped())) {
    parallel_for(0, groups.size(), 1, [&](size_t k0, size_t k1) {
      for (size_t k = k0; k < k1; ++k) {
        Wiped<InternalBitSums> sums;
        for (uint64_t r = 0; r < runs; ++r) sums->add(task_sums[k * runs + r]);
        finish_group(groups[k], *sums, tables.wrap, sources, out);
      }
    });
  }

  std::vector<EvalPairs> pairs(lists.size());
  size_t at = 0;
  for (size_t l = 0; l < lists.size(); ++l) {
    pairs[l].assign(out.begin() + at, out.begin() + at + lists[l].size());
    at += lists[l].size();
  }
  return pairs;
}

EvalPairs eval_bit_columns(std::span<const PolyVariant> sources, const BitSumTables& tables) {
  const std::span<const PolyVariant> lists[] = {sources};
  return std::move(eval_bit_columns(lists, tables)[0]);
}

}  // namespace zintra
