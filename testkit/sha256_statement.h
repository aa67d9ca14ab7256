// A statement proving SHA-256 compressions through the chiplet: a main table that requests
// every compression's input state, message and output state on "sha256_rounds", and the
// SHA-256 chiplet table that answers them, with their witnesses.
#pragma once

#include <cstdint>
#include <span>

#include "multilinear/column_trace.h"
#include "statement/program.h"
#include "testkit/keccak_reference.h"
#include "testkit/sha256_witness.h"

namespace zintra::test {

struct Sha256Statement {
  Program program;
  Instance instance;
  WitnessSet witness;
};

// B = blocks.size() compressions in a chiplet table of `chiplet_rows` rows at R rounds per
// row (the canonical definition, its fixed columns active on B blocks). The main table has the
// smallest power of two of at least max(B, 8) rows and 33 columns: the 8 input, 16 message and
// 8 output words as B32 values, then a Bit selector pinned to its first B rows; row b requests
// compression b, in rank order, and the rows after them hold words no one requests.
Sha256Statement sha256_statement(std::span<const Sha256Compression> blocks, uint64_t r,
                                 uint64_t chiplet_rows);

// Both hashes in one statement: a main table of the smallest power of two of at least
// max(2K, B, 8) rows whose columns are the Keccak statement's main columns (25 lanes and their
// selector) followed by the SHA-256 statement's (32 words and their selector), requesting the
// K permutations on "keccak_link" and the B compressions on "sha256_rounds"; the Keccak table
// (`keccak_rows` rows) is chiplet 0, the SHA-256 table (R rounds per row, `sha_rows` rows)
// chiplet 1.
Sha256Statement keccak_and_sha256_statement(std::span<const KeccakState> permutations,
                                            uint64_t keccak_rows,
                                            std::span<const Sha256Compression> blocks, uint64_t r,
                                            uint64_t sha_rows);

}  // namespace zintra::test
