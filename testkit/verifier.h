// The test-side verifier of a whole proof. It reads the proof bytes, replays the transcript
// from what a verifier knows (the decoded statement, the caller's label, the proof) and checks
// every record: the table zerochecks with their final values, the bus balance, the batched
// evaluation, the query indices, both openings against their roots and the tensor row at every
// opened position. With zero knowledge the published scalars are masked: the rounds are
// chained on the masked values, and the relations among the true values (the constraints at
// the evaluation points, the bus balance, the batched evaluation) are the outer statement's,
// whose affine rows the verifier forms itself and checks through the outer proof (zk_verifier).
// It shares no code with the prover: it calls the field, the transcript's hash, planning,
// binding and the proof writer, and the test kit's replays, written apart from the prover.
//
// What binds every value read from a proof (T: absorbed before the challenges that follow it;
// a value no check binds would let a prover choose it after its challenges):
//  - the whole buffer: the writing of the record it holds, byte for byte (no other bytes);
//  - chiplet heights: powers of two, T in the statement records (they fix the tables' sizes);
//  - trace root, h root, pad root: Merkle roots, T; the openings walk to them;
//  - per table, LogUp claims: bus ids those of the endpoints; values T, then the zerocheck's
//    claimed sum, whose claim terms end at the committed h columns at r, and per bus the sum
//    zero (with zero knowledge: the balance rows and the zerocheck row of the outer
//    statement);
//  - zerocheck rounds: counts from the statement, T with the value at 0 derived from the
//    running claim; the final value equals the chain (both modes) and, without zero
//    knowledge, the relation of the constraints at r on the claimed values (with it, the
//    zerocheck row);
//  - h evaluations: bus ids; without zero knowledge each equals the claim of its endpoint's h
//    unit (the last current-row claimed values) and enters the final-value relation; with it,
//    bus rows A and C and the zerocheck row;
//  - claimed values: count 2W, T; all of them start the batched evaluation, which ends at the
//    committed columns (masters, tensor row, openings); pinned columns equal their shapes at r
//    (with zero knowledge the fixed rows) and the constraints read them as above;
//  - the evaluation point: the table's round challenges;
//  - batched-evaluation rounds: counts from the pool, T with the value at 0 derived; the final
//    value equals the chain and the masters' value at the pooled point (with zero knowledge,
//    the evaluation-claim row);
//  - masters: count one per ring column, T before "eval_lambda"; the final-value relation
//    above and the tensor row's message part;
//  - tensor row: length n + s, T before "idx_query"; message part against the masters, its
//    codeword at every opened position against the opened columns;
//  - opened rows and siblings: one row per index of exactly the pool's record lengths, every
//    sibling used once, the walk to the trace or h root;
//  - with zero knowledge, aux root: a Merkle root, T; the responses outer_w, outer_q and
//    outer_p0: lengths k, 2k, 2k (their degree bounds), T, checked at every opened position
//    against the stacked opened columns, outer_q summing to the weighted constants of the
//    rows formed here and outer_p0 zero on the wire columns; the two openings: the drawn
//    positions, their cell counts, the walks to the pad and aux roots.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "proof/proof.h"
#include "statement/bundle_decode.h"
#include "statement/config.h"
#include "statement/program.h"
#include "testkit/zk_verifier.h"

namespace zintra::test {

// The proof record read from its bytes, or the first reason the bytes are not a proof of
// `program` ("parse: ..."): the buffer must verify as the proof schema, carry format version 7,
// a pad root and an outer section exactly with zero knowledge, an h root and an h opening
// exactly when some table has a bus endpoint, one height and one record of each kind per
// chiplet definition, and equal byte for byte the writing of the record it holds (padding
// included).
struct ParsedProof {
  std::string error;  // empty when `proof` holds the record
  Proof proof;
};
ParsedProof parse_proof(const Program& program, std::span<const uint8_t> bytes,
                        bool zero_knowledge = false);

// "ok", or the name of the first check the proof fails, in transcript order.
std::string verify_proof(const Program& program, const Instance& instance, const Config& config,
                         std::string_view label, std::span<const uint8_t> proof);
// The same for a decoded bundle's statement (its traces are not read).
std::string verify_proof(const DecodedBundle& statement, std::string_view label,
                         std::span<const uint8_t> proof);

// The affine rows of a zero-knowledge proof's outer statement as the verifier forms them, once
// every check before them passed; else the first failed check as the error.
FormedRows outer_rows_of_proof(const Program& program, const Instance& instance,
                               const Config& config, std::string_view label,
                               std::span<const uint8_t> proof);

}  // namespace zintra::test
