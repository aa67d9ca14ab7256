/*
 * Maps a table's physical columns and planned expansion entries to a numbered list of evaluation
 * units. build() adds the base units first, through apply_entries when there are entries and
 * otherwise as one whole unit per column, then fills the stored types and lets push_tail_units
 * append the blind and h units. A unit's number is its position in units, so the order of appends
 * matters. stored_types and the two by-column lists run in parallel, one element per stored
 * column, and must grow together.
 */
#include "statement/ring_switch_plan.h"

#include <optional>

namespace zintra {
namespace {

constexpr const char* COMPONENT = "ring_switch_plan";

// Packed unit width of an expanded storage type: its bit count; none for Bit and B128.
std::optional<uint64_t> packed_width(const std::optional<ColumnType>& storage) {
  if (!storage) return std::nullopt;
  switch (*storage) {
    case ColumnType::B8:
    case ColumnType::B16:
    case ColumnType::B32:
    case ColumnType::B64:
      return column_type_bits(*storage);
    default:
      return std::nullopt;
  }
}

// Compares enum values, so it relies on the types narrower than B32 being numbered below it: B8
// becomes B32, B64 stays.
ColumnType widened(ColumnType t) {
  return static_cast<uint8_t>(t) < static_cast<uint8_t>(ColumnType::B32) ? ColumnType::B32 : t;
}

// Adds one unit to each of `count` columns from `first`: packed when width > 1.
void add_units(RingSwitchPlan& plan, uint64_t first, uint64_t count, UnitClass cls,
               uint64_t width) {
  for (uint64_t j = first; j < first + count; ++j) {
    auto& list =
        cls == UnitClass::Packed ? plan.packed_units_by_column[j] : plan.whole_units_by_column[j];
    // The size before the push is the index the new unit is about to get, so these two lines must
    // keep their order.
    list.push_back(plan.units.size());
    plan.units.push_back({cls, width});
  }
}

// Walks the entries with a cursor over the physical columns. For n = 3, ExpandBits of 2,
// ReusePassThrough of 1 from column 0 and PassThrough of 1 give packed units 0 and 1 on columns 0
// and 1, whole unit 2 on column 0 again, and whole unit 3 on column 2; the cursor ends at 3.
Status apply_entries(RingSwitchPlan& plan, uint64_t n, const std::vector<PlannedEntry>& entries) {
  uint64_t cursor = 0;
  for (const PlannedEntry& e : entries) {
    const bool reused =
        e.kind == PlannedKind::ReusePassThrough || e.kind == PlannedKind::ReuseExpandBits;
    const bool expands =
        e.kind == PlannedKind::ExpandBits || e.kind == PlannedKind::ReuseExpandBits;
    std::optional<uint64_t> width;
    if (expands) {
      width = packed_width(e.storage);
      if (!width)
        return ProverError::protocol("virtual_expand", "ExpandBits requires B8/B16/B32/B64");
    }
    const uint64_t first = reused ? e.first : cursor;
    // Compares by subtraction because first + count could wrap around; n - first cannot, once
    // first > n is ruled out.
    if (first > n || e.count > n - first) {
      return ProverError::protocol(COMPONENT, "expansion entry exceeds the physical column layout");
    }
    if (expands) {
      add_units(plan, first, e.count, UnitClass::Packed, *width);
    } else {
      add_units(plan, first, e.count, UnitClass::Whole, 1);
    }
    // Reuse entries read columns already placed by number, so they leave the cursor alone.
    if (!reused) cursor += e.count;
  }
  // The bound above keeps the cursor from passing n, so this catches only columns left over at the
  // end.
  if (cursor != n) {
    return ProverError::protocol(COMPONENT,
                                 "expansion entries do not cover the physical column layout");
  }
  return {};
}

}  // namespace

Result<RingSwitchPlan> RingSwitchPlan::build(std::span<const ColumnType> physical,
                                             const std::vector<PlannedEntry>* entries,
                                             uint64_t blind_count, uint64_t h_count) {
  const uint64_t n = physical.size();
  RingSwitchPlan plan;
  plan.packed_units_by_column.resize(n);
  plan.whole_units_by_column.resize(n);
  if (entries) {
    ZINTRA_TRY(apply_entries(plan, n, *entries));
  } else {
    add_units(plan, 0, n, UnitClass::Whole, 1);
  }
  plan.stored_types.reserve(n);
  for (ColumnType t : physical) plan.stored_types.push_back(widened(t));
  plan.unit_count = plan.units.size();
  plan.push_tail_units(blind_count, h_count);
  return plan;
}

Result<RingSwitchPlan> RingSwitchPlan::for_table(const Program& table, uint64_t h_count,
                                                 bool zero_knowledge) {
  std::optional<std::vector<PlannedEntry>> entries;
  // The local optional owns the entries, so the pointer handed to build() stays valid for the
  // whole call.
  if (table.virtual_expander) entries = table.virtual_expander->plan_entries();
  return build(table.column_layout, entries ? &*entries : nullptr, zero_knowledge ? 1 : 0, h_count);
}

void RingSwitchPlan::push_tail_units(uint64_t b, uint64_t h) {
  // One packed base unit is enough to require the ring blind column. With b = 1 that gives a whole
  // blind unit, then a packed unit of width 128, and blind_columns = 2.
  const bool packed = has_packed_units();
  blind_columns = 0;
  if (b > 0) {
    for (uint64_t i = 0; i < b; ++i) {
      stored_types.push_back(ColumnType::B128);
      // The braces make a one-element list holding the unit index, not a list of that length. The
      // empty list added to the other vector keeps both aligned with stored_types.
      whole_units_by_column.push_back({units.size()});
      packed_units_by_column.emplace_back();
      units.push_back({UnitClass::Whole, 1});
    }
    blind_columns = b;
    if (packed) {
      stored_types.push_back(ColumnType::B128);
      packed_units_by_column.push_back({units.size()});
      whole_units_by_column.emplace_back();
      units.push_back({UnitClass::Packed, 128});
      blind_columns = b + 1;
    }
  }
  for (uint64_t i = 0; i < h; ++i) {
    h_units.push_back(units.size());
    units.push_back({UnitClass::Whole, 1});
  }
  h_unit_count = h;
  unit_count = units.size();
}

uint64_t RingSwitchPlan::total_width() const {
  uint64_t w = 0;
  for (const PlanUnit& u : units) w += u.width;
  return w;
}

// The ring blind column is counted in blind_columns but is no blind unit, so it is taken off when
// present.
uint64_t RingSwitchPlan::blind_unit_count() const {
  if (blind_columns == 0) return 0;
  return has_packed_units() ? blind_columns - 1 : blind_columns;
}

bool RingSwitchPlan::has_ring_blind_unit() const {
  return blind_columns != 0 && has_packed_units();
}

bool RingSwitchPlan::has_packed_units() const {
  for (const PlanUnit& u : units)
    if (u.unit_class == UnitClass::Packed) return true;
  return false;
}

// Example: a B8 column expanded to bits and a whole B64 column, with one blind and two h units,
// take 4 + 8 + 16 + 16 for the stored columns and 32 for the h units, 76 bytes.
uint64_t RingSwitchPlan::row_bytes() const {
  uint64_t bytes = 16 * h_unit_count;
  for (ColumnType t : stored_types) bytes += column_type_bytes(t);
  return bytes;
}

}  // namespace zintra
