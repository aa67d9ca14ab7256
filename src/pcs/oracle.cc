/*
 * Turns message rows into codewords, commits to them by hashing each codeword position into a
 * Merkle leaf, and later reads out whole columns with a batch proof. Both ways of committing
 * encode through the same helper, and plain rows first pass into wiped storage. Bad requests come
 * back as ligero errors, while broken internal expectations go to check. A stack only borrows its
 * oracles and numbers their rows consecutively, so the oracles must outlive it and stay unchanged.
 */
#include "pcs/oracle.h"

#include <algorithm>

#include "core/abort.h"
#include "field/basis.h"
#include "pcs/leaf_digest.h"

namespace zintra {
namespace {

ProverError ligero_error(std::string_view message) {
  return ProverError::protocol("ligero", message);
}

// Serves both row types. The rows are owned here, so when encoding fails or is cancelled they are
// dropped rather than handed back half encoded.
template <class Rows>
Result<Rows> encode_in_place(const LigeroCode& code, Rows rows, CancelPoints* points = nullptr) {
  if (rows.empty()) return ligero_error("oracle needs at least one row");
  ZINTRA_TRY(encode_rows(code, rows, points));
  return rows;
}

// Moves plain rows into wiped storage, zeroing the plain copies.
OracleRows into_wiped(std::vector<std::vector<B128>> rows) {
  OracleRows out;
  out.reserve(rows.size());
  for (std::vector<B128>& row : rows) {
    out.emplace_back(row.begin(), row.end());
    // Wipes the capacity, not just the size, so that spare elements at the end of the allocation
    // are zeroed too.
    wipe_before_release(row.data(), row.capacity() * sizeof(B128));
  }
  return out;
}

}  // namespace

Result<std::vector<std::vector<B128>>> LigeroOracle::encode(const LigeroCode& code,
                                                            std::vector<std::vector<B128>> rows) {
  return encode_in_place(code, std::move(rows));
}

Result<OracleRows> LigeroOracle::encode(const LigeroCode& code, OracleRows rows) {
  return encode_in_place(code, std::move(rows));
}

Result<LigeroOracle> LigeroOracle::commit(const LigeroCode& code, OracleRows rows,
                                          CancelPoints* points) {
  LigeroOracle oracle;
  ZINTRA_TRY_ASSIGN(oracle.rows, encode_in_place(code, std::move(rows), points));
  oracle.domain_len = code.domain_len;
  // The leaf fill below slices every row up to domain_len, so a shorter row would be read past its
  // end.
  for (const auto& row : oracle.rows)
    check(row.size() >= code.domain_len, "oracle row shorter than the leaf count");
  // The leaf count equals the filled count, so no zero padding leaves occur; domain_len must be a
  // power of two.
  oracle.tree = MerkleTree::from_leaf_fill(
      code.domain_len, code.domain_len, [&](uint64_t lo, uint64_t hi, Digest* out) {
        // Subtree jobs may run this in parallel, so each call builds its own views and writes only
        // its own output range. For lo = 256 and hi = 512 the views cover cells 256 to 511, and
        // position 256 goes to out[0].
        std::vector<std::span<const B128>> views;
        views.reserve(oracle.rows.size());
        for (const auto& row : oracle.rows)
          views.push_back(std::span<const B128>(row).subspan(lo, hi - lo));
        // A stopped fill leaves leaves unwritten: the tree is then dropped.
        oracle_leaves(views, std::span<Digest>(out, hi - lo), points);
      });
  // The fill returns nothing, so a cancellation during hashing shows up only here. This must come
  // before the return, or a root over unwritten leaves would escape.
  if (points != nullptr) ZINTRA_TRY(points->status());
  return oracle;
}

Result<LigeroOracle> LigeroOracle::commit(const LigeroCode& code,
                                          std::vector<std::vector<B128>> rows) {
  return commit(code, into_wiped(std::move(rows)));
}

Result<LigeroOracle> LigeroOracle::commit_with_tree(const LigeroCode& code, OracleRows rows,
                                                    MerkleTree tree) {
  // Only the leaf count is compared; the caller has to pass the tree that belongs to these very
  // rows.
  check(tree.num_leaves() == code.domain_len, "oracle tree was built for another domain");
  LigeroOracle oracle;
  ZINTRA_TRY_ASSIGN(oracle.rows, encode(code, std::move(rows)));
  oracle.domain_len = code.domain_len;
  oracle.tree = std::move(tree);
  return oracle;
}

Result<LigeroOracle> LigeroOracle::commit_with_tree(const LigeroCode& code,
                                                    std::vector<std::vector<B128>> rows,
                                                    MerkleTree tree) {
  return commit_with_tree(code, into_wiped(std::move(rows)), std::move(tree));
}

MerkleTree LigeroOracle::into_tree() && {
  // Destroying the rows wipes and frees the codewords. The moved-from tree is then empty, so the
  // oracle is spent, although domain_len keeps its value.
  rows = {};
  return std::move(tree);
}

Result<OracleColumnOpening> open_oracle(const LigeroOracle& oracle,
                                        std::span<const uint64_t> indices) {
  // Checked before any lookup, since row[i] below is not bounds-checked.
  for (uint64_t i : indices)
    if (i >= oracle.domain_len) return ligero_error("opened column out of range");
  auto proof = oracle.tree.prove_batch(indices);
  if (!proof.ok()) return ligero_error("merkle batch proof rejected the column set");
  OracleColumnOpening opening;
  opening.proof = std::move(proof).value();
  opening.columns.reserve(indices.size());
  for (uint64_t i : indices) {
    OpenedColumn column{i, {}};
    column.cells.reserve(oracle.rows.size());
    // Column-wise read: with 3 rows and indices {2, 5} the result is column 2, then column 5, with
    // 3 cells each.
    for (const auto& row : oracle.rows) column.cells.push_back(row[i]);
    opening.columns.push_back(std::move(column));
  }
  return opening;
}

Result<OracleStack> OracleStack::create(std::vector<const LigeroOracle*> oracles) {
  OracleStack stack;
  for (const LigeroOracle* o : oracles) {
    if (o->domain_len != oracles.front()->domain_len)
      return ligero_error("stacked oracles must share the row code");
    stack.height_ += o->rows.size();
  }
  // With no oracles the loop never reaches front(), and the stack gets height 0 and row length 0.
  stack.row_len_ = oracles.empty() ? 0 : oracles.front()->domain_len;
  stack.oracles_ = std::move(oracles);
  return stack;
}

Result<std::span<const B128>> OracleStack::row(uint64_t index) const {
  for (const LigeroOracle* o : oracles_) {
    if (index < o->rows.size()) return std::span<const B128>(o->rows[index]);
    // The index becomes relative to the next oracle: with heights 3 and 4, stack row 5 is row 2 of
    // the second one.
    index -= o->rows.size();
  }
  return ligero_error("row index past the stack height");
}

Result<std::vector<B128>> OracleStack::masked_row(std::span<const B128> v, uint64_t mask_row,
                                                  uint64_t vanisher_row) const {
  if (mask_row >= height_ || vanisher_row >= height_ || v.size() != row_len_)
    return ligero_error("product mask rows or vanisher do not fit the stack");
  ZINTRA_TRY_ASSIGN(const std::span<const B128> mask, row(mask_row));
  ZINTRA_TRY_ASSIGN(const std::span<const B128> vanisher, row(vanisher_row));
  std::vector<B128> out(mask.begin(), mask.end());
  // Rows may be longer than domain_len, and thus than v; cells past the shortest length keep the
  // mask's value.
  const size_t n = std::min({out.size(), vanisher.size(), v.size()});
  for (size_t p = 0; p < n; ++p) out[p] += vanisher[p] * v[p];
  return out;
}

OracleOpening OracleStack::prepare(const OracleColumnOpening& opening) {
  OracleOpening out;
  for (const OpenedColumn& column : opening.columns) {
    // Indices are stored in 32 bits, so positions must lie below 2^32.
    out.indices.push_back(static_cast<uint32_t>(column.index));
    // Cells are flattened column by column: with 3 rows, row 2 of the second column lands at 1 * 3
    // + 2 = 5.
    for (B128 cell : column.cells) out.cells.push_back(to_canonical(cell));
  }
  out.siblings = opening.proof.siblings;
  return out;
}

// Pairs up three consecutive blocks of count rows: start 10 and count 4 give (11, 15, 19) for i =
// 1.
std::vector<std::array<uint64_t, 3>> stack_index_triples(uint64_t start, uint64_t count) {
  std::vector<std::array<uint64_t, 3>> triples(count);
  for (uint64_t i = 0; i < count; ++i)
    triples[i] = {start + i, start + count + i, start + 2 * count + i};
  return triples;
}

}  // namespace zintra
