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

struct BenchStatement {
  Program program;
  Instance instance;
  Config config;
};

// The table's statement; `columns` B32 columns (0 for a column-free table).
BenchStatement bench_statement(uint64_t num_vars, uint64_t columns = BENCH_TABLE_COLUMNS);

// Owned B32 columns of pseudo-random cells, the same for the same seed on every platform.
WitnessSet bench_witness(uint64_t num_vars, uint64_t seed, uint64_t columns = BENCH_TABLE_COLUMNS);

}  // namespace zintra::test
