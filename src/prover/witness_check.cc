/*
 * Turns a mismatch among values the proof already holds into an error naming a table, a constraint
 * and a row. The table check chains the sumcheck's rounds to a final claim, then compares the
 * fixed columns at the same point; each stage reads rows only after its own comparison fails, and
 * a zerocheck error returns before the fixed columns are looked at. The bus check works across
 * tables: it adds the LogUp claims per bus id and scans rows when a sum is nonzero or the bus
 * rests on a waiver. A mismatch that no row explains becomes an invariant violation instead of a
 * refusal.
 */
#include "prover/witness_check.h"

#include <bit>
#include <string>
#include <utility>
#include <vector>

#include "core/abort.h"
#include "core/parallel.h"
#include "core/wiping.h"
#include "field/basis.h"
#include "multilinear/split_eq_tables.h"
#include "prover/bus_count.h"
#include "prover/bus_scan.h"
#include "prover/witness_scan.h"
#include "statement/fixed_column_values.h"
#include "sumcheck/round_chain.h"

namespace zintra {
namespace {

// One table as the checks read it.
struct WitnessTable {
  std::string_view name;
  const TableStatement* statement = nullptr;
  std::span<const PolyVariant> constraint_sources;  // fixed columns substituted
  std::span<const PolyVariant> sources;             // as committed
  uint64_t num_vars = 0;
};

WitnessTable witness_table(const TableContext& ctx, std::span<const PolyVariant> constraint_sources,
                           std::span<const PolyVariant> sources) {
  check(ctx.statement.instance != nullptr, "table context without its instance");
  const uint64_t rows = ctx.statement.instance->num_rows;
  // The trailing zero count is the log of the height only for a power of two: 8 rows give 3
  // variables, but 12 would give 2 and the scans would stop after 4 rows. A height of zero aborts
  // here too.
  check(std::has_single_bit(rows), "table height is not a power of two");
  return {ctx.is_main() ? std::string_view(ctx.program->name) : ctx.chiplet->name, &ctx.statement,
          constraint_sources, sources, static_cast<uint64_t>(std::countr_zero(rows))};
}

ProverError refusal(std::string_view table, const std::string& what, uint64_t row) {
  return ProverError::protocol(
      "prover", "table " + std::string(table) + " " + what + " at row " + std::to_string(row));
}

// A root's label when it names that root alone; else its index, with the label it shares.
std::string root_name(const ConstraintAst& ast, size_t root) {
  const auto label = [&](size_t k) {
    return k < ast.labels.size() ? ast.labels[k] : std::optional<std::string_view>();
  };
  const std::optional<std::string_view> own = label(root);
  if (!own) return std::to_string(root);
  size_t sharing = 0;
  // The count includes the root itself, so 1 means the label is unique. With labels a, b, a, root
  // 1 is named "b" and root 0 "0 (a)".
  for (size_t k = 0; k < ast.roots.size(); ++k) sharing += label(k) == own ? 1 : 0;
  if (sharing == 1) return std::string(*own);
  return std::to_string(root) + " (" + std::string(*own) + ")";
}

// The first failing root or boundary, for a zerocheck whose chain broke (or the cancellation
// error from the scan).
ProverError zerocheck_refusal(const WitnessTable& table, CancelFlag cancel) {
  const TableStatement& s = *table.statement;
  const uint64_t rows = uint64_t{1} << table.num_vars;
  // Looked up before the roots because it reads one cell per constraint and its row bounds the
  // costlier root scan.
  const std::optional<size_t> boundary = first_failing_boundary(
      s.boundary_constraints, table.constraint_sources, s.instance->public_inputs);
  // A root failing no later than the boundary's row is named instead.
  const uint64_t limit = boundary ? s.boundary_constraints[*boundary].row_idx + 1 : rows;
  // If the boundary fails at row 5 the limit is 6: a root failing at row 5 is still found and wins
  // the tie, while rows from 6 on are not searched.
  Result<std::optional<RootFailure>> root =
      first_failing_root(*s.ast, table.constraint_sources, limit, cancel);
  // A cancelled scan returns its own error even when a failing boundary is already known, since an
  // earlier root failure may have gone unread.
  if (!root.ok()) return std::move(root).error();
  if (root.value())
    return refusal(table.name, "root " + root_name(*s.ast, root.value()->root) + " fails",
                   root.value()->row);
  if (boundary)
    return refusal(table.name, "boundary " + std::to_string(*boundary) + " fails",
                   s.boundary_constraints[*boundary].row_idx);
  return ProverError::invariant_violation("table " + std::string(table.name) +
                                          " zerocheck fails while every row holds");
}

// The chain from the unmasked claimed sum `claim` against the problem's value at the point.
Status check_zerocheck(const WitnessTable& table, const SumcheckOutput& out, B128 claim,
                       std::span<const B128> round_pads, B128 value_at_point, CancelFlag cancel) {
  // The difference, not a comparison: only the verdict below branches.
  const B128 chained = chained_claim(claim, out.round_polys, round_pads, out.challenges);
  // Addition is also subtraction in this field of characteristic 2, so the sum is zero exactly
  // when the two values agree.
  if ((chained + value_at_point).is_zero()) return {};
  return zerocheck_refusal(table, cancel);
}

// `values`: the committed sources' values at the point of `eq` (internal).
Status check_fixed_columns(const WitnessTable& table, std::span<const B128> values,
                           const SplitEqTables& eq) {
  const std::span<const FixedColumn> fixed = table.statement->fixed_columns;
  // Each column has its own slot, so the parallel tasks share no writes. The serial pass below
  // then reports the first differing column in list order, whichever task ended first.
  WipedVector<B128> differences(fixed.size());  // of the unmasked values
  parallel_for(0, fixed.size(), 1, [&](size_t lo, size_t hi) {
    for (size_t f = lo; f < hi; ++f) {
      check(fixed[f].col_idx < values.size(), "fixed column past the table's sources");
      differences[f] = values[fixed[f].col_idx] + fixed_value_at_point(fixed[f].shape, eq);
    }
  });
  for (size_t f = 0; f < fixed.size(); ++f) {
    if (differences[f].is_zero()) continue;
    const uint64_t col = fixed[f].col_idx;
    // The scan must read the committed column: in the constraint sources the shape has already
    // taken its place, and no difference would show.
    if (const std::optional<uint64_t> row =
            first_unpinned_row(fixed[f].shape, table.sources[col], table.num_vars))
      return refusal(table.name, "fixed column " + std::to_string(col) + " differs from its shape",
                     *row);
    // Columns that agree on every row have the same extension at every point, so this mismatch
    // cannot come from the witness rows.
    return ProverError::invariant_violation("table " + std::string(table.name) + " fixed column " +
                                            std::to_string(col) +
                                            " differs from its shape on no row");
  }
  return {};
}

}  // namespace

B128 unmasked_claimed_sum(const TableZerocheck& zc) {
  // The coefficient gains one factor of alpha per claim, in the order of the prep's claims: two
  // claims v0 and v1 give c * v0 + c * alpha * v1, with c the first coefficient. Without a prep
  // the sum is zero.
  B128 sum, a = zc.logup_coefficient;
  if (zc.prep)
    for (const NamedValue& c : zc.prep->claims) {
      sum += a * to_internal(c.value);
      a *= zc.proof.alpha;
    }
  return sum;
}

Status check_table_witness(const TableZerocheck& zc,
                           std::span<const PolyVariant> constraint_sources,
                           const SumcheckOutput& out, const TableValues& values,
                           const OneTimePad* pad, CancelFlag cancel) {
  check(zc.ctx != nullptr, "witness check of an unopened zerocheck");
  const WitnessTable table = witness_table(*zc.ctx, constraint_sources, zc.sources);
  std::span<const B128> round_pads;
  if (pad != nullptr) {
    // The rounds' entries run from the recorded position up to the pad's current one: positions 4
    // and 10 select entries 4 to 9. The check must therefore run before the h evaluations and
    // claimed values take theirs. Without a pad the span stays empty.
    const uint64_t first = zc.proof.pad_positions.sumcheck;
    check(first <= pad->pos && pad->pos <= pad->entries.size(), "pad read past its entries");
    round_pads = std::span<const B128>(pad->entries).subspan(first, pad->pos - first);
  }
  ZINTRA_TRY(
      check_zerocheck(table, out, unmasked_claimed_sum(zc), round_pads, zc.value_at_point, cancel));
  // The claimed values start with those of the sources, in source order, so a fixed column's index
  // selects its value directly; the blinds and h evaluations behind them are cut off.
  check(values.claimed.size() >= zc.sources.size(), "claimed values shorter than the sources");
  return check_fixed_columns(table, std::span<const B128>(values.claimed).first(zc.sources.size()),
                             SplitEqTables(out.challenges));
}

Status check_bus_balance(const Program& program, std::span<const LogUpTable> tables,
                         const LogUpCommitment& logup, const BusChallenges& challenges,
                         CancelFlag cancel) {
  // Chiplets come first and the main table last: with two chiplets there are three tables, and
  // index 2 is the main one.
  check(tables.size() == logup.preps.size() && tables.size() == program.chiplet_defs.size() + 1,
        "bus balance: one LogUp table and prep per table");
  // A list searched linearly keeps the buses in order of first appearance, which decides the bus
  // named when several fail.
  WipedVector<std::pair<std::string_view, B128>> sums;  // bus id, sum of its claims
  for (const std::optional<LogUpPrep>& prep : logup.preps) {
    if (!prep) continue;
    for (const NamedValue& claim : prep->claims) {
      size_t b = 0;
      while (b < sums.size() && sums[b].first != claim.bus_id) ++b;
      if (b == sums.size()) sums.emplace_back(claim.bus_id, B128::zero());
      // The claims are added in the basis they come in. Only a test against zero follows, and a
      // change of basis is linear, so no conversion is needed.
      sums[b].second += claim.value;
    }
  }
  for (const auto& [bus, sum] : sums) {
    std::optional<BusFailure> failure;
    // A nonzero sum already proves the failure, so only the row is sought. The exact count is left
    // for zero sums, where a term occurring twice has cancelled itself.
    if (!sum.is_zero()) {
      ZINTRA_TRY_ASSIGN(failure,
                        first_unbalanced_row(tables, logup.preps, bus, challenges, cancel));
      if (!failure)
        return ProverError::invariant_violation("bus " + std::string(bus) +
                                                " claims do not cancel while its rows do");
    } else if (bus_rests_on_waiver(tables, bus)) {
      // Balanced modulo 2; the waiver's uniqueness is not proven, so count exactly.
      ZINTRA_TRY_ASSIGN(failure, first_unpaired_row(tables, logup.preps, bus, cancel));
    }
    if (!failure) continue;
    const size_t t = failure->table;
    const std::string_view name =
        t < program.chiplet_defs.size() ? program.chiplet_defs[t].name : program.name;
    return refusal(name, "bus " + std::string(bus) + " does not balance", failure->row);
  }
  return {};
}

}  // namespace zintra
