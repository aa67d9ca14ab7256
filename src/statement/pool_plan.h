// The commitment pool: every table's stored columns committed together in pool columns of
// 2^N rows. A table with e < N stacks up to 2^(N - e) stored columns of one signature into a
// slot (one pool column); each evaluation unit of the table lies at one position (an
// evaluation column of the pool). `plan_pool` chooses N by a cost model among the heights
// whose code reaches 100 bits of security.
//
// Names used for these records elsewhere (the reduction, the outer statement, the pad):
//   SlotLayout:     weight_index = unit_position, unit_block = unit_member,
//                   eta_slots = positions, eta_slot_count = position_count,
//                   eta_shift = first_position, next_row_shift = pool_positions,
//                   slot_num_vars() = max(table_num_vars, pool_num_vars), the slot height
//                   (pool_num_vars (N) for tables no taller than the pool),
//                   slot_count = slot_types.size()
//   RingSwitchPlan: blind_tail_count = blind_columns, h_unit_total = h_unit_count,
//                   "h_unit_count" (whole blind units) = blind_unit_count()
//   PoolPlan:       base_num_vars = num_vars; grid_shape() gives PoolGridShape
//                   (message_rows, stack_factor, batched_columns) = (rows, blocks, columns)
//   TableShape, MaskingSite: "trace width" = num_columns, "round value count" = degree,
//                   "extra product-wire count" = bus endpoint count, "h-unit count" = whole
//                   blind units, "ring-blind flag" = has_packed_units
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "field/column_type.h"
#include "pcs/code_params.h"
#include "statement/config.h"
#include "statement/ring_switch_plan.h"

namespace zintra {

// One evaluation column of a layout: its slot (stored slots first, then h slots) and whether
// it holds packed units.
struct EvalPosition {
  uint64_t slot = 0;
  bool packed = false;
  bool operator==(const EvalPosition&) const = default;
};

struct SlotLayout {
  RingSwitchPlan plan;  // blind units multiplied by 2^s when the table is shorter than the pool
  std::vector<ColumnType> slot_types;   // one per stored-column slot
  std::vector<uint64_t> slot_starts;    // slot count + 1 prefix sums of member counts
  std::vector<uint64_t> column_order;   // stored columns, slot by slot in member order
  std::vector<uint64_t> unit_position;  // per unit: index into positions
  std::vector<uint64_t> unit_member;    // per unit: member index within its slot
  std::vector<EvalPosition> positions;
  uint64_t table_num_vars = 0;  // e
  uint64_t pool_num_vars = 0;   // N
  uint64_t h_slot_count = 0;
  uint64_t position_count = 0;
  uint64_t first_position = 0;  // positions of the layouts before this one
  uint64_t pool_positions = 0;  // positions of all layouts of the pool

  static SlotLayout create(const RingSwitchPlan& plan, uint64_t e, uint64_t n);

  uint64_t slot_count() const { return slot_types.size(); }
  // s = N - e, or 0: 2^s stored columns share one pool column.
  uint64_t stacking_shift() const;
  // v = max(e, N): the rows of one of the table's slots, 2^(v - e) blocks of 2^e rows.
  uint64_t slot_num_vars() const {
    return table_num_vars > pool_num_vars ? table_num_vars : pool_num_vars;
  }
  // The stored columns of slot k; k past the slots aborts.
  std::span<const uint64_t> column_bytes(uint64_t k) const;
  // The h units (indices into plan.h_units) held by h slot a: [a 2^s, min(h, (a + 1) 2^s)).
  std::pair<uint64_t, uint64_t> row_chunk(uint64_t a) const;
};

// One table handed to the planner: its plan and num_vars.
struct PoolTable {
  const RingSwitchPlan* plan = nullptr;
  uint64_t num_vars = 0;
};

struct PoolPlan {
  std::vector<SlotLayout> layouts;  // table order
  uint64_t num_vars = 0;            // N

  static PoolPlan build(std::span<const PoolTable> tables, uint64_t n);

  PoolGridShape grid_shape() const;
  uint64_t ring_column_count() const;
  uint64_t max_num_vars() const;
  uint64_t max_height_gap() const;
};

// Per-table counts the height choice works from (the plan as passed, before stacking).
struct PoolTableStats {
  struct Group {
    ColumnType type = ColumnType::B32;
    uint64_t packed = 0;  // units per column
    uint64_t whole = 0;
    uint64_t count = 0;  // columns
  };
  std::vector<Group> groups;  // non-blind stored columns by signature, first appearance order
  uint64_t whole_blinds = 0;
  uint64_t ring = 0;  // 1 with a ring blind unit
  uint64_t h = 0;
  uint64_t e = 0;

  static PoolTableStats of(const PoolTable& table);
};

PoolPlan plan_pool(std::span<const PoolTable> tables, uint64_t field_bits, const Config& config);
uint64_t choose_pool_num_vars(std::span<const PoolTable> tables, uint64_t field_bits,
                              const Config& config);
unsigned __int128 estimate_pool_cost(std::span<const PoolTableStats> stats, uint64_t l,
                                     uint64_t num_queries);

// 1 for x below 2, else ceil(log2 x).
uint64_t ceil_log2(uint64_t x);

}  // namespace zintra
