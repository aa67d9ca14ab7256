// Block reads of packed bit groups: each packed element of the block is read and converted to
// its canonical bits once, and every member takes its own bit from that conversion.
#include <bit>
#include <string>

#include "core/abort.h"
#include "sumcheck/internal/round_eval.h"

namespace zintra {
namespace {

constexpr std::string_view INDEX_FAILURE = "bit group read index out of bounds";

inline B128 bit_value(uint64_t form, uint64_t b) { return B128((form >> b) & 1, 0); }

// Members take bit b of the canonical forms e[0..7] of entries 2 x0 .. 2 x0 + 7.
void spread_forms(const SumcheckState& st, const BitGroup& g, const uint64_t (&e)[8],
                  PairRow* buffer) {
  const size_t nsrc = st.sources().size();
  check(g.bits.size() >= g.members.size(), INDEX_FAILURE);
  for (size_t i = 0; i < g.members.size(); ++i) {
    const uint64_t m = g.members[i];
    check(m < nsrc, INDEX_FAILURE);
    const uint64_t b = g.bits[i];
    PairRow& out = buffer[m];
    for (size_t j = 0; j < 4; ++j) {
      out.lo.lane[j] = bit_value(e[2 * j], b);
      out.hi.lane[j] = bit_value(e[2 * j + 1], b);
    }
  }
}

template <int W>
void plain_read(const SumcheckState& st, const BitGroup& g, const SourceState& s, uint64_t x0,
                bool next_row, PairRow* buffer) {
  using E = ColumnStorage<packed_column_type(W)>;
  const E* c = static_cast<const E*>(s.data);
  const MaskedCanonical<W> form(g.bit_mask);
  uint64_t e[8];
  if (next_row) {
    check(s.data_len != 0, INDEX_FAILURE);
    const uint64_t m = s.data_len - 1;
    for (uint64_t i = 0; i < 8; ++i) e[i] = form(c[(2 * x0 + 1 + i) & m]);
  } else {
    for (uint64_t i = 0; i < 8; ++i) e[i] = form(c[2 * x0 + i]);
  }
  spread_forms(st, g, e, buffer);
}

// Run r of the block's 8 (run 2j + e is lane j of the point-e record).
inline B128& run_value(PairRow& out, uint64_t r) { return (r & 1 ? out.hi : out.lo).lane[r / 2]; }

// Every member's 8 runs of SPAN rows from the canonical planes of the block's windows (run r
// from bit first + r SPAN of window 0 for short runs) and the subset-sum tables.
template <int W, uint64_t SPAN>
void member_runs(const BitGroup& g, size_t nsrc, const uint64_t* const* window, uint64_t first,
                 const B128* table, PairRow* buffer) {
  const size_t n = g.members.size();
  for (size_t i = 0; i < n; ++i) {
    const uint64_t m = g.members[i];
    check(m < nsrc, INDEX_FAILURE);
    const unsigned b = g.bits[i];
    PairRow& out = buffer[m];
    // A member whose bit no element has, or whose bit a later member reads, stays zero.
    if (b >= (8u << W) || g.position_of_bit[b] != i) {
      for (uint64_t r = 0; r < 8; ++r) run_value(out, r) = B128::zero();
    } else if constexpr (SPAN <= 8) {
      constexpr uint64_t RUN_MASK = (uint64_t{1} << SPAN) - 1;
      const uint64_t plane = window[0][b] >> first;
      for (uint64_t r = 0; r < 8; ++r) run_value(out, r) = table[(plane >> (r * SPAN)) & RUN_MASK];
    } else {
      // Rows 8 k .. 8 k + 7 of run r are the rows r SPAN + 8 k of the block, in segment k.
      for (uint64_t r = 0; r < 8; ++r) {
        B128 sum = B128::zero();
        for (uint64_t k = 0; k < SPAN / 8; ++k) {
          const uint64_t pos = r * SPAN + 8 * k;
          sum += table[(k << 8) + ((window[pos >> 6][b] >> (pos & 63)) & 0xff)];
        }
        run_value(out, r) = sum;
      }
    }
  }
}

// The delayed read of a group of many bits through canonical planes, runs of span <= 64 rows:
// every member's 8 run sums are added up from the subset-sum tables in registers and written
// once. Runs shorter than 8 rows take one 64-row window, longer runs the span / 8 windows of
// the block's own rows, from the group's plane cache, which the later delayed rounds and the
// fold read again (a window it cannot serve is converted here, one of short runs kept while
// the next blocks read it). False (nothing read) for runs past 64 rows, other weight tables,
// or short runs across a window's edge.
template <int W>
bool plane_read(const SumcheckState& st, const BitGroup& g, size_t group_idx,
                const SourceState& s, uint64_t x0, PairRow* buffer, GroupAccumulators& acc) {
  using E = ColumnStorage<packed_column_type(W)>;
  const E* c = static_cast<const E*>(s.data);
  const uint64_t span = uint64_t{1} << s.folds;
  const WeightSubsetSums& sums = st.pending_subset_sums();
  const uint64_t p = (2 * x0) << s.folds;  // the block's first row, before the shift
  if (span > 64 || sums.length != span || (span < 8 && (p & 63) + 8 * span > 64)) return false;
  const size_t n = g.members.size(), nsrc = st.sources().size();
  check(n <= 64 && g.bits.size() >= n, INDEX_FAILURE);
  uint64_t fresh[8][64];
  const uint64_t* window[8];
  uint64_t first = 0;  // the block's first row in window 0
  if (span < 8) {
    const uint64_t start = s.shift + (p & ~uint64_t{63});  // the window's first row
    window[0] = nullptr;
    if (GroupPlaneCache* const kept = g.planes.cache.get()) {
      const GroupPlaneCache::Key key{s.data, s.data_len, s.mask, g.bit_mask, start & 63, W};
      window[0] = kept->window(key, (start & s.mask) >> 6, [&](uint64_t* out) {
        canonical_group_planes<W>(c, s.data_len, start, s.mask, 64, g.bit_mask, out);
      });
    }
    if (window[0] == nullptr) {
      if (acc.planes.size() <= group_idx) acc.planes.resize(group_idx + 1);
      GroupAccumulators::Planes& cached = acc.planes[group_idx];
      if (cached.column != s.data || cached.start != start || cached.mask != s.mask ||
          cached.bit_mask != g.bit_mask) {
        canonical_group_planes<W>(c, s.data_len, start, s.mask, 64, g.bit_mask, cached.planes);
        cached.column = s.data;
        cached.start = start;
        cached.mask = s.mask;
        cached.bit_mask = g.bit_mask;
      }
      window[0] = cached.planes;
    }
    first = p & 63;
    check(sums.seg_bits == span && sums.sums.size() >= (size_t{1} << span), INDEX_FAILURE);
  } else {
    for (uint64_t w = 0; w < span / 8; ++w)
      window[w] = group_window_planes<W>(c, s.data_len, s.shift + p + 64 * w, s.mask, g, fresh[w]);
    check(sums.seg_bits == 8 && sums.sums.size() >= (span / 8) << 8, INDEX_FAILURE);
  }
  const B128* table = sums.sums.data();
  switch (s.folds) {
    case 0: member_runs<W, 1>(g, nsrc, window, first, table, buffer); break;
    case 1: member_runs<W, 2>(g, nsrc, window, first, table, buffer); break;
    case 2: member_runs<W, 4>(g, nsrc, window, first, table, buffer); break;
    case 3: member_runs<W, 8>(g, nsrc, window, first, table, buffer); break;
    case 4: member_runs<W, 16>(g, nsrc, window, first, table, buffer); break;
    case 5: member_runs<W, 32>(g, nsrc, window, first, table, buffer); break;
    default: member_runs<W, 64>(g, nsrc, window, first, table, buffer); break;
  }
  return true;
}

// Lane j of the point-e record of member q: the sum of T[t] over the t < 2^k for which the
// member's bit of c[(shift + (2 (x0 + j) + e) 2^k + t) AND mask] is set.
template <int W>
void delayed_read(const SumcheckState& st, const BitGroup& g, size_t group_idx,
                  const SourceState& s, uint64_t x0, PairRow* buffer, GroupAccumulators& acc) {
  using E = ColumnStorage<packed_column_type(W)>;
  const E* c = static_cast<const E*>(s.data);
  const size_t n = g.members.size();
  check(n <= 64, INDEX_FAILURE);
  const uint64_t span = uint64_t{1} << s.folds;
  check(span <= st.pending_tensor().size(), INDEX_FAILURE);
  const WeightSubsetSums& sums = st.pending_subset_sums();
  const bool planes = std::popcount(g.bit_mask) > PLANE_GROUP_BITS && sums.length == span;
  if (planes && plane_read<W>(st, g, group_idx, s, x0, buffer, acc)) return;
  for (size_t q = 0; q < n; ++q) acc.table0[q] = acc.table1[q] = LaneRow{};
  B128* t0 = &acc.table0[0].lane[0];
  B128* t1 = &acc.table1[0].lane[0];
  // Entries 2 (x0 + j) + e read the run 2j + e of the block's 8 runs of `span` rows.
  auto add = [&](uint8_t q, uint64_t run, const B128& v) {
    (run & 1 ? t1 : t0)[4 * q + run / 2] += v;
  };
  if (planes) {
    weighted_bit_runs<W>(c, s.data_len, s.shift + ((2 * x0) << s.folds), s.mask, 8, sums, g, add);
  } else {
    const MaskedCanonical<W> form(g.bit_mask);
    for (uint64_t j = 0; j < 4; ++j) {
      const uint64_t base0 = s.shift + ((2 * (x0 + j)) << s.folds);
      const uint64_t base1 = s.shift + ((2 * (x0 + j) + 1) << s.folds);
      for (uint64_t t = 0; t < span; ++t) {
        const uint64_t p0 = (base0 + t) & s.mask;
        const uint64_t p1 = (base1 + t) & s.mask;
        check(p0 < s.data_len && p1 < s.data_len, INDEX_FAILURE);
        const B128 w = st.pending_tensor()[t];
        scatter_bits(form(c[p0]), g.position_of_bit, w, t0 + j, 4);
        scatter_bits(form(c[p1]), g.position_of_bit, w, t1 + j, 4);
      }
    }
  }
  for (size_t i = 0; i < n; ++i) {
    check(g.members[i] < st.sources().size(), INDEX_FAILURE);
    buffer[g.members[i]] = PairRow{acc.table0[i], acc.table1[i]};
  }
}

void dense_copy(const SumcheckState& st, const BitGroup& g, uint64_t x0, PairRow* buffer) {
  for (uint64_t m : g.members) {
    check(m < st.sources().size(), INDEX_FAILURE);
    const DenseList& v = st.sources()[m].dense;
    check(2 * x0 + 8 <= v.size(), INDEX_FAILURE);
    for (size_t j = 0; j < 4; ++j) {
      buffer[m].lo.lane[j] = v[2 * x0 + 2 * j];
      buffer[m].hi.lane[j] = v[2 * x0 + 2 * j + 1];
    }
  }
}

}  // namespace

void read_bit_groups(const SumcheckState& st, std::span<const BitGroup> groups,
                     std::span<const uint8_t> group_flags, bool flagged, uint64_t x0,
                     PairRow* buffer, GroupAccumulators& acc) {
  using namespace source_tag;
  for (size_t group_idx = 0; group_idx < groups.size(); ++group_idx) {
    if (flagged) {
      check(group_idx < group_flags.size(), INDEX_FAILURE);
      if (!group_flags[group_idx]) continue;
    }
    const BitGroup& g = groups[group_idx];
    check(!g.members.empty() && g.members[0] < st.sources().size(), INDEX_FAILURE);
    const SourceState& s = st.sources()[g.members[0]];
    if (s.tag == DENSE) {
      dense_copy(st, g, x0, buffer);
      continue;
    }
    const uint32_t w = g.width;
    const bool plain = s.tag == EXPAND_BIT + w, next = s.tag == EXPAND_BIT_NEXT_ROW + w;
    const bool lazy = s.tag == LAZY_BIT + w;
    if (w > 3 || !(plain || next || lazy))
      unreachable("BitGroup width/variant mismatch: width=" + std::to_string(w));
    dispatch_code<4>(w, [&](auto width_code) {
      if (lazy)
        delayed_read<width_code>(st, g, group_idx, s, x0, buffer, acc);
      else
        plain_read<width_code>(st, g, s, x0, next, buffer);
    });
  }
}

}  // namespace zintra
