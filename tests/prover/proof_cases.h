// Statements with their witnesses for the whole-proof verifier tests, the prove call they share
// (the driver's transcript start, a fixed working seed) and the single-byte change sweep.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "driver/proof_writer.h"
#include "field/basis.h"
#include "field/subfield.h"
#include "prover/prove_instance.h"
#include "prover/statements.h"
#include "support/ast_builder.h"
#include "support/field_reference.h"
#include "support/random.h"
#include "testkit/verifier.h"

namespace zintra::proof_cases {

using prover_test::endpoint;
using test::AstBuilder;
using test::verify_proof;
using test_support::Rng;

inline const std::array<uint8_t, 32> SEED{3};
inline const std::string LABEL = "verify";

// Stored cells of one column: Bit and B8 one byte, B16 .. B64 their width, B128 the element.
template <class T>
ColumnData column(ColumnType type, const std::vector<T>& cells) {
  std::vector<uint8_t> bytes(cells.size() * sizeof(T));
  if (!bytes.empty()) std::memcpy(bytes.data(), cells.data(), bytes.size());
  return ColumnData::copy_of(type, bytes);
}

B128 canonical_b32(uint32_t v) { return to_canonical(lift_b32(v)); }

// A statement with its witness, built table by table; chiplet tables are appended in order.
struct Case {
  Program program;
  Instance instance;
  WitnessSet witness;
  Config config{6, 16, 0, 0, false};

  explicit Case(uint64_t num_vars) : witness{ColumnTrace::create(num_vars).value(), {}} {
    instance.num_rows = uint64_t{1} << num_vars;
  }

  // Appends a main-table column of `type`.
  template <class T>
  void main_column(ColumnType type, const std::vector<T>& cells) {
    ASSERT_TRUE(witness.main.push_column(column(type, cells)).ok());
    program.column_layout.push_back(type);
    program.virtual_column_layout.push_back(type);
    program.num_columns = program.column_layout.size();
  }

