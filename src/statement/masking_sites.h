// MaskingSite: the counts of one table that decide how many one-time pad entries its proof
// consumes; count_pad_entries adds them up over all tables to size the pad and the outer
// code before anything is masked.
#pragma once

#include <cstdint>
#include <span>

#include "statement/pool_plan.h"
#include "statement/table_shape.h"

namespace zintra {

struct MaskingSite {
  uint64_t num_vars = 0;       // the table's log2 height
  uint64_t num_columns = 0;    // virtual columns
  uint64_t degree = 0;         // zerocheck degree bound
  uint64_t bus_endpoints = 0;  // PermutationCheck count
  uint64_t mul_nodes = 0;      // reachable Mul nodes
  uint64_t blind_units = 0;    // whole blind units of the plan as placed in the pool
  bool has_packed_units = false;
  bool operator==(const MaskingSite&) const = default;

  static MaskingSite create(const TableShape& shape, const SlotLayout& layout);
};

struct PadCounts {
  uint64_t pad_entries = 0;
  uint64_t wire_count = 0;
  bool operator==(const PadCounts&) const = default;
};

// extra_rounds is the pool's largest num_vars (PoolPlan::max_num_vars).
PadCounts count_pad_entries(std::span<const MaskingSite> sites, uint64_t extra_rounds);

}  // namespace zintra
