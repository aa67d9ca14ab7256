// Ordered buses: buses whose tuples carry an EmitRank clock. Finds them, checks their
// endpoints, counts emissions per side and plans each endpoint's rank clock.
//
// Every function takes the tables in the order its caller gives; start ranks follow that
// order.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/result.h"
#include "statement/bus.h"
#include "statement/fixed_column.h"

namespace zintra {

// A side emits at most p - 1 times: rank labels repeat with period p.
inline constexpr uint64_t RANK_LABEL_PERIOD = 67280421310721;
inline constexpr uint64_t MAX_SIDE_EMISSIONS = RANK_LABEL_PERIOD - 1;

enum class OrderedTableKind : uint8_t { Main, ChipletKnownHeight, ChipletUnknownHeight };

// One table as the ordered-bus rules see it.
struct OrderedBusTable {
  OrderedTableKind kind = OrderedTableKind::Main;
  uint64_t num_vars = 0;  // meaningful when the height is known
  std::span<const PermutationCheck> endpoints;
  std::span<const FixedColumn> fixed_columns;

  bool height_known() const { return kind != OrderedTableKind::ChipletUnknownHeight; }
  bool is_chiplet() const { return kind != OrderedTableKind::Main; }
};

// Rows origin + k * stride + j for k < count and j in ones.
struct RankSegment {
  std::vector<uint64_t> ones;  // ascending, below stride
  uint64_t stride = 0;
  uint64_t count = 0;
  uint64_t origin = 0;
  bool operator==(const RankSegment&) const = default;
};

// Emitting rows of an endpoint as far as they are known without the table height.
struct SelectorPlan {
  struct Rows {
    std::vector<uint64_t> rows;  // ascending
  };
  struct Segments {
    std::vector<RankSegment> segments;
  };
  // Rows k * period + j for j in ones, down the whole table.
  struct Periodic {
    uint64_t period = 0;
    std::vector<uint64_t> ones;
  };
  std::variant<Rows, Segments, Periodic> plan;

  bool is_periodic() const { return std::holds_alternative<Periodic>(plan); }
};

// Emitting rows resolved against a known height.
struct RankRows {
  std::variant<SelectorPlan::Rows, SelectorPlan::Segments> rows;
};

struct OrderedEndpoint {
  SelectorPlan plan;
  bool height_known = false;
  uint64_t num_vars = 0;
  std::string bus_id;
  uint64_t table_index = 0;
  uint64_t endpoint_index = 0;
  EmitSide side = EmitSide::Requester;
};

struct EmitRankPlan {
  RankRows rows;
  uint64_t start = 0;  // emissions of the same bus and side before this endpoint
  uint64_t num_vars = 0;
};

// (bus_id, side) -> total emissions, or nothing when a total is not known.
using SideTotals = std::map<std::pair<std::string, uint8_t>, std::optional<uint64_t>>;

Result<std::vector<OrderedEndpoint>> check_ordered_bus_endpoints(
    std::span<const OrderedBusTable> tables);
Result<std::vector<uint64_t>> check_selector_binary(std::span<const B128> values);
Result<RankRows> plan_emit_rank(const SelectorPlan& plan, uint64_t num_vars);
uint64_t emission_count(const RankRows& rows);  // saturates at 2^64 - 1
Result<std::optional<uint64_t>> ordered_side_emissions(const SelectorPlan& plan, bool height_known,
                                                       uint64_t num_vars);
Result<uint64_t> add_emissions_checked(uint64_t total, uint64_t count);
Result<SideTotals> collect_ordered_buses(std::span<const OrderedBusTable> tables);
Status check_ordered_bus_balance(std::span<const OrderedBusTable> tables);

// The prove path's planning: one optional plan per endpoint of each table (indexed like
// `tables` and their endpoint lists), start ranks counted in the given table order. Every
// table holding an ordered endpoint must have a known height.
Result<std::vector<std::vector<std::optional<EmitRankPlan>>>> plan_emit_ranks(
    std::span<const OrderedBusTable> tables);

}  // namespace zintra
