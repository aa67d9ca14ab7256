// The affine rows of the outer statement. Per table block, in order: a pair of rows per Mul
// node of its constraints (left operand = a, right operand = b of the node's product wire),
// the zerocheck row, the bus rows A_j and B_j of each endpoint, one row per fixed column, the
// bus rows C_j; then the evaluation-claim row, the 254 ring rows with a ring gadget, and one
// balance row per distinct bus id. Only wire coefficients are formed: the constant side of
// each row is the verifier's.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "core/result.h"
#include "field/b128.h"
#include "pcs/code_params.h"
#include "reduction/outer_matrix.h"
#include "reduction/outer_rows.h"
#include "reduction/outer_statement.h"

namespace zintra {

// The rows a block contributes: 3 per bus endpoint, 2 per Mul node, 1 per fixed column, 1.
uint64_t block_row_count(const OuterBlock& block);

// Checks that aux_count equals the blocks' extra product wires and Mul nodes (plus 127 with a
// ring gadget) and returns the number of affine rows.
Result<uint64_t> count_affine_rows(std::span<const OuterBlock> blocks, const EvalClaimBlock& eval,
                                   uint64_t aux_count);

// The pad entries of every LogUp claim, grouped by bus id (byte order, a proper prefix first),
// in block and claim order.
std::map<std::string, std::vector<uint32_t>> collect_statement_keys(
    std::span<const OuterBlock> blocks);

// One block's slice of the weights; the cursor starts after the Mul row pairs' weights.
class BlockWeights {
 public:
  BlockWeights(std::span<const B128> slice, uint64_t mul_rows);
  std::span<const B128> slice() const { return slice_; }
  // The weight at the cursor; a cursor past the slice aborts.
  B128 current() const;
  void advance() { ++cursor_; }

 private:
  std::span<const B128> slice_;
  uint64_t cursor_;
};

// Adds every term times the weight at the cursor, the product-wire indices offset by
// wire_base (the block's first product wire), then advances the cursor.
void scatter_scaled_terms(OuterMatrix& matrix, BlockWeights& weights, uint64_t wire_base,
                          std::span<const OuterTerm> terms);

// The sum over affine rows i of weights[i] times row i, its nonzero rows only.
Result<WeightedRows> build_outer_rows(const OuterMatrixShape& shape,
                                      std::span<const OuterBlock> blocks,
                                      const EvalClaimBlock& eval, std::span<const B128> weights);

// The statement interface the outer proof reads, over a borrowed statement.
class StatementRows final : public OuterStatementRows {
 public:
  explicit StatementRows(const OuterStatement& statement) : statement_(statement) {}
  Result<uint64_t> count_affine_rows(uint64_t aux_count) const override;
  Result<WeightedRows> build_outer_rows(const OuterMatrixShape& shape,
                                        std::span<const B128> weights) const override;

 private:
  const OuterStatement& statement_;
};

}  // namespace zintra
