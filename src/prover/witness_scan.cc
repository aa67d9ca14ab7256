/*
 * Locates the row where a witness breaks by evaluating the constraint graph, the boundary cells or
 * a fixed column on actual rows. The root scan goes through the rows in waves: the blocks of a
 * wave run in parallel, each records its first failing row in its own slot, and the lowest slot
 * decides, so the result does not depend on thread timing. The tasks share one evaluator, which is
 * only read once built, and each task keeps its own node values. The boundary and fixed column
 * lookups are serial and take no cancel flag.
 */
#include "prover/witness_scan.h"

#include <algorithm>
#include <vector>

#include "core/abort.h"
#include "core/parallel.h"
#include "core/wiping.h"
#include "field/basis.h"
#include "statement/fixed_column_values.h"
#include "statement/table_shape.h"

namespace zintra {
namespace {

// Rows one task reads before it looks for a failure; blocks run in waves of a few per thread.
constexpr uint64_t BLOCK_ROWS = 64;
constexpr uint64_t BLOCKS_PER_THREAD = 4;

// The AST's node values on one row, in arena order (children first), in the internal basis;
// nodes that no root reaches are left alone.
class RowEvaluator {
 public:
  RowEvaluator(const ConstraintAst& ast, std::span<const PolyVariant> sources)
      : ast_(ast),
        sources_(sources),
        reachable_(mark_reachable(ast)),
        constants_(ast.nodes.size()),
        next_of_(ast.nodes.size(), 0) {
    // Scalars are converted and next-row forms built once here, so that evaluating a row repeats
    // neither.
    for (size_t i = 0; i < ast.nodes.size(); ++i) {
      const AstNode& n = ast.nodes[i];
      if (const auto* k = n.as<AstNode::Const>()) constants_[i] = to_internal(k->value);
      if (const auto* s = n.as<AstNode::Scale>()) constants_[i] = to_internal(s->scalar);
      const auto* c = n.as<AstNode::Column>();
      // Unreached columns are skipped before the range check, so a node no root uses may name a
      // missing column without an abort.
      if (c == nullptr || !reachable_[i]) continue;
      check(c->col_index < sources.size(), "row scan: column past the table's sources");
      if (!c->next_row) continue;
      next_of_[i] = next_rows_.size();
      next_rows_.push_back(sources[c->col_index].next_row_form());
    }
  }

  // One forward pass suffices because a node's children have lower indices and are already set.
  // `v` needs one entry per node; entries of unreached nodes are not written and must not be read.
  void evaluate(uint64_t row, std::span<B128> v) const {
    for (size_t i = 0; i < ast_.nodes.size(); ++i) {
      if (!reachable_[i]) continue;
      const AstNode& n = ast_.nodes[i];
      switch (n.kind()) {
        case AstNode::Kind::Column: {
          const auto& c = *n.as<AstNode::Column>();
          v[i] = c.next_row ? next_rows_[next_of_[i]].value_at(row)
                            : sources_[c.col_index].value_at(row);
          break;
        }
        case AstNode::Kind::Const:
          v[i] = constants_[i];
          break;
        case AstNode::Kind::Add:
          v[i] = v[n.as<AstNode::Add>()->left] + v[n.as<AstNode::Add>()->right];
          break;
        case AstNode::Kind::Mul:
          v[i] = v[n.as<AstNode::Mul>()->left] * v[n.as<AstNode::Mul>()->right];
          break;
        case AstNode::Kind::Scale:
          v[i] = constants_[i] * v[n.as<AstNode::Scale>()->child];
          break;
        case AstNode::Kind::Sum: {
          B128 s;
          for (const uint32_t c : n.as<AstNode::Sum>()->children) s += v[c];
          v[i] = s;
          break;
        }
      }
    }
  }

  // Returns the position in the root list, not the node index: with roots at nodes 7 and 3 both
  // nonzero, the result is 0.
  std::optional<size_t> failing_root(std::span<const B128> v) const {
    for (size_t k = 0; k < ast_.roots.size(); ++k)
      if (!v[ast_.roots[k]].is_zero()) return k;
    return std::nullopt;
  }

