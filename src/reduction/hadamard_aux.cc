/*
 * Lays out the Hadamard wires and their random filler as message rows, then commits them and
 * absorbs the root. The commit step derives a filler seed, expands it to exactly the number of
 * values the layout consumes, and passes both to the row builder. Each row finds its filler by
 * offset alone, so filler_count and the offsets in build_aux_rows must change together.
 */
#include "reduction/hadamard_aux.h"

#include <algorithm>

#include "core/error.h"
#include "core/parallel.h"

namespace zintra {
namespace {

ProverError rows_refused() {
  return ProverError::protocol("outer", "aux rows do not hold the wires and their filler");
}

// Filler values the rows take: (k - c) per row, then row 3d + 1's k - 1, then three rows of c.
uint64_t filler_count(uint64_t c, uint64_t k, uint64_t d) {
  // For c = 2, k = 5, d = 1 this is 3 * 8 + 6 + 4 = 34.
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
  // Rows are laid out independently on the pool, each allocated by its job: the filler's
  // order fixes where every row's values start.
  const uint64_t height = 3 * d + 5;
  const uint64_t tail = height * (k - c);  // the zero-sum row's values, then the masks'
  OracleRows rows(height);
  parallel_for(0, height, 1, [&](size_t lo, size_t hi) {
    for (uint64_t r = lo; r < hi; ++r) {
      WipedVector<B128>& row = rows[r];
      row.assign(n, B128::zero());
      if (r < 3 * d) {
        // With d = 2 and c = 4, row 3 has part 1 and first 4: the b values of wires 4 to 7. Past
        // the last wire the loop does not run and the columns stay zero.
        const uint64_t part = r / d, first = (r % d) * c;
        const uint64_t last = std::min<uint64_t>(wires.size(), first + c);
        for (uint64_t i = first; i < last; ++i)
          row[i - first] = part == 0 ? wires[i].a : part == 1 ? wires[i].b : wires[i].c;
      }
      const std::span<const B128> fill = filler.subspan(r * (k - c), k - c);
      std::copy(fill.begin(), fill.end(), row.begin() + static_cast<ptrdiff_t>(c));
      if (r == 3 * d + 1) {
        B128 sum = B128::zero();
        // Replaces the whole message part, including the filler just copied. Addition is XOR, so
        // putting the sum in column k - 1 makes the k columns add up to zero.
        for (uint64_t j = 0; j + 1 < k; ++j) {
          row[j] = filler[tail + j];
          sum += row[j];
        }
        row[k - 1] = sum;
      } else if (r == 3 * d || r == 3 * d + 2 || r == 3 * d + 4) {
        // Rows 3d, 3d + 2 and 3d + 4 give multiples 0, 1 and 2 of c. For c = 2, k = 5, d = 1 the
        // masks start at 28, 30 and 32, ending at the filler's size, 34.
        const std::span<const B128> mask = filler.subspan(tail + k - 1 + (r - 3 * d) / 2 * c, c);
        std::copy(mask.begin(), mask.end(), row.begin());
      }
    }
  });
  return rows;
}

Result<LigeroOracle> commit_hadamard_aux(const PadCommitment& pad, Transcript& transcript,
                                         const PadSeed& seed, std::span<const HadamardWire> wires,
                                         CancelFlag cancel) {
  if (cancel_requested(cancel)) return ProverError::cancelled();
  if (wires.size() != pad.aux_count)
    return ProverError::protocol("outer", "Hadamard wire count does not match the statement");
  const OuterMatrixShape& m = pad.matrix_shape;
  const uint64_t k = pad.code_shape.message_len;
  // Checked before filler_count, where k - c would otherwise wrap.
  if (m.row_capacity == 0 || m.row_capacity >= k) return rows_refused();
  OneTimePad filler;
  {
    // The block ends the derived seed's life, and so wipes it, as soon as the filler is expanded.
    const Wiped<PadSeed> aux_seed = derive_pad_seed(seed, transcript, "otp_aux_filler");
    filler = expand_pad(*aux_seed, filler_count(m.row_capacity, k, m.aux_rows));
  }
  ZINTRA_TRY_ASSIGN(OracleRows rows, build_aux_rows(pad.code_shape, m, wires, filler.entries));
  CancelPoints points(cancel);
  ZINTRA_TRY_ASSIGN(LigeroOracle oracle, LigeroOracle::commit(pad.code, std::move(rows), &points));
  // Last exit before the transcript changes; after the absorb the call can only succeed.
  if (cancel_requested(cancel)) return ProverError::cancelled();
  transcript.absorb_bytes("aux_root", oracle.root());
  return oracle;
}

}  // namespace zintra
