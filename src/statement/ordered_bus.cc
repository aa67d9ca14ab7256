/*
 * Turns the endpoints of rank-carrying buses into plans of which rows emit, then counts those rows
 * per bus and side. check_ordered_bus_endpoints applies the bus rules and reduces each selector to
 * a SelectorPlan; plan_emit_rank then fits that plan to a table height. Two callers build on this:
 * check_ordered_bus_balance compares the two sides and tolerates unknown heights, while
 * plan_emit_ranks hands each endpoint its first rank and needs every height. Both accumulate in
 * table order, then endpoint order, so that order decides the ranks.
 */
#include "statement/ordered_bus.h"

#include <algorithm>
#include <set>
#include <string_view>
#include <unordered_map>

#include "statement/fixed_column_rules.h"

namespace zintra {
namespace {

ProverError bus_error(const char* message) { return ProverError::protocol("logup_bus", message); }

constexpr const char* NOT_BINARY =
    "ordered bus selector takes a value outside {0, 1}; a rank counts rows where it is one";
constexpr const char* PAST_HEIGHT = "ordered bus selector reaches past the table height";

// Sticks at UINT64_MAX instead of wrapping, so an oversized count cannot come back as a small one
// that passes the limit in add_emissions_checked.
uint64_t saturating_add(uint64_t a, uint64_t b) {
  uint64_t s = 0;
  return __builtin_add_overflow(a, b, &s) ? UINT64_MAX : s;
}

uint64_t saturating_mul(uint64_t a, uint64_t b) {
  uint64_t p = 0;
  return __builtin_mul_overflow(a, b, &p) ? UINT64_MAX : p;
}

// Each segment repeats its pattern count times, so ones {0, 2} with count 3 contributes 6
// emissions. No segments give 0.
uint64_t segments_emissions(const std::vector<RankSegment>& segments) {
  uint64_t total = 0;
  for (const RankSegment& s : segments) {
    total = saturating_add(total, saturating_mul(s.ones.size(), s.count));
  }
  return total;
}

// The set of bus ids that carry an EmitRank source somewhere.
std::set<std::string_view> ordered_bus_ids(std::span<const OrderedBusTable> tables) {
  // The views borrow their characters from the bus ids in the tables, so the set must not outlive
  // them.
  std::set<std::string_view> ids;
  for (const OrderedBusTable& t : tables) {
    for (const PermutationCheck& endpoint : t.endpoints) {
      for (const BusSource& s : endpoint.spec.sources) {
        if (s.source.as<SourceKind::EmitRank>()) {
          ids.insert(endpoint.bus_id);
          break;
        }
      }
    }
  }
  return ids;
}

// The resulting ones are offsets within a single copy of the pattern, not table rows; stride,
// count and origin place the copies.
Result<RankSegment> rank_segment(std::span<const B128> values, uint64_t stride, uint64_t count,
                                 uint64_t origin) {
  ZINTRA_TRY_ASSIGN(std::vector<uint64_t> ones, check_selector_binary(values));
  return RankSegment{std::move(ones), stride, count, origin};
}

// The emitting rows of a selector pinned by `shape`.
Result<SelectorPlan> selector_plan(const FixedShape& shape) {
  ZINTRA_TRY(validate_fixed_shape(shape, ColumnType::B128, false, 0));
  if (auto* c = shape.as<FixedShape::Cadence>()) {
    ZINTRA_TRY_ASSIGN(RankSegment seg, rank_segment(c->values, c->stride, c->count, c->origin));
    return SelectorPlan{SelectorPlan::Segments{{std::move(seg)}}};
  }
  if (auto* s = shape.as<FixedShape::Segments>()) {
    SelectorPlan::Segments out;
    out.segments.reserve(s->segments.size());
    for (const Segment& seg : s->segments) {
      ZINTRA_TRY_ASSIGN(RankSegment r, rank_segment(seg.values, seg.stride, seg.count, seg.origin));
      out.segments.push_back(std::move(r));
    }
    return SelectorPlan{std::move(out)};
  }
  // The number of repeats depends on the table height, so only one period is kept here and
  // plan_emit_rank expands it later.
  if (auto* p = shape.as<FixedShape::Periodic>()) {
    ZINTRA_TRY_ASSIGN(std::vector<uint64_t> ones, check_selector_binary(p->values));
    return SelectorPlan{SelectorPlan::Periodic{p->period, std::move(ones)}};
  }
  if (auto* sparse = shape.as<FixedShape::Sparse>()) {
    SelectorPlan::Rows out;
    // Pairs pinned to zero are checked like the others but dropped, since they emit nothing.
    for (const auto& [row, value] : sparse->pairs) {
      if (!is_binary(value)) return bus_error(NOT_BINARY);
      if (value.lo == 1) out.rows.push_back(row);
    }
    // plan_emit_rank compares only the last row with the height, which is enough only if the rows
    // are in ascending order.
    std::sort(out.rows.begin(), out.rows.end());
    return SelectorPlan{std::move(out)};
  }
  return bus_error(
      "ordered bus selector must be None or pinned to Cadence, Segments, Periodic or Sparse");
}

// Position of the rank within the bus key and total key length, both counted in columns. Sources
// of two columns, an EmitRank and three columns give slot 2 and width 6.
struct KeyShape {
  uint64_t slot = 0;
  uint64_t width = 0;
  bool operator==(const KeyShape&) const = default;
};

}  // namespace

Result<std::vector<OrderedEndpoint>> check_ordered_bus_endpoints(
    std::span<const OrderedBusTable> tables) {
  std::vector<OrderedEndpoint> out;
  std::set<std::string_view> ordered = ordered_bus_ids(tables);
  // Without any EmitRank source there is nothing to order, and none of the rules below apply.
  if (ordered.empty()) return out;
  std::unordered_map<std::string_view, KeyShape> shapes;
  // Bus sides on which an earlier chiplet endpoint already has a height-dependent emission count.
  std::set<std::pair<std::string_view, EmitSide>> periodic_chiplet_sides;
  for (uint64_t table_idx = 0; table_idx < tables.size(); ++table_idx) {
    const OrderedBusTable& table = tables[table_idx];
    std::unordered_map<uint64_t, const FixedShape*> pins;
    for (const FixedColumn& fc : table.fixed_columns) pins.emplace(fc.col_idx, &fc.shape);
    for (uint64_t endpoint_idx = 0; endpoint_idx < table.endpoints.size(); ++endpoint_idx) {
      const PermutationCheck& endpoint = table.endpoints[endpoint_idx];
      // One EmitRank anywhere makes the whole bus ordered, so endpoints lacking one are still
      // examined here and refused below.
      if (!ordered.count(endpoint.bus_id)) continue;
      const PermutationCheckSpec& spec = endpoint.spec;
      // Rule 1 and 2: exactly one EmitRank source.
      std::optional<EmitSide> side;
      KeyShape key;
      for (const BusSource& s : spec.sources) {
        if (auto* r = s.source.as<SourceKind::EmitRank>()) {
          if (side) return bus_error("ordered bus endpoint carries more than one EmitRank source");
          side = r->side;
          // Must be read before this source adds its own column to the width, so that it equals
          // the number of key columns in front of the rank.
          key.slot = key.width;
        }
        auto* cols = s.source.as<SourceKind::Columns>();
        key.width += cols ? cols->cols.size() : 1;
      }
      if (!side) {
        return bus_error(
            "ordered bus endpoint has no EmitRank source; a witness column in the clock slot "
            "mimics any rank");
      }
      // Rule 3: one key shape per bus.
      auto [it, first] = shapes.emplace(endpoint.bus_id, key);
      // The first endpoint met on a bus fixes the key shape, and later ones, on either side and in
      // any table, must match it.
      if (!first && !(it->second == key)) {
        return bus_error(
            "ordered bus endpoints disagree on the EmitRank slot position or on the key width");
      }
      if (spec.kind == BusKind::Lookup) {
        return bus_error("ordered bus endpoint is Lookup kind; ranks order Permutation buses only");
      }
      if (spec.recv_selector) {
        return bus_error(
            "ordered bus endpoint has a recv_selector; a paired row has no single rank");
      }
      // Rule 6: the selector's pinned shape gives the emitting rows.
      SelectorPlan plan{SelectorPlan::Periodic{1, {0}}};
      // With no selector the plan stays at period 1 with offset 0 emitting, which means every row:
      // at height 8 it expands to 8 emissions.
      if (spec.selector) {
        auto pin = pins.find(*spec.selector);
        if (pin == pins.end()) {
          return bus_error(
              "ordered bus selector is a witness column; the verifier counts ranks over the "
              "pinned shape");
        }
        ZINTRA_TRY_ASSIGN(plan, selector_plan(*pin->second));
      }
      // Rule 7: a chiplet whose emissions depend on its height comes last on its side.
      std::pair<std::string_view, EmitSide> bus_side{endpoint.bus_id, *side};
      // Tested before this endpoint is recorded, so a height-dependent chiplet may itself come
      // last, but anything after it on the same bus and side is refused, even with a fixed count,
      // because its starting rank would depend on the chiplet's height.
      if (periodic_chiplet_sides.count(bus_side)) {
        return bus_error(
            "ordered bus chiplet endpoint with a None or Periodic selector must be last on its "
            "side; the prover picks the chiplet's height");
      }
      if (plan.is_periodic() && table.is_chiplet()) periodic_chiplet_sides.insert(bus_side);
      out.push_back({std::move(plan), table.height_known(), table.num_vars, endpoint.bus_id,
                     table_idx, endpoint_idx, *side});
    }
  }
  return out;
}

// Returns the indices of the ones in ascending order, or an error at the first value outside {0,
// 1}. Values 0, 1, 1 give {1, 2}; an empty span gives an empty list.
Result<std::vector<uint64_t>> check_selector_binary(std::span<const B128> values) {
  std::vector<uint64_t> ones;
  for (uint64_t j = 0; j < values.size(); ++j) {
    if (!is_binary(values[j])) return bus_error(NOT_BINARY);
    if (values[j].lo == 1) ones.push_back(j);
  }
  return ones;
}

Result<RankRows> plan_emit_rank(const SelectorPlan& plan, uint64_t num_vars) {
  // Shifting a 64-bit value by 64 or more is undefined, so this has to precede the height
  // computation.
  if (num_vars >= 64) {
    return ProverError::protocol("emit_rank", "table num_vars exceeds the address width");
  }
  uint64_t h = uint64_t{1} << num_vars;
  if (auto* rows = std::get_if<SelectorPlan::Rows>(&plan.plan)) {
    if (!rows->rows.empty() && rows->rows.back() >= h) return bus_error(PAST_HEIGHT);
    return RankRows{*rows};
  }
  if (auto* segs = std::get_if<SelectorPlan::Segments>(&plan.plan)) {
    for (const RankSegment& s : segs->segments) {
      std::optional<uint64_t> end = active_range_end(s.origin, s.stride, s.count);
      // A range without a representable end is refused like one that is too long; an end equal to
      // the height still fits.
      if (!end || *end > h) return bus_error(PAST_HEIGHT);
    }
    return RankRows{*segs};
  }
  const auto& p = std::get<SelectorPlan::Periodic>(plan.plan);
  check(p.period != 0, "ordered bus periodic selector with period 0");
  if (p.period > h) return bus_error(PAST_HEIGHT);
  // Rewriting the period as one segment leaves RankRows with just two forms, which emission_count
  // relies on. Period 4 with ones {1, 3} at num_vars 4 becomes 16 / 4 = 4 copies, hence 8
  // emissions.
  return RankRows{SelectorPlan::Segments{{RankSegment{p.ones, p.period, h / p.period, 0}}}};
}

uint64_t emission_count(const RankRows& rows) {
  if (auto* r = std::get_if<SelectorPlan::Rows>(&rows.rows)) return r->rows.size();
  return segments_emissions(std::get<SelectorPlan::Segments>(rows.rows).segments);
}

// Gives the endpoint's emission count, or an empty optional when the count depends on a height
// that is not known yet. A known height also brings in the range checks of plan_emit_rank, so the
// call can fail.
Result<std::optional<uint64_t>> ordered_side_emissions(const SelectorPlan& plan, bool height_known,
                                                       uint64_t num_vars) {
  if (height_known) {
    ZINTRA_TRY_ASSIGN(RankRows rows, plan_emit_rank(plan, num_vars));
    return std::optional<uint64_t>(emission_count(rows));
  }
  if (auto* r = std::get_if<SelectorPlan::Rows>(&plan.plan)) {
    return std::optional<uint64_t>(r->rows.size());
  }
  if (auto* s = std::get_if<SelectorPlan::Segments>(&plan.plan)) {
    return std::optional<uint64_t>(segments_emissions(s->segments));
  }
  return std::optional<uint64_t>();
}

Result<uint64_t> add_emissions_checked(uint64_t total, uint64_t count) {
  uint64_t sum = 0;
  // The overflow test comes first because a wrapped sum could fall below the limit.
  if (__builtin_add_overflow(total, count, &sum) || sum > MAX_SIDE_EMISSIONS) {
    return bus_error(
        "an ordered bus side emits p = 67280421310721 times or more; rank labels would repeat");
  }
  return sum;
}

Result<SideTotals> collect_ordered_buses(std::span<const OrderedBusTable> tables) {
  ZINTRA_TRY_ASSIGN(std::vector<OrderedEndpoint> endpoints, check_ordered_bus_endpoints(tables));
  SideTotals totals;
  for (const OrderedEndpoint& e : endpoints) {
    ZINTRA_TRY_ASSIGN(std::optional<uint64_t> c,
                      ordered_side_emissions(e.plan, e.height_known, e.num_vars));
    auto [it, first] =
        totals.emplace(std::pair{e.bus_id, static_cast<uint8_t>(e.side)}, uint64_t{0});
    // A reference into the map, so the assignments below update the stored total of this bus side.
    std::optional<uint64_t>& total = it->second;
    if (total && c) {
      ZINTRA_TRY_ASSIGN(total, add_emissions_checked(*total, *c));
    } else {
      // One unknown count makes the side's total unknown for good: counts 5, unknown, 3 end as
      // unknown, since the later 3 finds no total to add to.
      total.reset();
    }
  }
  return totals;
}

Status check_ordered_bus_balance(std::span<const OrderedBusTable> tables) {
  ZINTRA_TRY_ASSIGN(SideTotals totals, collect_ordered_buses(tables));
  constexpr auto REQUESTER = static_cast<uint8_t>(EmitSide::Requester);
  constexpr auto RESPONDER = static_cast<uint8_t>(EmitSide::Responder);
  for (const auto& [key, requester] : totals) {
    // Starting from requester entries alone compares each bus once.
    if (key.second != REQUESTER) continue;
    auto responder = totals.find({key.first, RESPONDER});
    // Counts are compared only when both sides exist and both totals are known; otherwise the bus
    // is passed over.
    if (responder == totals.end() || !requester || !responder->second) continue;
    if (*requester != *responder->second) {
      return bus_error("ordered bus sides emit different counts; the bus cannot balance");
    }
  }
  return {};
}

Result<std::vector<std::vector<std::optional<EmitRankPlan>>>> plan_emit_ranks(
    std::span<const OrderedBusTable> tables) {
  std::vector<std::vector<std::optional<EmitRankPlan>>> slots(tables.size());
  // The result is indexed by table and then endpoint like the input; endpoints of unordered buses
  // keep an empty slot.
  for (uint64_t t = 0; t < tables.size(); ++t) slots[t].resize(tables[t].endpoints.size());
  ZINTRA_TRY_ASSIGN(std::vector<OrderedEndpoint> endpoints, check_ordered_bus_endpoints(tables));
  std::map<std::pair<std::string, uint8_t>, uint64_t> totals;
  for (const OrderedEndpoint& e : endpoints) {
    if (!e.height_known) {
      return ProverError::protocol("emit_rank", "rank clocks need the height of every table");
    }
    ZINTRA_TRY_ASSIGN(RankRows rows, plan_emit_rank(e.plan, e.num_vars));
    uint64_t& total = totals[{e.bus_id, static_cast<uint8_t>(e.side)}];
    // The total before this endpoint is added is its first rank. Endpoints emitting 8 and then 5
    // rows on one side start at 0 and 8, leaving a total of 13.
    uint64_t start = total;
    ZINTRA_TRY_ASSIGN(total, add_emissions_checked(start, emission_count(rows)));
    // The rows are moved away here, so they have to be counted before this point.
    slots[e.table_index][e.endpoint_index] = EmitRankPlan{std::move(rows), start, e.num_vars};
  }
  return slots;
}

}  // namespace zintra
