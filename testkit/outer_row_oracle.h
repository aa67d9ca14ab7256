// The constant side of the outer statement's affine rows, formed from public values alone:
// the published masked values (by pad entry), the AST's constants and the public bus and
// fixed-column values. A row evaluated on the true pad entries and product wires equals its
// constant. Written apart from the library's row builder so that it checks it.
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "field/b128.h"
#include "reduction/outer_statement.h"

namespace zintra::testkit {

struct OuterPublicValues {
  std::span<const B128> masked;  // published masked value of every pad entry (internal basis)
  // Per block, per bus endpoint, the value at r of each public (kind 1) source term, in order;
  // the B rows of endpoints past these lists are left empty.
  std::vector<std::vector<std::vector<B128>>> public_sources;
  // Per block, per fixed entry, the fixed column's multilinear value at r (absent: empty).
  std::vector<std::vector<B128>> fixed_values;
  // Per block, the zerocheck's final claim replayed from the masked rounds, and the value of
  // each boundary constraint. Without them the zerocheck rows are left empty.
  std::vector<B128> zerocheck_finals;
  std::vector<std::vector<B128>> boundary_values;
  // The batched evaluation's published final value plus the pooled sumcheck's true final
  // claim; without it the evaluation-claim row is left empty.
  std::optional<B128> eval_final;
};

// One constant per affine row, in row order; rows whose inputs are absent are left empty.
// The zerocheck row holds one blind pair (W + j, W + Q + j) per whole blind unit j.
std::vector<std::optional<B128>> outer_row_constants(const OuterStatement& statement,
                                                     const OuterPublicValues& values);

}  // namespace zintra::testkit
