// Committed matrices of the zero-knowledge path: a LigeroOracle is a list of codeword rows
// with a Merkle tree over the codeword positions (leaf j hashes every row's cell at j, in
// canonical form). Openings reveal whole columns; the outer proof reads the pad and the
// auxiliary oracle as one stack of rows.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "core/cancel.h"
#include "core/result.h"
#include "core/wiping.h"
#include "field/b128.h"
#include "pcs/ligero_code.h"
#include "pcs/merkle.h"

namespace zintra {

// Rows of an oracle: they hold pad entries, product wires and their masks, so each row's
// storage is wiped when it is released.
using OracleRows = std::vector<WipedVector<B128>>;

struct LigeroOracle {
  OracleRows rows;           // codewords of n values, internal basis
  MerkleTree tree;           // over the n codeword positions
  uint64_t domain_len = 0;   // n

  // The rows encoded in place ("oracle needs at least one row" without rows).
  static Result<std::vector<std::vector<B128>>> encode(const LigeroCode& code,
                                                       std::vector<std::vector<B128>> rows);
  static Result<OracleRows> encode(const LigeroCode& code, OracleRows rows);
  // Encodes the message rows and hashes the codeword positions. Plain rows are copied into
  // wiped storage and zeroed before they are released. With `points`, cancellation is polled
  // before each row's encoding and each run of hashed positions; once set, the rest is skipped
  // and the cancellation error returned.
  static Result<LigeroOracle> commit(const LigeroCode& code, OracleRows rows,
                                     CancelPoints* points = nullptr);
  static Result<LigeroOracle> commit(const LigeroCode& code, std::vector<std::vector<B128>> rows);
  // Encodes the rows again and attaches the tree that commit built for them, without hashing.
  static Result<LigeroOracle> commit_with_tree(const LigeroCode& code, OracleRows rows,
                                               MerkleTree tree);
  static Result<LigeroOracle> commit_with_tree(const LigeroCode& code,
                                               std::vector<std::vector<B128>> rows,
                                               MerkleTree tree);
  // Keeps only the tree; the rows are released.
  MerkleTree into_tree() &&;

  Digest root() const { return tree.root(); }
};

// One opened position: its index and the cells of every row there, row 0 first.
struct OpenedColumn {
  uint64_t index = 0;
  std::vector<B128> cells;
};

struct OracleColumnOpening {
  std::vector<OpenedColumn> columns;  // in the order of the requested indices
  MerkleBatchProof proof;
};

// The columns at `indices` (each below n) with their batch proof.
Result<OracleColumnOpening> open_oracle(const LigeroOracle& oracle,
                                        std::span<const uint64_t> indices);

// The proof form of an opening: indices as u32, every cell canonical, column after column.
struct OracleOpening {
  std::vector<uint32_t> indices;
  std::vector<B128> cells;
  std::vector<Digest> siblings;
};

// Oracles read as one matrix, rows numbered across them in order.
class OracleStack {
 public:
  // The oracles must share the row length ("stacked oracles must share the row code").
  static Result<OracleStack> create(std::vector<const LigeroOracle*> oracles);

  uint64_t height() const { return height_; }
  uint64_t row_len() const { return row_len_; }

  // Stack row `index` ("row index past the stack height" when no oracle holds it).
  Result<std::span<const B128>> row(uint64_t index) const;

  // A copy of row `mask_row` plus, position by position, row `vanisher_row` times v.
  Result<std::vector<B128>> masked_row(std::span<const B128> v, uint64_t mask_row,
                                       uint64_t vanisher_row) const;

  static OracleOpening prepare(const OracleColumnOpening& opening);

 private:
  std::vector<const LigeroOracle*> oracles_;
  uint64_t height_ = 0;
  uint64_t row_len_ = 0;
};

// (start + i, start + count + i, start + 2 count + i) for i < count.
std::vector<std::array<uint64_t, 3>> stack_index_triples(uint64_t start, uint64_t count);

}  // namespace zintra
