// The pool benchmark's statement: one main table of 2^num_vars rows and 32 B32 columns, without
// constraints, buses or chiplets, under the benchmark configuration (256 queries, support 300,
// 100 bits of security, zero knowledge off); and its witness of pseudo-random cells.
#pragma once

#include <cstdint>

#include "multilinear/column_trace.h"
#include "statement/config.h"
#include "statement/program.h"

namespace zintra::test {

inline constexpr uint64_t BENCH_TABLE_COLUMNS = 32;

Config bench_config();

// Roots a * b + c + d over columns 4g .. 4g + 3 for g < groups, one root per group.
ConstraintAst group_product_constraints(uint64_t groups);

struct BenchStatement {
  Program program;
  Instance instance;
  Config config;
};

// The table's statement; `columns` B32 columns (0 for a column-free table).
BenchStatement bench_statement(uint64_t num_vars, uint64_t columns = BENCH_TABLE_COLUMNS);

// The zero-knowledge benchmark's bundle, with its witness, under the benchmark configuration
// (outer_queries 128, zero knowledge as asked). The main table of 2^num_vars rows stores 32 B32
// columns, 4 B128 columns, one B32 column expanded to 32 bit columns and a Bit selector pinned
// to its first quarter of rows; its constraints are a * b + c + d over each group of four B32
// columns and over the four B128 columns (d = a * b + c on every row) and b0 * b0 + b0 on the
// first expanded bit. Two permutation buses carry B32 columns 0..3 and 4..7 with the row index
// from the selected rows to a chiplet table 4 times shorter with 8 B32 columns, whose rows are
// those rows' copies. num_vars is at least 2.
struct ZkBenchStatement {
  Program program;
  Instance instance;
  WitnessSet witness;
  Config config;
};
ZkBenchStatement zk_bench_statement(uint64_t num_vars, bool zero_knowledge);

// Owned B32 columns of pseudo-random cells, the same for the same seed on every platform.
WitnessSet bench_witness(uint64_t num_vars, uint64_t seed, uint64_t columns = BENCH_TABLE_COLUMNS);

}  // namespace zintra::test