  ChipletDef& chiplet(uint64_t num_vars) {
    ChipletDef def;
    def.name = "chiplet" + std::to_string(program.chiplet_defs.size());
    program.chiplet_defs.push_back(std::move(def));
    witness.chiplets.push_back(ColumnTrace::create(num_vars).value());
    return program.chiplet_defs.back();
  }
  // Appends a column of `type` to chiplet table i.
  template <class T>
  void chiplet_column(size_t i, ColumnType type, const std::vector<T>& cells) {
    ASSERT_TRUE(witness.chiplets[i].push_column(column(type, cells)).ok());
    ChipletDef& def = program.chiplet_defs[i];
    def.column_layout.push_back(type);
    def.virtual_column_layout.push_back(type);
    def.num_columns = def.column_layout.size();
  }
};

inline ProofBytes prove(const Case& c, std::string_view label = LABEL) {
  Transcript t;
  t.absorb_raw("zintra-transcript-v1");
  t.absorb_raw(label);
  const Result<Proof> r =
      prove_instance(c.program, c.instance, c.witness, std::move(t), c.config, SEED, {});
  if (!r.ok()) ADD_FAILURE() << r.error().message();
  return r.ok() ? write_proof(r.value()) : ProofBytes();
}

inline std::string verify(const Case& c, const ProofBytes& proof, std::string_view label = LABEL) {
  return verify_proof(c.program, c.instance, c.config, label, proof.bytes());
}

inline std::vector<uint32_t> random_b32s(Rng& rng, uint64_t rows) {
  std::vector<uint32_t> v(rows);
  for (uint32_t& x : v) x = static_cast<uint32_t>(rng.next());
  return v;
}

// B32 columns u and v = u · u, root u·u + v.
inline void square_table(Case& c, std::optional<size_t> chiplet, uint64_t rows, Rng& rng) {
  const std::vector<uint32_t> u = random_b32s(rng, rows);
  std::vector<uint32_t> v(rows);
  for (uint64_t i = 0; i < rows; ++i) v[i] = ref::mul_b32_ref(u[i], u[i]);
  AstBuilder b;  // one node per statement: the same AST on every platform
  const uint32_t square = b.mul(b.col(0), b.col(0));
  b.root(b.add(square, b.col(1)));
  if (chiplet) {
    c.chiplet_column(*chiplet, ColumnType::B32, u);
    c.chiplet_column(*chiplet, ColumnType::B32, v);
    c.program.chiplet_defs[*chiplet].constraint_ast = std::move(b.ast);
  } else {
    c.main_column(ColumnType::B32, u);
    c.main_column(ColumnType::B32, v);
    c.program.constraint_ast = std::move(b.ast);
  }
}

// B32 columns x, y, w over 2^n rows: y(i) = x(i + 1), w = x y; roots x y + w and x_next + y;
// x at row min(1, N - 1) pinned to a constant, w at the last row to public input 0.
// `break_row` spoils w on that row.
inline Case b32_case(uint64_t n, std::optional<uint64_t> break_row = {}) {
  Case c(n);
  const uint64_t rows = uint64_t{1} << n;
  Rng rng(n + 5);
  const std::vector<uint32_t> x = random_b32s(rng, rows);
  std::vector<uint32_t> y(rows), w(rows);
  for (uint64_t i = 0; i < rows; ++i) y[i] = x[(i + 1) % rows];
  for (uint64_t i = 0; i < rows; ++i) w[i] = ref::mul_b32_ref(x[i], y[i]);
  if (break_row) w[*break_row] ^= 1;
  c.main_column(ColumnType::B32, x);
  c.main_column(ColumnType::B32, y);
  c.main_column(ColumnType::B32, w);
  AstBuilder b;
  const uint32_t x_col = b.col(0), y_col = b.col(1);
  const uint32_t xy = b.mul(x_col, y_col);
  b.root(b.add(xy, b.col(2)));
  const uint32_t x_next = b.col(0, true);
  b.root(b.add(x_next, b.col(1)));
  c.program.constraint_ast = std::move(b.ast);
  c.program.num_public_inputs = 1;
  const uint64_t pinned = rows > 1 ? 1 : 0;
  c.program.boundary_constraints.push_back(
      {0, pinned, {BoundaryTarget::Constant{canonical_b32(x[pinned])}}});
  c.program.boundary_constraints.push_back({2, rows - 1, {BoundaryTarget::PublicInput{0}}});
  c.instance.public_inputs.push_back(canonical_b32(w[rows - 1]));
  return c;
}

template <class T>
std::vector<T> random_cells(Rng& rng, uint64_t rows, uint64_t mask = ~uint64_t{0}) {
  std::vector<T> v(rows);
  for (T& x : v) x = static_cast<T>(rng.next() & mask);
  return v;
}

// A few-KB proof: a main table of 4 rows (b32_case) and a chiplet of 4 rows holding x
// reversed, on the permutation bus "perm" with the main table's x. `break_row` spoils w on that
// row, `break_bus` one value of the chiplet's copy.
inline Case small_case(std::optional<uint64_t> break_row = {}, bool break_bus = false) {
  Case c = b32_case(2, break_row);
  c.config.num_queries = 2;
  c.program.permutation_checks.push_back(endpoint("perm", {{SourceKind::Column{0}}}));
  std::vector<uint32_t> reversed;
  const ColumnData& x = c.witness.main.column(0);
  for (uint64_t i = 4; i > 0; --i) {
    uint32_t v;
    std::memcpy(&v, x.data() + 4 * (i - 1), 4);
    reversed.push_back(v);
  }
  if (break_bus) reversed[3] ^= 1;
  c.chiplet(2).permutation_checks = {endpoint("perm", {{SourceKind::Column{0}}})};
  c.chiplet_column(0, ColumnType::B32, reversed);
  return c;
}

// Every byte position in `positions` XOR 0x01 and XOR 0x80 is rejected.
inline void expect_flips_rejected(const Case& c, const std::vector<size_t>& positions) {
  const ProofBytes proof = prove(c);
  ASSERT_EQ(verify(c, proof), "ok");
  std::vector<uint8_t> bytes(proof.bytes().begin(), proof.bytes().end());
  for (const size_t i : positions)
    for (const uint8_t mask : {uint8_t{0x01}, uint8_t{0x80}}) {
      bytes[i] ^= mask;
      EXPECT_NE(verify_proof(c.program, c.instance, c.config, LABEL, bytes), "ok")
          << "byte " << i << " ^ " << int{mask};
      bytes[i] ^= mask;
    }
}

}  // namespace zintra::proof_cases
