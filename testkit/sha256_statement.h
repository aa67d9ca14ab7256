// A statement proving SHA-256 compressions through the chiplet: a main table that requests
// every compression's input state, message and output state on "sha256_rounds", and the
// SHA-256 chiplet table that answers them, with their witnesses.
#pragma once

#include <cstdint>
#include <span>

#include "multilinear/column_trace.h"
#include "statement/program.h"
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

}  // namespace zintra::test
