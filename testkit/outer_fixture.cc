/*
 * Builds a random instance of the outer proof that holds by construction. One seeded generator
 * supplies the pad, then the product wires, then affine rows whose constants are summed from those
 * same wires; the pad and the wires are committed in two oracles. The rows object folds its affine
 * rows into weighted matrix rows for the proof, and the public view hands the same rows to the
 * verifier. Reordering the draws changes the instance a given seed yields.
 */
#include "testkit/outer_fixture.h"

#include <random>

#include "core/abort.h"
#include "pcs/code_params.h"
#include "reduction/hadamard_aux.h"

namespace zintra::test {
namespace {

// The low word is drawn in its own statement because C++ leaves the evaluation order of function
// arguments open; two draws inside one call could swap the halves between compilers.
B128 random_b128(std::mt19937_64& rng) {
  const uint64_t lo = rng();
  return B128(lo, rng());
}

PadSeed random_seed(std::mt19937_64& rng) {
  PadSeed s;
  for (auto& b : s) b = static_cast<uint8_t>(rng());
  return s;
}

}  // namespace

Result<uint64_t> SyntheticOuterRows::count_affine_rows(uint64_t aux_count) const {
  if (aux_count != wires_)
    return ProverError::protocol("outer", "table wire counts do not sum to the statement");
  return static_cast<uint64_t>(rows_.size());
}

Result<WeightedRows> SyntheticOuterRows::build_outer_rows(const OuterMatrixShape& shape,
                                                          std::span<const B128> weights) const {
  if (weights.size() != rows_.size())
    return ProverError::protocol("outer", "scale count does not match the statement rows");
  const uint64_t cap = shape.row_capacity, e = shape.entry_rows, d = shape.aux_rows;
  // Layout: e rows of pad entries, d rows each for a, b and c, then five rows that wires do not
  // use. With cap = 4, e = 2, d = 1, component 2 of wire 3 lands in row 2 + 1 * 2 + 0 = 4, column
  // 3.
  std::vector<std::vector<B128>> matrix(e + 3 * d + 5, std::vector<B128>(cap));
  for (size_t i = 0; i < rows_.size(); ++i) {
    for (const OuterAffineTerm& t : rows_[i].terms) {
      const uint64_t row = (t.wire.aux ? e + d * t.wire.component : 0) + t.wire.index / cap;
      // Cells accumulate because one wire may occur in several terms or several affine rows.
      matrix.at(row).at(t.wire.index % cap) += weights[i] * t.coeff;
    }
  }
  WeightedRows out;
  for (uint64_t r = 0; r < matrix.size(); ++r) {
    bool nonzero = false;
    for (B128 x : matrix[r]) nonzero = nonzero || !x.is_zero();
    // Zero rows are dropped, so row_ids must carry the matrix index of each row kept; the ids come
    // out in rising order.
    if (!nonzero) continue;
    out.rows.push_back(std::move(matrix[r]));
    out.row_ids.push_back(r);
  }
  return out;
}

OracleRows outer_aux_rows(const PadCommitment& pad, std::span<const HadamardWire> wires,
                          uint64_t seed) {
  std::mt19937_64 rng(seed);
  const uint64_t c = pad.matrix_shape.row_capacity, d = pad.matrix_shape.aux_rows;
  const uint64_t k = pad.code.message_len;
  std::vector<B128> filler((k - c) * (3 * d + 5) + 3 * c + k - 1);
  for (B128& x : filler) x = random_b128(rng);
  return build_aux_rows(pad.code_shape, pad.matrix_shape, wires, filler).value();
}

B128 outer_wire_value(const OuterFixture& f, const OuterWire& w) {
  if (!w.aux) return f.pad.pads.entries.at(w.index);
  const HadamardWire& h = f.wires.at(w.index);
  return w.component == 0 ? h.a : w.component == 1 ? h.b : h.c;
}

OuterFixture make_outer_fixture(const OuterFixtureSpec& spec) {
  std::mt19937_64 rng(spec.seed);
  OuterFixture f;
  PadCommitment& pad = f.pad;
  CodeParams params;
  params.outer_queries = spec.outer_queries;
  pad.code_shape = outer_code_shape(params, spec.pad_entries, spec.wires, 128).value();
  pad.matrix_shape = outer_matrix_shape(pad.code_shape, spec.pad_entries, spec.wires).value();
  pad.entry_count = spec.pad_entries;
  pad.aux_count = spec.wires;
  pad.code = LigeroCode::create(pad.code_shape.message_len, pad.code_shape.domain_len).value();
  pad.pads = expand_pad(random_seed(rng), spec.pad_entries);
  pad.filler_seed = random_seed(rng);
  f.pad_oracle = LigeroOracle::commit(pad.code, build_pad_rows(pad.code_shape, pad.matrix_shape,
                                                               pad.pads.entries, *pad.filler_seed)
                                                    .value())
                     .value();
  for (uint64_t i = 0; i < spec.wires; ++i) {
    HadamardWire w{random_b128(rng), random_b128(rng), {}};
    w.c = w.a * w.b;
    f.wires.push_back(w);
  }
  f.aux_oracle = LigeroOracle::commit(pad.code, outer_aux_rows(pad, f.wires, rng())).value();

  std::vector<OuterAffineRow> rows(spec.affine_rows);
  for (OuterAffineRow& row : rows) {
    for (uint64_t t = 0; t < spec.terms_per_row; ++t) {
      OuterWire w;
      // Without product wires each term falls on a pad entry, which keeps the modulo below away
      // from a zero wire count.
      w.aux = spec.wires > 0 && rng() % 2 == 1;
      w.component = static_cast<uint8_t>(rng() % 3);
      w.index = rng() % (w.aux ? spec.wires : spec.pad_entries);
      row.terms.push_back({w, random_b128(rng)});
      row.constant += row.terms.back().coeff * outer_wire_value(f, w);
    }
  }
  f.statement = SyntheticOuterRows(std::move(rows), spec.wires);
  f.transcript.absorb_bytes("pad_root", f.pad_oracle.root());
  f.transcript.absorb_bytes("aux_root", f.aux_oracle.root());
  return f;
}

OuterPublic outer_public(const OuterFixture& f) {
  OuterPublic p;
  p.message_len = f.pad.code.message_len;
  p.domain_len = f.pad.code.domain_len;
  p.outer_queries = f.pad.code_shape.outer_queries;
  p.row_capacity = f.pad.matrix_shape.row_capacity;
  p.entry_rows = f.pad.matrix_shape.entry_rows;
  p.aux_rows = f.pad.matrix_shape.aux_rows;
  p.pad_root = f.pad_oracle.root();
  // A view into the fixture's own rows: the fixture must outlive it, and an edit made there
  // through rows() shows here.
  p.rows = f.statement.rows();
  return p;
}

}  // namespace zintra::test
