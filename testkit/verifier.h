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
