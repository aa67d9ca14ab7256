// A verifier's replay of one table proof, written from the record definitions apart from the
// prover: the LogUp claim record, "alpha", the "r_zerocheck" point, the rounds chained from the
// claims' sum with naive Lagrange steps, "final_val", the h-evaluation record and the claimed
// values, then the final value recomputed from the claimed values (roots, boundaries, fixed
// columns evaluated here, whole blinds and the LogUp terms); with a pad only the records and
// the rounds' chaining.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "field/b128.h"
#include "proof/proof.h"
#include "statement/boundary.h"
#include "statement/bus.h"
#include "statement/constraint_ast.h"
#include "statement/fixed_column.h"
#include "statement/ordered_bus.h"
#include "testkit/statement_replay.h"

namespace zintra::test {

// What a verifier knows of a table.
struct TableView {
  const ConstraintAst* ast = nullptr;
  std::span<const BoundaryConstraint> boundaries;
  // Pinned columns: the substituted shapes (FirstRow, LastRow, Custom) are read from their
  // indicator polynomials wherever the constraints read them, and every pinned column's
  // claimed value at r must equal its shape's extension at r.
  std::span<const FixedColumn> fixed;
  std::span<const PermutationCheck> endpoints;
  std::span<const std::optional<EmitRankPlan>> plans;
  std::span<const B128> public_inputs;  // canonical
  uint64_t num_vars = 0;
  uint64_t degree = 0;         // values per round
  uint64_t width = 0;          // W: the claimed values number 2W
  uint64_t virtual_width = 0;  // sources; the whole blinds follow them
  uint64_t blinds = 0;         // whole blind columns with terms (zero knowledge on)
  // Zero knowledge: the published scalars are masked, so the replay reads the records and
  // chains the masked rounds from the masked claims to the published final value, and stops
  // after the claimed values (their relations are the outer statement's).
  bool masked = false;
  B128 gamma, beta;
  const std::map<std::string, std::vector<B128>>* r_bus = nullptr;
};

// The statement's part of table t's view (pool order: chiplet tables, then the main table at
// index chiplet_defs.size()): its AST, boundaries, fixed columns, endpoints, public inputs and
// virtual width. The planned and drawn parts are the caller's.
TableView table_statement_view(const Program& program, const Instance& instance, size_t t);

// What the proof carries of it.
struct TableRecords {
  std::span<const NamedValue> claims;
  std::span<const NamedValue> h_evals;
  const SumcheckRecord* sumcheck = nullptr;
  std::span<const B128> claimed;  // internal
};

// The challenges the replay drew.
struct TableChallenges {
  B128 alpha;
  std::vector<B128> z, r;
};

// eq(a, b) = prod (a_i b_i + (1 + a_i)(1 + b_i)).
B128 eq_at(std::span<const B128> a, std::span<const B128> b);
// eq(row bits, r): the extension of the indicator of `row` at r.
B128 eq_row_at(uint64_t row, std::span<const B128> r);

// The polynomial through (x_i, values_i), x_i the round points (the internal images of the
// canonical integers 0, 1, 2, ...), at r, by the Lagrange formula.
B128 lagrange_at(std::span<const B128> values, B128 r);

// "label", u64le(count), then each element's 16 bytes.
void absorb_vec(ReplayTranscript& t, std::string_view label, std::span<const B128> values);

// The boundary's target value (canonical): its constant or the public input it names; nullopt
// when that input is missing.
std::optional<B128> boundary_value(const BoundaryConstraint& b,
                                   std::span<const B128> public_inputs);

// The extension at r of a pinned column of 2^r.size() rows (internal basis).
B128 fixed_column_at(const FixedShape& shape, std::span<const B128> r);

// The value the table's zerocheck must end at, from its claimed values (2W, internal basis)
// and one h evaluation per endpoint (internal): the roots at r times eq(z, r), the boundaries,
// the whole blinds and the LogUp terms, each with its power of alpha; pinned indicator columns
// are read from their shapes. Without a value, `error` names the first record it cannot read.
struct FinalValue {
  std::string error;
  B128 value;
};
FinalValue table_final_value(const TableView& v, std::span<const B128> claimed,
                             std::span<const B128> h_evals, const TableChallenges& c);

// "ok" or the first failed check. Record counts and lengths are checked before they are read.
std::string replay_table(ReplayTranscript& t, const TableView& v, const TableRecords& p,
                         TableChallenges& c);

}  // namespace zintra::test
