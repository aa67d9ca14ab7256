// The LogUp records of a table proof: its claims before the zerocheck and its h evaluations at
// the zerocheck point after it, and the product triples the zero-knowledge outer statement
// needs: one per reachable multiplication of the constraint AST and one per bus endpoint, the
// endpoint's h evaluation times its key (without gamma) at the point.
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "core/result.h"
#include "field/b128.h"
#include "proof/proof.h"
#include "proof/table_proof.h"
#include "statement/bus.h"
#include "statement/constraint_ast.h"
#include "statement/ordered_bus.h"
#include "transcript/transcript.h"

namespace zintra {

// "logup_claim_count", u64le(count), then per entry "logup_claim_bus_id", u64le(len), the id,
// "logup_claim_sum" and the value's 16 bytes as given.
void absorb_logup_claims(Transcript& transcript, std::span<const NamedValue> claims);
// The same under "logup_h_count", "logup_h_bus_id" and "logup_h_eval".
void absorb_logup_h_evals(Transcript& transcript, std::span<const NamedValue> h_evals);

// What the product triples of one table are computed from (internal basis throughout).
struct LogUpTripleInputs {
  const ConstraintAst* ast = nullptr;
  std::span<const PermutationCheck> endpoints;
  std::span<const std::optional<EmitRankPlan>> plans;  // one per endpoint
  std::span<const B128> current;  // claimed evaluations of the sources at the point
  std::span<const B128> next;     // and at the next row
  std::span<const B128> h_evals;  // one per endpoint
  B128 beta;
  std::span<const B128> point;  // the table's num_vars coordinates
};

// The Mul triples in ascending node order, then one (h_j, key_j, h_j key_j) per endpoint.
// ("outer", "one h_eval per bus spec is required"), ("outer", "bus source column out of trace
// width"), ("emit_rank", "ordered bus spec has no rank clock") and rank-clock errors.
Result<HadamardWires> evaluate_logup_h_claims(const LogUpTripleInputs& in);

}  // namespace zintra
