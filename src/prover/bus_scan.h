// The row that leaves a LogUp bus unbalanced, found once the claims of the bus's endpoints are
// seen not to cancel. Rows are visited with the tables in pool order, each table's endpoints in
// statement order and rows ascending; the first row that takes part in the imbalance is named.
// - Permutation: the rows are grouped by their denominator gamma + key (one group per tuple);
//   a group whose h values do not cancel holds a tuple whose selector weights do not (in
//   characteristic 2, a tuple sent or received an odd number of times more than its match).
// - Lookup: the claims are the h columns' extensions at one point, the tables read as zero past
//   their rows, so the h values of all endpoints must cancel row index by row index.
// Runs only on a failure: it reads the witness-derived h and denominator values with branches.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/cancel.h"
#include "core/result.h"
#include "logup/h_tables.h"
#include "proof/table_proof.h"

namespace zintra {

struct BusFailure {
  size_t table = 0;  // pool index
  uint64_t row = 0;
};

// One endpoint of a bus: its table (pool index), its index there and its h column.
struct BusColumn {
  size_t table = 0;
  size_t endpoint = 0;
  std::span<const B128> h;
};

// The endpoints of bus `bus_id` in visiting order, with their h columns from `preps`; an
// endpoint without one aborts.
std::vector<BusColumn> bus_columns(std::span<const LogUpTable> tables,
                                   std::span<const std::optional<LogUpPrep>> preps,
                                   std::string_view bus_id);

// `tables` and `preps` in pool order, one entry per table; the denominators are formed again
// from the tables' sources (their errors pass through, though they passed once). `cancel` is
// polled before each endpoint and every 4,096 rows: once seen set, the scan ends with the
// cancellation error.
Result<std::optional<BusFailure>> first_unbalanced_row(
    std::span<const LogUpTable> tables, std::span<const std::optional<LogUpPrep>> preps,
    std::string_view bus_id, const BusChallenges& challenges, CancelFlag cancel);

}  // namespace zintra