 private:
  const ConstraintAst& ast_;
  std::span<const PolyVariant> sources_;
  std::vector<uint8_t> reachable_;
  std::vector<B128> constants_;  // per node: a Const's value or a Scale's scalar
  std::vector<size_t> next_of_;  // per next-row Column node: its entry of next_rows_
  std::vector<PolyVariant> next_rows_;
};

}  // namespace

Result<std::optional<RootFailure>> first_failing_root(const ConstraintAst& ast,
                                                      std::span<const PolyVariant> sources,
                                                      uint64_t limit, CancelFlag cancel) {
  if (ast.roots.empty()) return std::optional<RootFailure>();
  const RowEvaluator rows(ast, sources);
  CancelPoints polls(cancel);
  // With 8 threads a wave is 64 * 4 * 8 = 2048 rows, which bounds the rows read beyond a failure.
  const uint64_t wave = BLOCK_ROWS * BLOCKS_PER_THREAD * pool_threads();
  for (uint64_t start = 0; start < limit; start += wave) {
    // Comparing the remaining rows avoids overflow in start + wave. For a limit of 5000 and waves
    // of 2048, the last wave covers 4096 to 4999: 904 rows in 15 blocks, the last holding 8.
    const uint64_t end = limit - start > wave ? start + wave : limit;
    const size_t blocks = static_cast<size_t>((end - start + BLOCK_ROWS - 1) / BLOCK_ROWS);
    // `end` lies outside the wave, so it marks a block without a failure.
    std::vector<uint64_t> found(blocks, end);
    parallel_for(0, blocks, 1, [&](size_t lo, size_t hi) {
      WipedVector<B128> values(ast.nodes.size());
      for (size_t b = lo; b < hi; ++b) {
        if (polls.stop()) continue;
        const uint64_t first = start + b * BLOCK_ROWS;
        for (uint64_t row = first; row < std::min(end, first + BLOCK_ROWS); ++row) {
          rows.evaluate(row, values);
          if (rows.failing_root(values)) {
            found[b] = row;
            break;
          }
        }
      }
    });
    // Must come before the slots are read: a block skipped on cancellation still holds `end` and
    // would pass for one without failures.
    ZINTRA_TRY(polls.status());
    const uint64_t row = *std::min_element(found.begin(), found.end());
    if (row == end) continue;
    // The tasks kept only the row, so it is evaluated again to learn the root; the same inputs
    // give the same failure, and the optional is set.
    WipedVector<B128> values(ast.nodes.size());
    rows.evaluate(row, values);
    return std::optional<RootFailure>(RootFailure{row, *rows.failing_root(values)});
  }
  return std::optional<RootFailure>();
}

std::optional<size_t> first_failing_boundary(std::span<const BoundaryConstraint> boundaries,
                                             std::span<const PolyVariant> sources,
                                             std::span<const B128> public_inputs) {
  std::optional<size_t> first;
  for (size_t k = 0; k < boundaries.size(); ++k) {
    const BoundaryConstraint& b = boundaries[k];
    B128 target;
    if (const auto* c = std::get_if<BoundaryTarget::Constant>(&b.target.target)) {
      target = c->value;
    } else {
      const uint64_t i = std::get<BoundaryTarget::PublicInput>(b.target.target).index;
      check(i < public_inputs.size(), "row scan: boundary public input past the instance");
      target = public_inputs[i];
    }
    check(b.col_idx < sources.size(), "row scan: boundary column past the table's sources");
    // Cells are read in the internal basis, so the target is converted before the comparison.
    if (sources[b.col_idx].value_at(b.row_idx) == to_internal(target)) continue;
    // The strict comparison keeps the earlier constraint on a tie: failures at rows 9, 4 and 4
    // give index 1.
    if (!first || b.row_idx < boundaries[*first].row_idx) first = k;
  }
  return first;
}

std::optional<uint64_t> first_unpinned_row(const FixedShape& shape, const PolyVariant& column,
                                           uint64_t num_vars) {
  // The shape's whole column is built first, at 16 bytes per row: 16 MiB for 2^20 rows.
  const std::vector<B128> pinned = fixed_column_values(shape, num_vars);
  for (uint64_t row = 0; row < pinned.size(); ++row)
    if (column.value_at(row) != pinned[row]) return row;
  return std::nullopt;
}

}  // namespace zintra
