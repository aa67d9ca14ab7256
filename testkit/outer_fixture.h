// Synthetic inputs of the zero-knowledge outer proof: a random pad committed in its rows, random
// product triples a·b = c in an auxiliary oracle with its five masking rows, and sparse affine
// rows over those wires whose constants are computed from the wire values, so the statement
// holds. Shared by the outer proof's tests and benchmark.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "field/b128.h"
#include "pcs/oracle.h"
#include "proof/table_proof.h"
#include "reduction/outer_rows.h"
#include "reduction/pad_commitment.h"
#include "testkit/outer_affine.h"
#include "testkit/outer_verifier.h"
#include "transcript/transcript.h"

namespace zintra::test {

// The affine rows as the outer proof reads them; `wires` is the product-wire count the
// statement was built with.
class SyntheticOuterRows final : public OuterStatementRows {
 public:
  SyntheticOuterRows() = default;
  SyntheticOuterRows(std::vector<OuterAffineRow> rows, uint64_t wires)
      : rows_(std::move(rows)), wires_(wires) {}

  Result<uint64_t> count_affine_rows(uint64_t aux_count) const override;
  Result<WeightedRows> build_outer_rows(const OuterMatrixShape& shape,
                                        std::span<const B128> weights) const override;

  std::vector<OuterAffineRow>& rows() { return rows_; }
  const std::vector<OuterAffineRow>& rows() const { return rows_; }

 private:
  std::vector<OuterAffineRow> rows_;
  uint64_t wires_ = 0;
};

struct OuterFixtureSpec {
  uint64_t pad_entries = 0;    // E
  uint64_t wires = 0;          // A
  uint64_t outer_queries = 0;  // q
  uint64_t affine_rows = 1;
  uint64_t terms_per_row = 3;
  uint64_t seed = 1;
};

struct OuterFixture {
  PadCommitment pad;  // shapes, code and pad; its tree is not built
  std::vector<HadamardWire> wires;
  LigeroOracle pad_oracle;
  LigeroOracle aux_oracle;
  SyntheticOuterRows statement;
  Transcript transcript;  // "pad_root" and "aux_root" absorbed, as the outer proof starts
};

// Aborts on a spec the outer code cannot shape.
OuterFixture make_outer_fixture(const OuterFixtureSpec& spec);

// The auxiliary oracle's message rows for `wires`, with random filler.
OracleRows outer_aux_rows(const PadCommitment& pad, std::span<const HadamardWire> wires,
                          uint64_t seed);

// The public side of a fixture, as its verifier reads it.
OuterPublic outer_public(const OuterFixture& f);

// The value of a wire in the fixture.
B128 outer_wire_value(const OuterFixture& f, const OuterWire& w);

}  // namespace zintra::test
