// The records one table proof produces and the later phases read: TableProof, the bus
// challenges every table proof shares, and the product triples of the zero-knowledge outer
// statement.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/wiping.h"
#include "field/b128.h"
#include "proof/proof.h"
#include "statement/boundary.h"
#include "statement/bus.h"
#include "statement/constraint_ast.h"
#include "statement/fixed_column.h"
#include "statement/masking_sites.h"
#include "statement/ordered_bus.h"
#include "statement/program.h"
#include "statement/statement_binding.h"

namespace zintra {

// The challenges of the bus arguments, drawn once per proof (internal basis) after the trace
// commitment, and the r_bus point of every lookup bus.
struct BusChallenges {
  B128 gamma;
  B128 beta;
  RBusPoints lookup_points;
};

// A product triple a * b = c of the outer statement. Its values are unmasked witness data:
// lists of them are wiped on release.
struct HadamardWire {
  B128 a;
  B128 b;
  B128 c;
};
using HadamardWires = WipedVector<HadamardWire>;

// Where a table's masked values took their one-time pad entries: the pad's read position
// before each group was masked; the k-th value of a group used entry position + k. All zero
// without a pad.
struct PadPositions {
  uint32_t logup_claims = 0;
  uint32_t sumcheck = 0;
  uint32_t h_evals = 0;
  uint32_t claimed_values = 0;
};

// A table's statement as later phases read it, borrowed from the decoded statement and the
// proof's planning records: valid until the proof request ends.
struct TableStatement {
  const ConstraintAst* ast = nullptr;
  std::span<const PermutationCheck> bus_endpoints;
  std::span<const FixedColumn> fixed_columns;
  std::span<const BoundaryConstraint> boundary_constraints;
  // The proof's Instance for the main table; for a chiplet table its own, without public
  // inputs.
  const Instance* instance = nullptr;
};

// One proven table. Values marked published are the ones the transcript absorbed (masked
// with the pad when there is one).
struct TableProof {
  std::vector<NamedValue> h_evals;       // per bus endpoint, statement order; published, canonical
  std::vector<NamedValue> logup_claims;  // per LogUp claim; published, canonical
  SumcheckRecord sumcheck;               // the table's zerocheck
  B128 alpha;                            // constraint batching challenge, internal
  std::vector<B128> zerocheck_point;     // the "r_zerocheck" challenges, internal
  PadPositions pad_positions;
  std::span<const std::optional<EmitRankPlan>> emit_rank_plans;  // one per bus endpoint
  std::vector<B128> eval_point;  // the sumcheck challenges, internal
  std::vector<B128>
      claimed_values;  // 2Q values at the point then the next row; published, internal
  HadamardWires product_triples;  // empty without a pad
  MaskingSite masking_site;
  TableStatement statement;
};

// The table's evaluation point (values0) and claimed values (values1), mapped to the canonical
// basis for the proof.
ValueLists map_claim_vectors(const TableProof& table);

}  // namespace zintra
