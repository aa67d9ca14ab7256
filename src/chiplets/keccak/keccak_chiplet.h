// The Keccak-f[1600] chiplet: one 25-row block per permutation (row i < 24 the state before
// round i, row 24 the output), every round transition constrained bit by bit, and the input
// and output states offered on the "keccak_link" bus as 25 packed lanes.
//
// Virtual columns: state bit (x, y, z) at 64x + 320y + z (bit z of B64 lane x + 5y), the round
// selectors at 1600 + t (bits of one B32 column), the lanes as whole B64 values at 1632 + L,
// then round_active (1657) and link_row (1658).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "field/column_type.h"
#include "statement/bus.h"
#include "statement/program.h"
#include "statement/service.h"
#include "statement/virtual_expander.h"

namespace zintra {

inline constexpr uint64_t KECCAK_STATE_BITS = 1600;
inline constexpr uint64_t KECCAK_SELECTOR_COL = 1600;  // + t
inline constexpr uint64_t KECCAK_LANE_COL = 1632;      // + L
inline constexpr uint64_t KECCAK_ROUND_ACTIVE_COL = 1657;
inline constexpr uint64_t KECCAK_LINK_ROW_COL = 1658;
inline constexpr uint64_t KECCAK_VIRTUAL_COLUMNS = 1659;
inline constexpr uint64_t KECCAK_LINK_CONSTRAINTS = 25;
inline constexpr uint64_t KECCAK_CONSTRAINTS = 1625;

// Virtual column of state bit (x, y, z).
constexpr uint64_t keccak_state_col(unsigned x, unsigned y, unsigned z) {
  return 64 * x + 320 * y + z;
}

// The canonical definition, or none when one of its checks fails.
std::optional<ChipletDef> keccak_chiplet_factory();

// The process-wide expander, built on first use.
const VirtualExpander& keccak_expander();
// The four expansion steps, the lanes' reuse reading physical columns p .. p + 24.
VirtualExpanderBuilder& keccak_expander_entries(VirtualExpanderBuilder& builder, uint64_t p);
// The 28 physical column types (25 B64, B32, Bit, Bit), built on first use.
const std::vector<ColumnType>& keccak_column_types();

std::string keccak_chiplet_name();

// "keccak_link": 25 lane values then the rank clock.
Service keccak_link_schema();
// The responder endpoint: lanes 1632 .. 1656, selected by link_row.
PermutationCheckSpec keccak_link_service();

// num_rows when it is a power of two holding num_blocks blocks; aborts otherwise.
uint64_t check_keccak_rows(uint64_t num_rows, uint64_t num_blocks);

}  // namespace zintra
