// Zero-knowledge statements with their witnesses, shared by the pipeline's zero-knowledge tests
// and the test-side verifier's: one table, chiplets on buses at and below the pool height,
// packed units, a bus of constants only. Each AST node is built in its own statement so the
// proofs are the same on every platform.
#pragma once

#include <utility>

#include "prover/statements.h"
#include "support/ast_builder.h"

namespace zintra::zk_cases {

using prover_test::endpoint;
using prover_test::row_index;
using prover_test::Statement;

// c0 c1 + c1 c0: zero on every row, with two product nodes. Each node is built in its own
// statement: nested builder calls leave the node order to the compiler's argument order.
inline ConstraintAst vanishing_products() {
  test::AstBuilder b;
  const uint32_t c0 = b.col(0), c1 = b.col(1);
  const uint32_t left = b.mul(c0, c1), right = b.mul(c1, c0);
  b.root(b.add(left, right));
  return std::move(b.ast);
}

inline ConstraintAst linear_vanishing() {
  test::AstBuilder b;
  b.root(b.add(b.col(0, true), b.col(0, true)));
  return std::move(b.ast);
}

inline Statement zk_statement(uint64_t columns, uint64_t num_vars) {
  Statement s(columns, num_vars);
  s.config = {2, 16, 0, 4, true};
  return s;
}

inline Statement one_table() {
  Statement s = zk_statement(3, 3);
  s.program.constraint_ast = vanishing_products();
  return s;
}

// Chiplets at the pool height and four times shorter, on two buses with the main table.
inline Statement chiplets_on_buses() {
  Statement s = zk_statement(2, 4);
  s.program.constraint_ast = vanishing_products();
  s.program.permutation_checks.push_back(endpoint("lk", {row_index()}, BusKind::Lookup));
  ChipletDef& tall = s.add_chiplet(2, 4);
  tall.constraint_ast = vanishing_products();
  tall.permutation_checks.push_back(endpoint("lk", {row_index()}, BusKind::Lookup));
  s.add_chiplet(1, 2).permutation_checks.push_back(endpoint("perm", {{SourceKind::Column{0}}}));
  return s;
}

// A main table whose first column expands to eight bit columns.
inline Statement packed_units() {
  Statement s = zk_statement(0, 3);
  s.program.num_columns = 9;  // the virtual width
  s.program.column_layout = {ColumnType::B8, ColumnType::B32};
  s.program.virtual_expander =
      VirtualExpanderBuilder().expand_bits(1, ColumnType::B8).pass_through(1, ColumnType::B32)
          .build().value();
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

struct Fixture {
  const char* name;
  Statement (*make)();
};
inline const Fixture FIXTURES[] = {{"one table", one_table},
                            {"chiplets on buses", chiplets_on_buses},
                            {"packed units", packed_units},
                            {"constant bus", constant_bus}};

}  // namespace zintra::zk_cases
