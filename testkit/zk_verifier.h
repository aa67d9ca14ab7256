// The zero-knowledge part of the test-side verifier, kept apart from the prover's code: the
// outer statement formed by the verifier itself from the statement, the challenges and the
// published masked values (every affine row with its wire terms and its constant, in the order
// the outer proof weights them), then checked with the outer proof's own replay (the pad and
// auxiliary openings, the interleaved, linear and quadratic identities, the product wires).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "field/b128.h"
#include "proof/proof.h"
#include "statement/boundary.h"
#include "statement/bus.h"
#include "statement/config.h"
#include "statement/constraint_ast.h"
#include "statement/fixed_column.h"
#include "statement/masking_sites.h"
#include "statement/ordered_bus.h"
#include "statement/pool_plan.h"
#include "testkit/eval_replay.h"
#include "testkit/outer_affine.h"
#include "testkit/statement_replay.h"
#include "testkit/table_replay.h"

namespace zintra::test {

// One table of a zero-knowledge proof as the verifier knows it: its statement, its counts,
// its published records and the challenges its replay drew.
struct MaskedTable {
  const ConstraintAst* ast = nullptr;
  std::span<const BoundaryConstraint> boundaries;
  std::span<const FixedColumn> fixed;
  std::span<const PermutationCheck> endpoints;
  std::span<const std::optional<EmitRankPlan>> plans;  // one per endpoint
  std::span<const B128> public_inputs;                 // canonical
  MaskingSite site;
  const SlotLayout* layout = nullptr;
  std::span<const NamedValue> claims;
  std::span<const NamedValue> h_evals;
  const SumcheckRecord* sumcheck = nullptr;
  std::span<const B128> claimed;  // published, internal
  TableChallenges challenges;
};

// What the outer statement is formed from.
struct ZkStatementView {
  std::span<const MaskedTable> tables;  // pool order, replayed
  const BusReplay* buses = nullptr;
  const EvalReplay* eval = nullptr;
  const SumcheckRecord* eval_sumcheck = nullptr;  // published, masked
  B128 eval_final;  // internal: the value the pooled sumcheck ends at, from the masters
  uint64_t pad_entries = 0;    // E of the statement's masking sites
  uint64_t product_wires = 0;  // A
};

struct FormedRows {
  std::string error;  // empty when the rows are formed
  std::vector<OuterAffineRow> rows;
};

// Every affine row of the outer statement with its constant, in row order: per table its Mul
// row pairs, its zerocheck row, its bus rows A and B, its fixed rows and its bus rows C; then
// the evaluation-claim row, the ring rows with packed units, and one balance row per bus id.
FormedRows form_outer_rows(const ZkStatementView& view);

// The outer records on `t` (standing after "idx_query"): "aux_root" and the outer proof,
// checked against the rows formed from `view` and the pad root. "ok" or the first failure.
std::string check_outer_statement(ReplayTranscript& t, const ZkStatementView& view,
                                  const Config& config, const Digest& pad_root,
                                  const OuterRecord& outer);

}  // namespace zintra::test
