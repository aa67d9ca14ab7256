/*
 * Finds the row to name when a LogUp bus does not balance. The bus's endpoints are gathered in
 * visiting order, and the kind of the first one picks the scan. A lookup bus is summed across its
 * endpoints at each row index. Any other bus is grouped by denominator, which is formed again from
 * the table sources and paired with the h values held in the preps. Either scan reports no failure
 * when every sum cancels.
 */
#include "prover/bus_scan.h"

#include <algorithm>
#include <numeric>
#include <vector>

#include "core/abort.h"
#include "core/wiping.h"
#include "logup/bus_columns.h"
#include "logup/rank_clock.h"

namespace zintra {
namespace {

// d(x) = gamma + key(x) of one endpoint, as its h column was formed.
Status denominators(const LogUpTable& table, size_t endpoint, const BusChallenges& challenges,
                    std::span<B128> d) {
  ZINTRA_TRY_ASSIGN(KeyTerms terms,
                    file_endpoint_terms(table.endpoints[endpoint], endpoint, table.plans,
                                        table.sources, challenges.gamma, challenges.beta));
  compute_bus_denominators(d, terms, table.sources);
  for (const ClockTerm& c : terms.clocks) ZINTRA_TRY(build_rank_clock(*c.plan, d, c.coefficient));
  return {};
}

// A row with non-zero h, kept with its place in the pool so that it can still be named after the
// sort.
struct Row {
  B128 d;
  B128 h;
  size_t table = 0;
  uint64_t row = 0;
};

// Compares bit patterns, high word first. The order has no meaning in the field; it only brings
// equal denominators together.
bool before(const B128& a, const B128& b) { return a.hi != b.hi ? a.hi < b.hi : a.lo < b.lo; }

Result<std::optional<BusFailure>> unmatched_tuple(std::span<const BusColumn> columns,
                                                  std::span<const LogUpTable> tables,
                                                  const BusChallenges& challenges,
                                                  CancelFlag cancel) {
  // Holds witness-derived values, hence the wiping allocator, which also covers the blocks given
  // up as the vector grows.
  std::vector<Row, WipingAllocator<Row>> rows;
  for (const BusColumn& c : columns) {
    if (cancel_requested(cancel)) return ProverError::cancelled();
    WipedVector<B128> d(c.h.size());
    ZINTRA_TRY(denominators(tables[c.table], c.endpoint, challenges, d));
    // A zero h adds nothing to any sum and cannot be part of an imbalance, so the row is dropped
    // here.
    for (uint64_t x = 0; x < c.h.size(); ++x)
      if (!c.h[x].is_zero()) rows.push_back({d[x], c.h[x], c.table, x});
  }
  // Rows in visiting order, grouped by denominator; a group's h values sum to its tuple's
  // selector weights over the denominator.
  std::vector<size_t> order(rows.size());
  std::iota(order.begin(), order.end(), size_t{0});
  // Stability keeps the indices of equal denominators ascending, so order[g] is the earliest row
  // of its group in visiting order.
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return before(rows[a].d, rows[b].d); });
  size_t first = rows.size();
  for (size_t g = 0; g < order.size();) {
    size_t e = g;
    B128 sum;
    // Addition is XOR. With weights of one, a tuple sent twice and received once sums three copies
    // of 1/d to 1/d, which is non-zero; two copies would cancel to zero.
    for (; e < order.size() && rows[order[e]].d == rows[order[g]].d; ++e) sum += rows[order[e]].h;
    // Groups come in denominator order, not visiting order, so the minimum over all failing groups
    // is needed.
    if (!sum.is_zero()) first = std::min(first, order[g]);
    g = e;
  }
  if (first == rows.size()) return std::optional<BusFailure>();
  return std::optional<BusFailure>(BusFailure{rows[first].table, rows[first].row});
}

// Rows between two polls of the flag.
constexpr uint64_t ROW_POLL = 4096;

Result<std::optional<BusFailure>> unmatched_row_index(std::span<const BusColumn> columns,
                                                      CancelFlag cancel) {
  uint64_t rows = 0;
  // Endpoints may sit on tables of different heights. The scan runs to the tallest, and a shorter
  // column counts as zero past its end.
  for (const BusColumn& c : columns) rows = std::max<uint64_t>(rows, c.h.size());
  for (uint64_t x = 0; x < rows; ++x) {
    if (x % ROW_POLL == 0 && cancel_requested(cancel)) return ProverError::cancelled();
    B128 sum;
    for (const BusColumn& c : columns)
      if (x < c.h.size()) sum += c.h[x];
    if (sum.is_zero()) continue;
    // A non-zero sum has at least one non-zero addend, so this loop returns for such an x.
    for (const BusColumn& c : columns)
      if (x < c.h.size() && !c.h[x].is_zero())
        return std::optional<BusFailure>(BusFailure{c.table, x});
  }
  return std::optional<BusFailure>();
}

}  // namespace

std::vector<BusColumn> bus_columns(std::span<const LogUpTable> tables,
                                   std::span<const std::optional<LogUpPrep>> preps,
                                   std::string_view bus_id) {
  std::vector<BusColumn> out;
  for (size_t t = 0; t < tables.size(); ++t)
    for (size_t j = 0; j < tables[t].endpoints.size(); ++j) {
      if (tables[t].endpoints[j].bus_id != bus_id) continue;
      check(t < preps.size() && preps[t] && j < preps[t]->column_ranges.size(),
            "bus scan: an endpoint without its h column");
      const auto [start, end] = preps[t]->column_ranges[j];
      // The span borrows from the prep's h_values, so the preps must outlive the returned columns.
      out.push_back({t, j, std::span<const B128>(preps[t]->h_values).subspan(start, end - start)});
    }
  return out;
}

Result<std::optional<BusFailure>> first_unbalanced_row(
    std::span<const LogUpTable> tables, std::span<const std::optional<LogUpPrep>> preps,
    std::string_view bus_id, const BusChallenges& challenges, CancelFlag cancel) {
  const std::vector<BusColumn> columns = bus_columns(tables, preps, bus_id);
  if (columns.empty()) return std::optional<BusFailure>();
  const BusColumn& first = columns.front();
  if (tables[first.table].endpoints[first.endpoint].spec.kind == BusKind::Lookup)
    return unmatched_row_index(columns, cancel);
  return unmatched_tuple(columns, tables, challenges, cancel);
}

}  // namespace zintra
