// The auxiliary oracle of a zero-knowledge proof: the outer statement's product triples
// a * b = c in rows over the pad oracle's code, with five masking rows, committed under
// "aux_root".
#pragma once

#include <span>

#include "core/cancel.h"
#include "core/result.h"
#include "pcs/oracle.h"
#include "proof/table_proof.h"
#include "reduction/pad_commitment.h"
#include "transcript/transcript.h"

namespace zintra {

// The 3d + 5 message rows (d the matrix's aux rows, c its row capacity, k the message length):
// rows r, d + r, 2d + r hold the a, b and c of wires r*c .. r*c + c - 1 in their first c
// columns; rows 3d, 3d + 2 and 3d + 4 random there, 3d + 3 zero; row 3d + 1 random in its
// first k - 1 columns with column k - 1 their XOR. Columns c .. k - 1 of the other rows hold
// filler. `filler` holds the (k - c)(3d + 5) + 3c + k - 1 values in the order they are placed.
// Shapes that cannot hold the wires: ("outer", "aux rows do not hold the wires and their
// filler").
Result<OracleRows> build_aux_rows(const OuterCodeShape& code, const OuterMatrixShape& matrix,
                                  std::span<const HadamardWire> wires,
                                  std::span<const B128> filler);

// Derives the filler from the working seed ("otp_aux_filler"), lays out and commits the rows
// and absorbs "aux_root". A wire count other than the pad's is ("outer", "Hadamard wire count
// does not match the statement"). Cancellation is polled on entry and before the absorb; every
// failure leaves the transcript as it was.
Result<LigeroOracle> commit_hadamard_aux(const PadCommitment& pad, Transcript& transcript,
                                         const PadSeed& seed,
                                         std::span<const HadamardWire> wires, CancelFlag cancel);

}  // namespace zintra
