// Zero-knowledge statements with true witnesses, shared by the prover's and the verifier's
// tests: every constraint vanishes, every boundary and fixed column holds and every bus
// balances. Between them they cover tables at the pool height, shorter and stacked, packed
// units, permutation and lookup buses with column, constant and row-index sources and both
// selectors, boundaries, fixed columns, nested, shared and unreachable Mul nodes and a one-row
// table. AST nodes are built one per statement: nested builder calls leave the node order
// to the compiler's argument order, and the proof bytes must not depend on the platform.
#pragma once

#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "field/basis.h"
#include "field/subfield.h"
#include "prover/statements.h"
#include "support/ast_builder.h"

namespace zintra::zk_cases {

using prover_test::endpoint;
using prover_test::row_index;
using prover_test::Statement;

// c0 c1 + c1 c0: zero on every row, with two product nodes.
inline ConstraintAst vanishing_products() {
  test::AstBuilder b;
  const uint32_t c0 = b.col(0), c1 = b.col(1);
  const uint32_t left = b.mul(c0, c1), right = b.mul(c1, c0);
  b.root(b.add(left, right));
  return std::move(b.ast);
}

inline ConstraintAst linear_vanishing() {
  test::AstBuilder b;
  const uint32_t c0 = b.col(0, true);
  b.root(b.add(c0, c0));
  return std::move(b.ast);
}

inline Statement zk_statement(uint64_t columns, uint64_t num_vars) {
  Statement s(columns, num_vars);
  s.config = {2, 16, 0, 4, true};
  return s;
}

// The canonical value of a B32 cell.
inline B128 b32_canonical(uint32_t cell) { return to_canonical(lift_b32(cell)); }

// Cell i of a B32 column.
inline uint32_t b32_cell(const ColumnData& column, uint64_t i) {
  const uint8_t* p = column.data() + 4 * i;
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

constexpr size_t MAIN_TABLE = std::numeric_limits<size_t>::max();

// Appends a B32 column holding `cells` to the main table or to chiplet `table`.
inline void push_b32(Statement& s, size_t table, const std::vector<uint32_t>& cells) {
  std::vector<uint8_t> bytes;
  for (const uint32_t c : cells)
    for (int k = 0; k < 4; ++k) bytes.push_back(uint8_t(c >> (8 * k)));
  ColumnData column = ColumnData::copy_of(ColumnType::B32, bytes);
  if (table == MAIN_TABLE) {
    s.program.num_columns += 1;
    s.program.column_layout.push_back(ColumnType::B32);
    s.program.virtual_column_layout.push_back(ColumnType::B32);
    Statement::check_ok(s.witness.main.push_column(std::move(column)));
  } else {
    ChipletDef& def = s.program.chiplet_defs.at(table);
    def.num_columns += 1;
    def.column_layout.push_back(ColumnType::B32);
    def.virtual_column_layout.push_back(ColumnType::B32);
    Statement::check_ok(s.witness.chiplets.at(table).push_column(std::move(column)));
  }
}

// A column pinned to `cells` (0 or 1 each): pushed as a B32 column and listed as a Dense
// fixed column of its table.
inline uint64_t push_fixed_bits(Statement& s, size_t table, const std::vector<uint32_t>& cells) {
  push_b32(s, table, cells);
  FixedShape::Dense dense;
  for (const uint32_t c : cells) dense.values.push_back(B128(c, 0));
  const bool main = table == MAIN_TABLE;
  const uint64_t col =
      (main ? s.program.num_columns : s.program.chiplet_defs[table].num_columns) - 1;
  (main ? s.program.fixed_columns : s.program.chiplet_defs[table].fixed_columns)
      .push_back({col, {dense}});
  return col;
}

inline std::vector<uint32_t> ones_then_zeros(uint64_t ones, uint64_t rows) {
  std::vector<uint32_t> v(rows, 0);
  for (uint64_t i = 0; i < ones; ++i) v[i] = 1;
  return v;
}

inline Statement one_table() {
  Statement s = zk_statement(3, 3);
  s.program.constraint_ast = vanishing_products();
  return s;
}

// Chiplets at the pool height and four times shorter, on two buses with the main table.
// The short chiplet sends its column on "perm"; the tall one sends the same four cells from
// its column 1 on rows 0 and 1 (selector) and rows 2 and 3 (recv selector), both pinned.
inline Statement chiplets_on_buses() {
  Statement s = zk_statement(2, 4);
  s.program.constraint_ast = vanishing_products();
  s.program.permutation_checks.push_back(endpoint("lk", {row_index()}, BusKind::Lookup));
  const std::vector<uint32_t> sent = s.rng.words<uint32_t>(4);

  ChipletDef& tall = s.add_chiplet(1, 4);
  tall.constraint_ast = vanishing_products();
  tall.permutation_checks.push_back(endpoint("lk", {row_index()}, BusKind::Lookup));
  std::vector<uint32_t> tall_col = s.rng.words<uint32_t>(16);
  for (size_t i = 0; i < 4; ++i) tall_col[i] = sent[3 - i];
  push_b32(s, 0, tall_col);
  const uint64_t sel = push_fixed_bits(s, 0, {1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  const uint64_t recv = push_fixed_bits(s, 0, {0, 0, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  PermutationCheck paired = endpoint("perm", {{SourceKind::Column{1}}});
  paired.spec.selector = sel;
  paired.spec.recv_selector = recv;
  s.program.chiplet_defs[0].permutation_checks.push_back(std::move(paired));

  s.add_chiplet(0, 2).permutation_checks.push_back(endpoint("perm", {{SourceKind::Column{0}}}));
  push_b32(s, 1, sent);
  return s;
}

// A main table whose first column expands to eight bit columns.
inline Statement packed_units() {
  Statement s = zk_statement(0, 3);
  s.program.num_columns = 9;  // the virtual width
  s.program.column_layout = {ColumnType::B8, ColumnType::B32};
  s.program.virtual_expander = VirtualExpanderBuilder()
                                   .expand_bits(1, ColumnType::B8)
                                   .pass_through(1, ColumnType::B32)
                                   .build()
                                   .value();
  s.program.virtual_column_layout.assign(8, ColumnType::Bit);
  s.program.virtual_column_layout.push_back(ColumnType::B32);
  Statement::check_ok(s.witness.main.push_column(
      ColumnData::copy_of(ColumnType::B8, s.rng.words<uint8_t>(s.instance.num_rows))));
  Statement::check_ok(s.witness.main.push_column(s.random_column(s.instance.num_rows)));
  s.program.constraint_ast = vanishing_products();
  return s;
}

// Bus endpoints of constants only under a root of degree 1: rounds still send the bus's
// degree bound of values.
inline Statement constant_bus() {
  Statement s = zk_statement(2, 3);
  s.program.constraint_ast = linear_vanishing();
  const SourceKind constant{SourceKind::Constant{B128(3, 1)}};
  s.program.permutation_checks.push_back(endpoint("consts", {constant, constant}));
  return s;
}

// A main table of eight rows under a chiplet of sixteen, so that the pool is taller than the
// main table and stacks its columns, and a chiplet of four rows (four blind units), on a
// lookup bus whose point is longer than both: the main table looks up its rows 0 to 3 (a
// pinned selector) by row index, row-index byte, a constant and a column, and the short
// chiplet holds the same four rows.
inline Statement stacked_tables() {
  Statement s = zk_statement(3, 3);
  s.config.num_queries = 8;  // opened rows cost enough that the pool takes sixteen rows
  s.program.constraint_ast = vanishing_products();
  const uint64_t sel = push_fixed_bits(s, MAIN_TABLE, ones_then_zeros(4, 8));
  const SourceKind constant{SourceKind::Constant{B128(0x5a, 7)}};
  const SourceKind byte0{SourceKind::RowIndexByte{0}};
  PermutationCheck lookup =
      endpoint("lk", {row_index(), constant, {SourceKind::Column{2}}, byte0}, BusKind::Lookup);
  lookup.spec.selector = sel;
  s.program.permutation_checks.push_back(lookup);

  s.add_chiplet(4, 4).constraint_ast = vanishing_products();

  ChipletDef& chip = s.add_chiplet(0, 2);
  chip.constraint_ast = linear_vanishing();
  chip.permutation_checks.push_back(
      endpoint("lk", {row_index(), constant, {SourceKind::Column{0}}, byte0}, BusKind::Lookup));
  std::vector<uint32_t> held;
  for (uint64_t i = 0; i < 4; ++i) held.push_back(b32_cell(s.witness.main.column(2), i));
  push_b32(s, 1, held);
  return s;
}

// Columns c0 (bits), c1 (random), c2 = c0 c1, c3 = c1 on the next row, c4 pinned. Roots:
// c0 c1 + c2; k (c0 c1 c0 + c2), the product c0 c1 shared and nested; c0' (c0' + 1) on the next
// row, with a constant; c3 + c1'; and a product no root reaches. Boundaries pin c1 at row 5 to
// a public input and c2 at row 0 to a constant.
inline Statement constraint_shapes() {
  Statement s = zk_statement(0, 3);
  const uint64_t rows = s.instance.num_rows;
  std::vector<uint32_t> c0(rows), c2(rows), c3(rows);
  for (uint32_t& b : c0) b = uint32_t(s.rng.next() & 1);
  const std::vector<uint32_t> c1 = s.rng.words<uint32_t>(rows);
  for (uint64_t i = 0; i < rows; ++i) {
    c2[i] = c0[i] ? c1[i] : 0;
    c3[i] = c1[(i + 1) % rows];
  }
  push_b32(s, MAIN_TABLE, c0);
  push_b32(s, MAIN_TABLE, c1);
  push_b32(s, MAIN_TABLE, c2);
  push_b32(s, MAIN_TABLE, c3);
  push_fixed_bits(s, MAIN_TABLE, {0, 1, 1, 0, 1, 0, 0, 1});

  test::AstBuilder b;
  const uint32_t n0 = b.col(0), n1 = b.col(1), n2 = b.col(2);
  const uint32_t shared = b.mul(n0, n1);
  b.root(b.add(shared, n2));
  const uint32_t nested = b.mul(shared, n0);
  const uint32_t inner = b.add(nested, n2);
  b.root(b.scale(B128(0x1234567, 0x89abcdef), inner));
  const uint32_t next0 = b.col(0, true), one = b.cnst(B128::one());
  const uint32_t plus_one = b.add(next0, one);
  b.root(b.mul(next0, plus_one));
  const uint32_t n3 = b.col(3), next1 = b.col(1, true);
  b.mul(n1, n2);  // reached by no root
  b.root(b.sum({n3, next1}));
  s.program.constraint_ast = std::move(b.ast);

  s.instance.public_inputs = {B128(0xfeed, 0), b32_canonical(c1[5])};
  s.program.num_public_inputs = 2;
  s.program.boundary_constraints.push_back({1, 5, {BoundaryTarget::PublicInput{1}}});
  s.program.boundary_constraints.push_back(
      {2, 0, {BoundaryTarget::Constant{b32_canonical(c2[0])}}});
  return s;
}

// A main table and a chiplet of one row each (no zerocheck rounds), with a boundary each and
// a bus between them. One query: a one-row pool has two message rows of support.
inline Statement one_row() {
  Statement s = zk_statement(2, 0);
  s.config.num_queries = 1;
  s.program.constraint_ast = vanishing_products();
  const uint32_t first = b32_cell(s.witness.main.column(0), 0);
  const uint32_t sent = b32_cell(s.witness.main.column(1), 0);
  s.instance.public_inputs = {b32_canonical(first)};
  s.program.num_public_inputs = 1;
  s.program.boundary_constraints.push_back({0, 0, {BoundaryTarget::PublicInput{0}}});
  s.program.permutation_checks.push_back(endpoint("one", {{SourceKind::Column{1}}}));

  ChipletDef& chip = s.add_chiplet(0, 0);
  chip.constraint_ast = linear_vanishing();
  chip.boundary_constraints.push_back({0, 0, {BoundaryTarget::Constant{b32_canonical(sent)}}});
  chip.permutation_checks.push_back(endpoint("one", {{SourceKind::Column{0}}}));
  push_b32(s, 0, {sent});
  return s;
}

struct Fixture {
  const char* name;
  Statement (*make)();
};
inline const Fixture FIXTURES[] = {{"one table", one_table},
                                   {"chiplets on buses", chiplets_on_buses},
                                   {"packed units", packed_units},
                                   {"constant bus", constant_bus},
                                   {"stacked tables", stacked_tables},
                                   {"constraint shapes", constraint_shapes},
                                   {"one row", one_row}};

}  // namespace zintra::zk_cases
