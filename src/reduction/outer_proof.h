// The zero-knowledge outer proof: the pad oracle and the auxiliary oracle are read as one stack
// of rows (pad rows, the a, b and c rows of the product wires, then five masking rows M .. M + 4)
// and three combined rows are answered, each decoded to its coefficients and absorbed:
// "outer_w", a random combination of every row (degree below k); "outer_q", the encoded
// weighted affine rows times the rows they weight (below 2k); "outer_p0", a random combination
// of a·b + c over the product wires (below 2k). Both oracles are then opened at the "outer_idx"
// positions. The vanisher X_k, zero on the message positions, hides the masking rows M + 2 and
// M + 4 from the message domain.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "core/cancel.h"
#include "core/result.h"
#include "field/b128.h"
#include "pcs/ligero_code.h"
#include "pcs/oracle.h"
#include "proof/proof.h"
#include "reduction/outer_rows.h"
#include "reduction/pad_commitment.h"
#include "transcript/transcript.h"

namespace zintra {

// Runs once per zero-knowledge proof, after the pad oracle was rebuilt and the auxiliary
// oracle committed. Records absorbed before a failure stay absorbed. The weight rows are
// encoded and the response sums formed over positions on the worker pool; the record does not
// depend on the thread count.
Result<OuterRecord> prove_outer(const PadCommitment& pad, Transcript& transcript,
                                const OuterStatementRows& statement, const LigeroOracle& pad_oracle,
                                const LigeroOracle& aux_oracle, CancelFlag cancel);
// The same with the vanisher's codeword (outer_vanisher of the pad's code) formed beforehand.
Result<OuterRecord> prove_outer(const PadCommitment& pad, Transcript& transcript,
                                const OuterStatementRows& statement, const LigeroOracle& pad_oracle,
                                const LigeroOracle& aux_oracle, std::span<const B128> vanisher,
                                CancelFlag cancel);

// The codeword of the novel basis polynomial X_k (internal basis), checked to vanish on V_k.
Result<std::vector<B128>> outer_vanisher(const LigeroCode& code);

// Row `mask_row` plus challenge i times the i-th other stack row (challenges canonical), decoded
// below k. With `points`, cancellation is polled before each job of positions; once set, the
// rest is skipped and the cancellation error returned.
Result<std::vector<B128>> interleaved_response(const OracleStack& stack,
                                               std::span<const B128> challenges, uint64_t mask_row,
                                               const LigeroCode& code,
                                               CancelPoints* points = nullptr);

// Weights 1, r0, r1, r0·r1, r2, ... (w[x] is the product of r_j over the set bits j of x) from
// ceil(log2(rows)) canonical challenges, and the statement's weighted rows for them.
Result<WeightedRows> build_linear_batch(const OuterMatrixShape& shape,
                                        const OuterStatementRows& statement, uint64_t aux_count,
                                        std::span<const B128> challenges);

// The codeword of every weight row, in row order; rows run in parallel and the first failing
// row's error is returned.
Result<std::vector<std::vector<B128>>> encode_weight_rows(const LigeroCode& code,
                                                          std::span<const std::vector<B128>> rows);

// Row mask_row + 1, plus v times row mask_row + 2, plus the codeword of weight row t times
// stack row row_ids[t], position by position, decoded below 2k. The sum has degree below 2k
// when the stack's rows are codewords, so only the first 2k positions are formed and
// interpolated (the interleaved response checks the rows); each worker evaluates a few
// weight rows at a time there and multiplies them in. With `points`, cancellation is polled
// before each group of weight rows, as in the interleaved response.
Result<std::vector<B128>> linear_response(const OracleStack& stack, const WeightedRows& weights,
                                          std::span<const B128> v, uint64_t mask_row,
                                          const LigeroCode& code, CancelPoints* points = nullptr);

// Row mask_row + 3, plus v times row mask_row + 4, plus challenge i (canonical) times
// a·b + c over the rows of triple i, position by position, decoded below 2k; formed on the
// first 2k positions only, as the linear response.
Result<std::vector<B128>> quadratic_response(const OracleStack& stack,
                                             std::span<const std::array<uint64_t, 3>> triples,
                                             std::span<const B128> challenges,
                                             std::span<const B128> v, uint64_t mask_row,
                                             const LigeroCode& code);

// Each oracle opened at the same positions, in order; the first error is returned.
Result<std::vector<OracleColumnOpening>> open_oracle_stack(
    std::span<const LigeroOracle* const> oracles, std::span<const uint64_t> positions);

}  // namespace zintra
