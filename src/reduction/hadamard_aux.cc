#include "reduction/hadamard_aux.h"

#include "core/error.h"

namespace zintra {
namespace {

ProverError rows_refused() {
  return ProverError::protocol("outer", "aux rows do not hold the wires and their filler");
}

// Filler values the rows take: (k - c) per row, then row 3d + 1's k - 1, then three rows of c.
uint64_t filler_count(uint64_t c, uint64_t k, uint64_t d) {
  return (k - c) * (3 * d + 5) + 3 * c + k - 1;
}

}  // namespace

Result<OracleRows> build_aux_rows(const OuterCodeShape& code, const OuterMatrixShape& matrix,
                                  std::span<const HadamardWire> wires,
                                  std::span<const B128> filler) {
  const uint64_t c = matrix.row_capacity;
  const uint64_t k = code.message_len;
  const uint64_t n = matrix.domain_len;
  const uint64_t d = matrix.aux_rows;
  // Shapes that do not describe rows of the outer code cannot hold anything.
  if (c == 0 || c >= k || k > n || d == 0 || c != code.row_capacity || n != code.domain_len)
    return rows_refused();
  if (d * c < wires.size() || filler.size() != filler_count(c, k, d)) return rows_refused();
  OracleRows rows(3 * d + 5, WipedVector<B128>(n, B128::zero()));
  for (uint64_t i = 0; i < wires.size(); ++i) {
    const uint64_t r = i / c, j = i % c;
    rows[r][j] = wires[i].a;
    rows[d + r][j] = wires[i].b;
    rows[2 * d + r][j] = wires[i].c;
  }
  size_t next = 0;
  for (WipedVector<B128>& row : rows)
    for (uint64_t j = c; j < k; ++j) row[j] = filler[next++];
  WipedVector<B128>& zero_sum = rows[3 * d + 1];
  B128 sum = B128::zero();
  for (uint64_t j = 0; j + 1 < k; ++j) {
    zero_sum[j] = filler[next++];
    sum += zero_sum[j];
  }
  zero_sum[k - 1] = sum;
  for (const uint64_t r : {3 * d, 3 * d + 2, 3 * d + 4})
    for (uint64_t j = 0; j < c; ++j) rows[r][j] = filler[next++];
  return rows;
}

Result<LigeroOracle> commit_hadamard_aux(const PadCommitment& pad, Transcript& transcript,
                                         const PadSeed& seed,
                                         std::span<const HadamardWire> wires, CancelFlag cancel) {
  if (cancel_requested(cancel)) return ProverError::cancelled();
  if (wires.size() != pad.aux_count)
    return ProverError::protocol("outer", "Hadamard wire count does not match the statement");
  const OuterMatrixShape& m = pad.matrix_shape;
  const uint64_t k = pad.code_shape.message_len;
  if (m.row_capacity == 0 || m.row_capacity >= k) return rows_refused();
  OneTimePad filler;
  {
    const Wiped<PadSeed> aux_seed(derive_pad_seed(seed, transcript, "otp_aux_filler"));
    filler = expand_pad(*aux_seed, filler_count(m.row_capacity, k, m.aux_rows));
  }
  ZINTRA_TRY_ASSIGN(OracleRows rows, build_aux_rows(pad.code_shape, m, wires, filler.entries));
  ZINTRA_TRY_ASSIGN(LigeroOracle oracle, LigeroOracle::commit(pad.code, std::move(rows)));
  if (cancel_requested(cancel)) return ProverError::cancelled();
  transcript.absorb_bytes("aux_root", oracle.root());
  return oracle;
}

}  // namespace zintra
