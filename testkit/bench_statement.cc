/*
 * Builds deterministic inputs for benchmarks: a plain table of 32-bit cells, and a bundle with
 * constraints, permutation buses and a chiplet. bench_statement and bench_witness take their sizes
 * separately, so a caller must give both the same num_vars and columns. zk_bench_statement makes
 * program and witness together: it fills a main table that satisfies the constraints, copies the
 * start of its first columns for the chiplet, then moves the columns into traces. Cells come from
 * a seeded generator whose state advances through the fill, so the order of the draws fixes the
 * data.
 */
#include "testkit/bench_statement.h"

#include "core/abort.h"
#include "core/little_endian.h"
#include "field/subfield.h"
#include "statement/virtual_expander.h"

#include <string>
#include <utility>
#include <vector>

namespace zintra::test {
namespace {

// splitmix64
struct Cells {
  uint64_t state;
  // Steps the state by a fixed odd constant and mixes a copy of it, so a result depends only on
  // the starting state and the number of calls so far.
  uint64_t next() {
    uint64_t z = (state += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
  }
};

constexpr uint64_t ZK_B32 = 32, ZK_B128 = 4, ZK_BITS = 32, ZK_CHIPLET_COLUMNS = 8;
// Constraints and the selector use virtual indices, where the packed B32 column counts as 32: the
// bits sit at 36..67 and the selector at 68, though the table stores just 38 columns.
constexpr uint64_t ZK_BIT0 = ZK_B32 + ZK_B128;  // virtual index of the first expanded bit
constexpr uint64_t ZK_SELECTOR = ZK_BIT0 + ZK_BITS;

// The groups of four B32 columns and the B128 group; b0 * b0 + b0.
ConstraintAst zk_bench_constraints() {
  // (32 + 4) / 4 = 9 groups; the last, g = 8, covers virtual columns 32..35, which are the B128
  // columns.
  ConstraintAst ast = group_product_constraints((ZK_B32 + ZK_B128) / 4);
  auto push = [&](auto node) {
    ast.nodes.push_back(AstNode{node});
    return static_cast<uint32_t>(ast.nodes.size() - 1);
  };
  // push numbers nodes from the current arena size, so these follow the group nodes and the new
  // root can join the existing ones.
  const uint32_t bit = push(AstNode::Column{ZK_BIT0});
  // A bit equals its own square and addition has characteristic 2, so the root is zero for both 0
  // and 1.
  const uint32_t square = push(AstNode::Mul{bit, bit});
  ast.roots.push_back(push(AstNode::Add{square, bit}));
  return ast;
}

// Columns `first` .. first + 3 and the row index, from the selected rows when `selected`.
PermutationCheck zk_bench_endpoint(uint64_t bus, uint64_t first, bool selected) {
  // Both ends of a bus are built here from the same bus number and first column, so their bus_id
  // and source order agree. The row index comes last and ties a tuple to its position.
  PermutationCheck pc;
  pc.bus_id = "zkbench" + std::to_string(bus);
  for (uint64_t c = first; c < first + 4; ++c)
    pc.spec.sources.push_back({SourceKind{SourceKind::Column{c}}, ""});
  pc.spec.sources.push_back({SourceKind{SourceKind::RowIndexLeBytes{4}}, ""});
  if (selected) pc.spec.selector = ZK_SELECTOR;
  return pc;
}

}  // namespace

// Appends children before the Mul and Sum that name them, six nodes per group: group g owns node
// indices 6g to 6g + 5, and 6g + 5 is its root.
ConstraintAst group_product_constraints(uint64_t groups) {
  ConstraintAst ast;
  auto push = [&](auto node) {
    ast.nodes.push_back(AstNode{node});
    return static_cast<uint32_t>(ast.nodes.size() - 1);
  };
  for (uint64_t g = 0; g < groups; ++g) {
    const uint32_t a = push(AstNode::Column{4 * g});
    const uint32_t b = push(AstNode::Column{4 * g + 1});
    const uint32_t c = push(AstNode::Column{4 * g + 2});
    const uint32_t d = push(AstNode::Column{4 * g + 3});
    const uint32_t ab = push(AstNode::Mul{a, b});
    ast.roots.push_back(push(AstNode::Sum{{ab, c, d}}));
  }
  return ast;
}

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
  // num_vars must be below 64 for this shift to be defined.
  s.instance.num_rows = uint64_t{1} << num_vars;
  s.config = bench_config();
  return s;
}

ZkBenchStatement zk_bench_statement(uint64_t num_vars, bool zero_knowledge) {
  // The lower bound gives rows / 4 at least one row and keeps num_vars - 2, the chiplet's size,
  // from wrapping.
  check(num_vars >= 2 && num_vars < 40, "zk_bench_statement: num_vars out of range");
  const uint64_t rows = uint64_t{1} << num_vars, short_rows = rows / 4;
  Config config = bench_config();
  config.outer_queries = 128;
  config.zero_knowledge = zero_knowledge;
  Instance instance;
  instance.num_rows = rows;

  Program p;
  p.name = "zk-bench";
  p.column_layout.assign(ZK_B32, ColumnType::B32);
  p.column_layout.insert(p.column_layout.end(), ZK_B128, ColumnType::B128);
  p.column_layout.push_back(ColumnType::B32);
  p.column_layout.push_back(ColumnType::Bit);
  p.virtual_expander = VirtualExpanderBuilder()
                           .pass_through(ZK_B32, ColumnType::B32)
                           .pass_through(ZK_B128, ColumnType::B128)
                           .expand_bits(1, ColumnType::B32)
                           .pass_through(1, ColumnType::Bit)
                           .build()
                           .value();
  // Taken from the expander rather than restated, so num_columns counts virtual columns: 32 + 4 +
  // 32 + 1 = 69.
  p.virtual_column_layout = p.virtual_expander->virtual_layout;
  p.num_columns = p.virtual_column_layout.size();
  p.constraint_ast = zk_bench_constraints();
  FixedShape::Cadence selected;
  selected.stride = 1;
  selected.count = short_rows;
  // One on rows 0 to short_rows - 1; the selector cells written into the witness further down must
  // describe the same rows.
  selected.values = {B128::one()};
  p.fixed_columns.push_back({ZK_SELECTOR, FixedShape{std::move(selected)}});
  ChipletDef chiplet;
  chiplet.name = "zk-bench-chiplet";
  chiplet.num_columns = ZK_CHIPLET_COLUMNS;
  chiplet.column_layout.assign(ZK_CHIPLET_COLUMNS, ColumnType::B32);
  chiplet.virtual_column_layout = chiplet.column_layout;
  // The main side is filtered by the selector. The chiplet side needs none, because its full
  // length is the copied rows.
  for (uint64_t bus = 0; bus < 2; ++bus) {
    p.permutation_checks.push_back(zk_bench_endpoint(bus, 4 * bus, true));
    chiplet.permutation_checks.push_back(zk_bench_endpoint(bus, 4 * bus, false));
  }
  p.chiplet_defs.push_back(std::move(chiplet));

  Cells cells{num_vars};
  std::vector<ColumnData> main;
  for (uint64_t g = 0; g < ZK_B32 / 4; ++g) {
    std::vector<uint32_t> v(4 * rows);
    for (uint64_t r = 0; r < rows; ++r) {
      uint32_t* q = &v[4 * r];
      for (int i = 0; i < 3; ++i) q[i] = static_cast<uint32_t>(cells.next());
      // Field addition is XOR, so setting the fourth cell to q[0] * q[1] + q[2] makes a * b + c +
      // d cancel to zero.
      q[3] = mul_b32(q[0], q[1]) ^ q[2];
    }
    // Cells are drawn row by row because the fourth depends on the other three; here they are
    // regrouped by column.
    for (uint64_t i = 0; i < 4; ++i) {
      ColumnData column = ColumnData::zeros(ColumnType::B32, rows);
      for (uint64_t r = 0; r < rows; ++r)
        store_le(column.mutable_bytes().data() + 4 * r, v[4 * r + i]);
      main.push_back(std::move(column));
    }
  }
  {
    std::vector<WipedVector<B128>> wide(ZK_B128, WipedVector<B128>(rows));
    for (uint64_t r = 0; r < rows; ++r) {
      for (uint64_t i = 0; i < 3; ++i) wide[i][r] = B128(cells.next(), cells.next());
      wide[3][r] = wide[0][r] * wide[1][r] + wide[2][r];
    }
    for (WipedVector<B128>& column : wide) main.push_back(ColumnData::from_b128(std::move(column)));
  }
  ColumnData packed = ColumnData::zeros(ColumnType::B32, rows);
  for (uint64_t r = 0; r < rows; ++r)
    store_le(packed.mutable_bytes().data() + 4 * r, static_cast<uint32_t>(cells.next()));
  main.push_back(std::move(packed));
  ColumnData selector = ColumnData::zeros(ColumnType::Bit, rows);
  // A Bit column takes one byte per row here, unlike the 4-byte cells above.
  for (uint64_t r = 0; r < short_rows; ++r) selector.mutable_bytes()[r] = 1;
  main.push_back(std::move(selector));

  std::vector<ColumnData> copies;
  // Has to run before trace_of moves the columns out of main. With num_vars = 4 there are 16 rows
  // and 4 short rows, so the first 16 bytes, four B32 cells, are taken from a column.
  for (uint64_t c = 0; c < ZK_CHIPLET_COLUMNS; ++c)
    copies.push_back(ColumnData::copy_of(ColumnType::B32, main[c].bytes().first(4 * short_rows)));
  auto trace_of = [](uint64_t vars, std::vector<ColumnData>& columns) {
    ColumnTrace trace = ColumnTrace::create(vars).value();
    for (ColumnData& column : columns)
      check(trace.push_column(std::move(column)).ok(), "zk_bench_statement: column length");
    return trace;
  };
  ZkBenchStatement s{std::move(p), std::move(instance), WitnessSet{trace_of(num_vars, main), {}},
                     config};
  // Two variables fewer means a quarter of the rows, matching the length of the copies.
  s.witness.chiplets.push_back(trace_of(num_vars - 2, copies));
  return s;
}

WitnessSet bench_witness(uint64_t num_vars, uint64_t seed, uint64_t columns) {
  Result<ColumnTrace> trace = ColumnTrace::create(num_vars);
  check(trace.ok(), "bench_witness: num_vars must be below 64");
  // The check above has to come first, since a shift by 64 or more is undefined.
  const uint64_t rows = uint64_t{1} << num_vars;
  // One state runs across all columns, so with 4 rows column 1 starts at the fifth draw. Asking
  // for more columns therefore leaves the earlier ones unchanged.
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
