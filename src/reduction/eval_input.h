// What the batched evaluation reads of one table: its claims (point and claimed values), the
// sources its whole and packed units are read from, and the generators of its blind columns.
// Everything is borrowed for the call.
#pragma once

#include <cstdint>
#include <span>

#include "crypto/mask_prg.h"
#include "field/b128.h"
#include "multilinear/poly_variant.h"

namespace zintra {

// One whole blind unit's column: row x is prg->block(x, tweak).
struct BlindStream {
  const MaskPrg* prg = nullptr;
  uint64_t tweak = 0;
};

struct EvalTableInput {
  std::span<const B128> eval_point;      // internal, table_num_vars coordinates
  std::span<const B128> claimed_values;  // internal: 2 total_width, current rows then next rows
  std::span<const PolyVariant> column_variants;  // expanded sources in plan order
  std::span<const BlindStream> blind_streams;    // one per whole blind unit
  std::span<const PolyVariant> h_columns;        // Values, one per bus endpoint
  const MaskPrg* table_prg = nullptr;
  const MaskPrg* ring_blind_prg = nullptr;  // exactly with a ring blind unit
  uint64_t ring_blind_tweak = 0;
  const MaskPrg* h_prg = nullptr;  // exactly with h columns
};

}  // namespace zintra
