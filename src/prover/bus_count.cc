#include "prover/bus_count.h"

#include <algorithm>
#include <bit>
#include <tuple>
#include <vector>

#include "core/abort.h"
#include "core/function_ref.h"
#include "core/parallel.h"
#include "core/wiping.h"
#include "field/b128x4.h"
#include "logup/bus_columns.h"

namespace zintra {
namespace {

// 2 for a paired endpoint (its selector's rows and its recv_selector's), else 1.
uint64_t part_count(std::span<const LogUpTable> tables, const BusColumn& e) {
  return tables[e.table].endpoints[e.endpoint].spec.recv_selector ? 2 : 1;
}

// 1 where v is non-zero. Constant time.
uint64_t nonzero(const B128& v) {
  const uint64_t w = v.lo | v.hi;
  return (w | (0 - w)) >> 63;
}

// The rows of one part: the endpoint's h column, and for a paired endpoint its selector's
// weights, which give the row to the selector's part (side 0) where they are non-zero, else to
// the recv_selector's (side 1). A row where both selectors are one has h = 0: it sends and
// receives its tuple, which pairs with itself.
struct PartRows {
  std::span<const B128> h;
  std::span<const B128> sent;  // empty for an endpoint without a recv_selector
  uint64_t side = 0;

  // Constant time in the rows' values.
  uint64_t occurs(size_t x) const {
    const uint64_t o = nonzero(h[x]);
    if (sent.empty()) return o;
    const uint64_t s = nonzero(sent[x]);
    return o & (side == 0 ? s : 1 ^ s);
  }
};

// Every part of the bus in visiting order, as visit(part index = 2 * endpoint + side, rows).
using PartVisitor = FunctionRef<Status(uint64_t, const PartRows&)>;

Status for_each_part(std::span<const LogUpTable> tables, std::span<const BusColumn> endpoints,
                     CancelFlag cancel, PartVisitor visit) {
  for (size_t i = 0; i < endpoints.size(); ++i) {
    if (cancel_requested(cancel)) return ProverError::cancelled();
    const BusColumn& e = endpoints[i];
    if (part_count(tables, e) == 1) {
      ZINTRA_TRY(visit(2 * i, PartRows{e.h, {}, 0}));
      continue;
    }
    const LogUpTable& table = tables[e.table];
    WipedVector<B128> sent(e.h.size(), B128::one());
    ZINTRA_TRY(
        apply_selector_column(sent, table.endpoints[e.endpoint].spec.selector, table.sources));
    for (uint64_t side = 0; side < 2; ++side)
      ZINTRA_TRY(visit(2 * i + side, PartRows{e.h, sent, side}));
  }
  return {};
}

// Rows or pairs per chunk of a fill, a product or a sorting stage, between two polls.
constexpr size_t CHUNK = 8192;

// With at most two parts, a sender and a receiver (or one part, which must take nothing): each
// part's product of its terms over the rows where it occurs. With selectors of 0 and 1 that is
// one over the product of gamma + key, a polynomial in gamma whose roots are the part's tuples
// with their counts (no denominator is zero: the LogUp phase refused that), so the two agree
// exactly when the counts do, but for a negligible chance over gamma. Constant time: a row that
// does not occur multiplies by one.
Result<bool> two_parts_agree(std::span<const LogUpTable> tables,
                             std::span<const BusColumn> endpoints, CancelFlag cancel) {
  B128 products[2] = {B128::one(), B128::one()};
  size_t ordinal = 0;
  CancelPoints points(cancel);
  const B128 one = B128::one();
  ZINTRA_TRY(for_each_part(tables, endpoints, cancel, [&](uint64_t, const PartRows& rows) {
    check(ordinal < 2, "bus count: a third part in a two-part count");
    products[ordinal++] *= parallel_reduce(
        size_t{0}, rows.h.size(), CHUNK, one,
        [&](size_t lo, size_t hi) {
          // Four chains side by side (row x in lane x mod 4), not one latency-bound chain.
          B128x4 p = B128x4::broadcast(one);
          if (points.stop()) return one;
          for (size_t x = lo; x < hi; x += 4) {
            B128x4 f = B128x4::broadcast(one);
            for (size_t l = 0; l < 4 && x + l < hi; ++l) {
              const uint64_t m = 0 - rows.occurs(x + l);
              const B128& h = rows.h[x + l];
              f.lane[l] = B128((h.lo & m) | (one.lo & ~m), (h.hi & m) | (one.hi & ~m));
            }
            p = mul4(p, f);
          }
          return (p.lane[0] * p.lane[1]) * (p.lane[2] * p.lane[3]);
        },
        [](B128 a, B128 b) { return a * b; });
    return points.status();
  }));
  return (products[0] + products[1]).is_zero();
}

// One occurrence: its term h and where it stands,
//   at = part << shift | row << 1 | occurs,
// occurs 0 for a row the part leaves out. Ordered by (hi, lo, at): by term, then part, then
// row; no two records are equal. With selectors of 0 and 1 a term stands for its tuple.
struct Occurrence {
  uint64_t lo = 0;
  uint64_t hi = 0;
  uint64_t at = 0;
};

// The fields of `at`.
struct Layout {
  unsigned shift = 1;  // of the part: 1 + log2 of the tallest endpoint's rows
  uint64_t part(const Occurrence& o) const { return o.at >> shift; }
  uint64_t row(const Occurrence& o) const { return (o.at & ((uint64_t{1} << shift) - 1)) >> 1; }
};

// The borrow out of a - b - in, `in` 0 or 1. Constant time.
uint64_t borrow(uint64_t a, uint64_t b, uint64_t in) {
  return ((~a & b) | (~(a ^ b) & (a - b - in))) >> 63;
}
// 1 when a == b, else 0. Constant time.
uint64_t equal(uint64_t a, uint64_t b) { return 1 ^ nonzero(B128(a ^ b, 0)); }
// 1 when the records hold the same term, else 0. Constant time.
uint64_t same_term(const Occurrence& a, const Occurrence& b) {
  return 1 ^ nonzero(B128(a.lo ^ b.lo, a.hi ^ b.hi));
}

// Swaps a and b when b orders first. Constant time: the mask is the borrow of b - a.
void order_pair(Occurrence& a, Occurrence& b) {
  const uint64_t mask = 0 - borrow(b.hi, a.hi, borrow(b.lo, a.lo, borrow(b.at, a.at, 0)));
  const uint64_t lo = (a.lo ^ b.lo) & mask, hi = (a.hi ^ b.hi) & mask, at = (a.at ^ b.at) & mask;
  a.lo ^= lo, b.lo ^= lo;
  a.hi ^= hi, b.hi ^= hi;
  a.at ^= at, b.at ^= at;
}

// Every occurrence of the bus's parts, in visiting order.
Result<WipedArray<Occurrence>> occurrences(std::span<const LogUpTable> tables,
                                           std::span<const BusColumn> endpoints,
                                           const Layout& layout, uint64_t count,
                                           CancelFlag cancel) {
  WipedArray<Occurrence> out = make_wiped_array<Occurrence>(count);
  uint64_t next = 0;
  ZINTRA_TRY(for_each_part(tables, endpoints, cancel, [&](uint64_t part, const PartRows& rows) {
    Occurrence* dst = out.get() + next;
    const uint64_t high = part << layout.shift;
    parallel_for(0, rows.h.size(), CHUNK, [&](size_t lo, size_t hi) {
      for (size_t x = lo; x < hi; ++x)
        dst[x] = {rows.h[x].lo, rows.h[x].hi, high | x << 1 | rows.occurs(x)};
    });
    next += rows.h.size();
    return Status();
  }));
  check(next == count, "bus count: occurrences differ from the parts' rows");
  return out;
}

// The ascending bitonic network over r, as if padded to a power of two with records that order
// last: a comparator that would reach past r never swaps and is skipped. Which pairs meet
// depends on the count alone; a stage's pairs are disjoint and run on the pool.
Status sort_occurrences(std::span<Occurrence> r, CancelFlag cancel) {
  const size_t n = r.size();
  if (n < 2) return {};
  const size_t pairs = std::bit_ceil(n) / 2;  // a stage's
  CancelPoints points(cancel);
  // Stage (k, j): pair p is record i of a block of 2j records, i = p mod j, and its partner:
  // the mirror one in the first stage of each k, the one j further in the others.
  const auto stage = [&](size_t j, bool mirror) {
    parallel_for(0, pairs, CHUNK, [&, j, mirror](size_t lo, size_t hi) {
      if (points.stop()) return;
      // Locals, so the stores to the records do not make the loop read them again.
      Occurrence* const data = r.data();
      const size_t count = n, low = j - 1;
      const unsigned lj = static_cast<unsigned>(std::countr_zero(j));
      for (size_t p = lo; p < hi; ++p) {
        const size_t block = (p >> lj) << (lj + 1), i = p & low;
        const size_t a = block + i, b = mirror ? block + 2 * j - 1 - i : a + j;
        if (b < count) order_pair(data[a], data[b]);
      }
    });
  };
  for (size_t k = 2; k <= 2 * pairs; k *= 2)
    for (size_t j = k / 2; j > 0; j /= 2) {
      stage(j, j == k / 2);
      ZINTRA_TRY(points.status());
    }
  return {};
}

// Whether some term of the sorted records fails to pair up. Constant time: runs of equal terms
// and of equal parts are followed by masks.
Result<bool> some_term_unpaired(std::span<const Occurrence> r, const Layout& layout,
                                CancelFlag cancel) {
  const size_t n = r.size();
  uint64_t bad = 0, total = 0, run = 0, most = 0;
  for (size_t i = 0; i < n; ++i) {
    if (i % CHUNK == 0 && cancel_requested(cancel)) return ProverError::cancelled();
    const uint64_t occurs = r[i].at & 1;
    const uint64_t group = i == 0 ? 0 : 0 - same_term(r[i], r[i - 1]);
    const uint64_t part =
        i == 0 ? 0 : group & (0 - equal(layout.part(r[i]), layout.part(r[i - 1])));
    total = (total & group) + occurs;
    run = (run & part) + occurs;
    most &= group;
    const uint64_t more = 0 - borrow(most, run, 0);
    most = (most & ~more) | (run & more);
    const uint64_t last = i + 1 == n ? 1 : 1 ^ same_term(r[i], r[i + 1]);
    bad |= last & (borrow(total, 2 * most, 0) | (total & 1));
  }
  return bad != 0;
}

// The first occurrence, in visiting order, of a term that fails to pair up in the sorted
// records; only on a failure.
size_t first_unpaired_occurrence(std::span<const Occurrence> r, const Layout& layout) {
  const auto visit = [&](const Occurrence& o) {
    return std::pair(layout.part(o) >> 1, layout.row(o));
  };
  size_t first = r.size();
  for (size_t g = 0; g < r.size();) {
    size_t e = g;
    uint64_t total = 0, run = 0, most = 0;
    for (; e < r.size() && same_term(r[e], r[g]); ++e) {
      const uint64_t occurs = r[e].at & 1;
      run = e > g && layout.part(r[e]) == layout.part(r[e - 1]) ? run + occurs : occurs;
      total += occurs;
      most = std::max(most, run);
    }
    if (2 * most > total || total % 2 == 1)
      for (size_t k = g; k < e; ++k)
        if ((r[k].at & 1) != 0 && (first == r.size() || visit(r[k]) < visit(r[first]))) first = k;
    g = e;
  }
  check(first < r.size(), "bus count: no unpaired occurrence in an unpaired term");
  return first;
}

}  // namespace

bool bus_rests_on_waiver(std::span<const LogUpTable> tables, std::string_view bus_id) {
  bool waiver = false, permutation = true;
  for (const LogUpTable& t : tables)
    for (const PermutationCheck& e : t.endpoints) {
      if (e.bus_id != bus_id) continue;
      waiver = waiver || e.spec.clock_waiver.has_value();
      permutation = permutation && e.spec.kind == BusKind::Permutation;
    }
  return waiver && permutation;
}

Result<std::optional<BusFailure>> first_unpaired_row(
    std::span<const LogUpTable> tables, std::span<const std::optional<LogUpPrep>> preps,
    std::string_view bus_id, CancelFlag cancel) {
  const std::vector<BusColumn> endpoints = bus_columns(tables, preps, bus_id);
  uint64_t parts = 0, count = 0, tallest = 1;
  for (const BusColumn& e : endpoints) {
    check(std::has_single_bit(e.h.size()), "bus count: a table height that is not a power of two");
    parts += part_count(tables, e);
    count += part_count(tables, e) * e.h.size();
    tallest = std::max<uint64_t>(tallest, e.h.size());
  }
  Layout layout;
  layout.shift = 1 + static_cast<unsigned>(std::countr_zero(tallest));
  check(layout.shift < 64 && parts < (uint64_t{1} << (64 - layout.shift)),
        "bus count: more endpoint parts than a record holds");
  std::optional<WipedArray<Occurrence>> sorted;
  if (parts <= 2) {
    ZINTRA_TRY_ASSIGN(const bool agree, two_parts_agree(tables, endpoints, cancel));
    if (agree) return std::optional<BusFailure>();
    // A failure: its rows may be sorted with branches.
    ZINTRA_TRY_ASSIGN(sorted, occurrences(tables, endpoints, layout, count, cancel));
    std::sort(sorted->get(), sorted->get() + count, [](const Occurrence& a, const Occurrence& b) {
      return std::tie(a.hi, a.lo, a.at) < std::tie(b.hi, b.lo, b.at);
    });
  } else {
    ZINTRA_TRY_ASSIGN(sorted, occurrences(tables, endpoints, layout, count, cancel));
    const std::span<Occurrence> all(sorted->get(), count);
    ZINTRA_TRY(sort_occurrences(all, cancel));
    ZINTRA_TRY_ASSIGN(const bool unpaired, some_term_unpaired(all, layout, cancel));
    if (!unpaired) return std::optional<BusFailure>();
  }
  const std::span<const Occurrence> all(sorted->get(), count);
  const Occurrence& o = all[first_unpaired_occurrence(all, layout)];
  const BusColumn& e = endpoints[layout.part(o) >> 1];
  return std::optional<BusFailure>(BusFailure{e.table, layout.row(o)});
}

}  // namespace zintra
