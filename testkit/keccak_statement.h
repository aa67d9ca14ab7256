// A statement proving Keccak-f[1600] permutations through the chiplet: a main table that
// requests every permutation's input and output state on "keccak_link", and the Keccak
// chiplet table that answers them, with their witnesses.
#pragma once

#include <cstdint>
#include <span>

#include "multilinear/column_trace.h"
#include "statement/program.h"
#include "statement/service.h"
#include "testkit/keccak_reference.h"

namespace zintra::test {

struct KeccakStatement {
  Program program;
  Instance instance;
  WitnessSet witness;
};

// Gives the program a main table of `words` columns of `type` and a Bit selector after them,
// pinned to the first `requests` rows, requesting each selected row's words on the service's
// bus.
void add_requesting_main_table(Program& p, ColumnType type, uint64_t words, uint64_t requests,
                               const Service& service);

// B = inputs.size() permutations in a chiplet table of `chiplet_rows` rows (the canonical
// definition, its fixed columns active on B blocks). The main table has the smallest power of
// two of at least max(2B, 8) rows and 26 columns: the 25 lanes as B64 values, then a Bit
// selector pinned to its first 2B rows, which hold input b on row 2b and output b on row
// 2b + 1, in rank order; the rows after them hold lanes no one requests.
KeccakStatement keccak_statement(std::span<const KeccakState> inputs, uint64_t chiplet_rows);

}  // namespace zintra::test
