#include "testkit/bench_statement.h"

#include "core/abort.h"
#include "core/little_endian.h"

namespace zintra::test {

Config bench_config() {
  Config c;
  c.num_queries = 256;
  c.ldt_support_size = 300;
  c.min_security_bits = 100;
  return c;
}

BenchStatement bench_statement(uint64_t num_vars, uint64_t columns) {
  BenchStatement s;
  s.program.name = "pool-bench";
  s.program.num_columns = columns;
  s.program.column_layout.assign(columns, ColumnType::B32);
  s.program.virtual_column_layout = s.program.column_layout;
  s.instance.num_rows = uint64_t{1} << num_vars;
  s.config = bench_config();
  return s;
}

WitnessSet bench_witness(uint64_t num_vars, uint64_t seed, uint64_t columns) {
  Result<ColumnTrace> trace = ColumnTrace::create(num_vars);
  check(trace.ok(), "bench_witness: num_vars must be below 64");
  const uint64_t rows = uint64_t{1} << num_vars;
  uint64_t state = seed;
  for (uint64_t c = 0; c < columns; ++c) {
    ColumnData column = ColumnData::zeros(ColumnType::B32, rows);
    uint8_t* cells = column.mutable_bytes().data();
    for (uint64_t r = 0; r < rows; ++r) {
      // splitmix64, low 32 bits per cell
      uint64_t z = (state += 0x9e3779b97f4a7c15ull);
      z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
      z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
      const uint32_t cell = static_cast<uint32_t>(z ^ (z >> 31));
      store_le(cells + 4 * r, cell);
    }
    check(trace.value().push_column(std::move(column)).ok(), "bench_witness: column length");
  }
  return WitnessSet{std::move(trace).value(), {}};
}

}  // namespace zintra::test
