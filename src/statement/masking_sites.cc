#include "statement/masking_sites.h"

namespace zintra {
namespace {

// The 128 (eval, next_eval) pairs of a ring blind column, each masked.
constexpr uint64_t RING_BLIND_PAD_ENTRIES = 256;
// Wires of the outer statement shared by every table with packed units.
constexpr uint64_t PACKED_WIRES = 127;

}  // namespace

MaskingSite MaskingSite::create(const TableShape& shape, const SlotLayout& layout) {
  return {layout.table_num_vars,         shape.num_columns,    shape.degree,
          shape.permutation_check_count, shape.mul_node_count, layout.plan.blind_unit_count(),
          shape.has_packed_units};
}

PadCounts count_pad_entries(std::span<const MaskingSite> sites, uint64_t extra_rounds) {
  PadCounts c{2 * extra_rounds, 0};
  bool any_packed = false;
  for (const MaskingSite& s : sites) {
    c.pad_entries +=
        s.num_vars * s.degree + 4 * s.bus_endpoints + 2 * (s.num_columns + s.blind_units);
    if (s.blind_units > 0 && s.has_packed_units) c.pad_entries += RING_BLIND_PAD_ENTRIES;
    c.wire_count += s.bus_endpoints + s.mul_nodes;
    any_packed = any_packed || s.has_packed_units;
  }
  if (any_packed) c.wire_count += PACKED_WIRES;
  return c;
}

}  // namespace zintra
