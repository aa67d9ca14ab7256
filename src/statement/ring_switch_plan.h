// RingSwitchPlan: how one table's evaluation units map onto its stored columns. A whole unit
// stands for one virtual column, a packed unit for the bit columns expanded from one stored
// B8..B64 column; the tail adds the blind columns, the ring blind column and the LogUp h
// units. The plan fixes the claim counts of the evaluation reduction and the table's row
// width in the statement.
// (Names other code uses for these counts: see the note in statement/pool_plan.h.)
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/result.h"
#include "field/column_type.h"
#include "statement/program.h"
#include "statement/virtual_expander.h"

namespace zintra {

enum class UnitClass : uint8_t { Whole = 0, Packed = 1 };

struct PlanUnit {
  UnitClass unit_class = UnitClass::Whole;
  uint64_t width = 1;  // evaluation claims the unit stands for
  bool operator==(const PlanUnit&) const = default;
};

struct RingSwitchPlan {
  // Base units in virtual column order, then blind units, the ring blind unit and h units.
  std::vector<PlanUnit> units;
  // One per stored column: the physical columns (types below B32 widened to B32), then the
  // blind columns (B128).
  std::vector<ColumnType> stored_types;
  std::vector<std::vector<uint64_t>> packed_units_by_column;
  std::vector<std::vector<uint64_t>> whole_units_by_column;
  std::vector<uint64_t> h_units;  // unit indices; h units have no stored column
  uint64_t unit_count = 0;
  uint64_t blind_columns = 0;  // tail stored columns: blind units plus the ring blind unit
  uint64_t h_unit_count = 0;

  // Plans a table from its physical column types and, when it has a VirtualExpander, its
  // planned entries (nullptr without one), adding `blind_count` blind units and `h_count`
  // h units.
  static Result<RingSwitchPlan> build(std::span<const ColumnType> physical,
                                      const std::vector<PlannedEntry>* entries,
                                      uint64_t blind_count, uint64_t h_count);
  // The main table's plan: one blind unit when zero knowledge is on.
  static Result<RingSwitchPlan> for_table(const Program& table, uint64_t h_count,
                                          bool zero_knowledge);

  // Appends b blind columns (each one whole unit), the ring blind column when some unit is
  // packed and b > 0, then h units.
  void push_tail_units(uint64_t b, uint64_t h);

  uint64_t total_width() const;
  uint64_t blind_unit_count() const;
  bool has_ring_blind_unit() const;
  bool has_packed_units() const;
  // Bytes of one stored row plus 16 per h unit.
  uint64_t row_bytes() const;
};

}  // namespace zintra
