// Statements with their witnesses for the whole-proof verifier tests, the prove call they share
// (the driver's transcript start, a fixed working seed) and the single-byte change sweep.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "core/cancel.h"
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
inline ColumnData column(ColumnType type, const std::vector<T>& cells) {
  std::vector<uint8_t> bytes(cells.size() * sizeof(T));
  if (!bytes.empty()) std::memcpy(bytes.data(), cells.data(), bytes.size());
  return ColumnData::copy_of(type, bytes);
}

inline B128 canonical_b32(uint32_t v) { return to_canonical(lift_b32(v)); }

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

// The prove call of the driver: its transcript start, the fixed working seed. WitnessChecks::Off
// proves a false witness too, for a verifier to reject.
inline Result<Proof> prove_record(const Case& c, std::string_view label = LABEL,
                                  WitnessChecks checks = WitnessChecks::On) {
  Transcript t;
  t.absorb_raw("zintra-transcript-v1");
  t.absorb_raw(label);
  return prove_instance_with_kernels(c.program, c.instance, c.witness, std::move(t), c.config, SEED,
                                     {}, KernelRegistry::with_builtins(), checks);
}

// The prove call's outcome through prove_instance: "ok" or the error's message.
inline std::string outcome(const Case& c, CancelFlag cancel = {}) {
  Transcript t;
  t.absorb_raw("zintra-transcript-v1");
  t.absorb_raw(LABEL);
  const Result<Proof> r =
      prove_instance(c.program, c.instance, c.witness, std::move(t), c.config, SEED, cancel);
  return r.ok() ? "ok" : r.error().message();
}

inline ProofBytes prove(const Case& c, std::string_view label = LABEL,
                        WitnessChecks checks = WitnessChecks::On) {
  const Result<Proof> r = prove_record(c, label, checks);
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

// Random cells without repeats: a cell equal to an earlier one is drawn again (so without a
// repeat the cells are random_cells').
template <class T>
std::vector<T> distinct_cells(Rng& rng, uint64_t rows) {
  std::vector<T> v;
  while (v.size() < rows) {
    const T x = static_cast<T>(rng.next());
    if (std::find(v.begin(), v.end(), x) == v.end()) v.push_back(x);
  }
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

// One column of every type, the bits of the B8 column expanded, next-row reads, boundaries on a
// constant and on public inputs, and FirstRow, LastRow, Custom and Dense fixed columns, over
// 16 rows. Virtual columns: 0 s (Bit), 1 a (B8), 2 b (B16, Dense), 3 x, 4 y (B32), 5 d (B64),
// 6 e (B128), 7 f (FirstRow), 8 l (LastRow), 9 c (Custom, row 5), 10 g = b·b (B16), 11 .. 18
// the canonical bits of a. Roots: s(s + 1), l(x_next + x + y), f(d + d(0)), c(e + e(5)),
// b·b + g and a + sum_k 2^k bit_k.
inline Case every_type_case() {
  constexpr uint64_t n = 4, rows = 16;
  Case c(n);
  Rng rng(21);
  const auto s = random_cells<uint8_t>(rng, rows, 1);
  const auto a = random_cells<uint8_t>(rng, rows);
  const auto b = random_cells<uint16_t>(rng, rows);
  const auto y = random_cells<uint32_t>(rng, rows);
  std::vector<uint32_t> x(rows, static_cast<uint32_t>(rng.next()));
  for (uint64_t i = 0; i + 1 < rows; ++i) x[i + 1] = x[i] ^ y[i];
  const auto d = random_cells<uint64_t>(rng, rows);
  std::vector<B128> e(rows);
  for (B128& v : e) v = B128(rng.next(), rng.next());
  std::vector<uint8_t> f(rows, 0), l(rows, 1), custom(rows, 0);
  f[0] = 1;
  l[rows - 1] = 0;
  custom[5] = 1;
  std::vector<uint16_t> g(rows);
  for (uint64_t i = 0; i < rows; ++i) g[i] = ref::mul_b16_ref(b[i], b[i]);

  c.main_column(ColumnType::Bit, s);
  c.main_column(ColumnType::B8, a);
  c.main_column(ColumnType::B16, b);
  c.main_column(ColumnType::B32, x);
  c.main_column(ColumnType::B32, y);
  c.main_column(ColumnType::B64, d);
  c.main_column(ColumnType::B128, e);
  c.main_column(ColumnType::Bit, f);
  c.main_column(ColumnType::Bit, l);
  c.main_column(ColumnType::Bit, custom);
  c.main_column(ColumnType::B16, g);
  c.program.virtual_expander = VirtualExpanderBuilder()
                                   .pass_through(1, ColumnType::Bit)
                                   .pass_through(1, ColumnType::B8)
                                   .pass_through(1, ColumnType::B16)
                                   .pass_through(2, ColumnType::B32)
                                   .pass_through(1, ColumnType::B64)
                                   .pass_through(1, ColumnType::B128)
                                   .pass_through(3, ColumnType::Bit)
                                   .pass_through(1, ColumnType::B16)
                                   .reuse_expand_bits(1, 1)
                                   .build()
                                   .value();
  c.program.virtual_column_layout = c.program.virtual_expander->virtual_layout;
  c.program.num_columns = c.program.virtual_column_layout.size();

  AstBuilder t;
  const B128 one = B128::one();
  t.root(t.mul(t.col(0), t.add(t.col(0), t.cnst(one))));
  t.root(t.mul(t.col(8), t.add(t.add(t.col(3, true), t.col(3)), t.col(4))));
  t.root(t.mul(t.col(7), t.add(t.col(5), t.cnst(to_canonical(lift_b64(d[0]))))));
  t.root(t.mul(t.col(9), t.add(t.col(6), t.cnst(to_canonical(e[5])))));
  t.root(t.add(t.mul(t.col(2), t.col(2)), t.col(10)));
  std::vector<uint32_t> bits{t.col(1)};
  for (uint64_t k = 0; k < 8; ++k)
    bits.push_back(t.scale(B128(uint64_t{1} << k, 0), t.col(11 + k)));
  t.root(t.sum(bits));
  c.program.constraint_ast = std::move(t.ast);

  c.program.num_public_inputs = 2;
  c.instance.public_inputs = {to_canonical(e[3]), canonical_b32(y[rows - 1])};
  c.program.boundary_constraints = {{3, 0, {BoundaryTarget::Constant{canonical_b32(x[0])}}},
                                    {6, 3, {BoundaryTarget::PublicInput{0}}},
                                    {4, rows - 1, {BoundaryTarget::PublicInput{1}}}};
  FixedShape::Dense dense;
  for (const uint16_t v : b) dense.values.push_back(to_canonical(lift_b16(v)));
  c.program.fixed_columns = {{7, {FixedShape::FirstRow{}}},
                             {8, {FixedShape::LastRow{}}},
                             {9, {FixedShape::Custom{{true, false, true, false}}}},
                             {2, {std::move(dense)}}};
  return c;
}

// Main table of 8 rows: v, p, q (B32) and sel (Bit, Cadence: 1 on rows 0 .. 3). Chiplet 0 (4
// rows): q' = q on its rows, the lookup bus "lk" of (row index, q) with the main table's rows
// selected by sel. Chiplet 1 (8 rows): v' = v and p' = p reversed, the ordered bus "o" of
// (v, rank) between the main table (requester) and v' (responder), the permutation bus "perm"
// of p and p' (p's cells distinct, so a clock waiver can stand for its clock). Chiplet 2 (2
// rows): no bus, u·u + w.
inline Case bus_case() {
  Case c(3);
  Rng rng(31);
  const auto v = random_cells<uint32_t>(rng, 8);
  const auto p = distinct_cells<uint32_t>(rng, 8);
  const auto q = random_cells<uint32_t>(rng, 8);
  const std::vector<uint8_t> sel{1, 1, 1, 1, 0, 0, 0, 0};
  c.main_column(ColumnType::B32, v);
  c.main_column(ColumnType::B32, p);
  c.main_column(ColumnType::B32, q);
  c.main_column(ColumnType::Bit, sel);
  c.program.fixed_columns.push_back({3, {FixedShape::Cadence{1, 4, 0, {B128::one()}}}});
  const SourceKind row{SourceKind::RowIndexLeBytes{1}};
  PermutationCheck lk = endpoint("lk", {row, {SourceKind::Column{2}}}, BusKind::Lookup);
  lk.spec.selector = 3;
  c.program.permutation_checks = {lk, prover_test::ranked("o", EmitSide::Requester),
                                  endpoint("perm", {{SourceKind::Column{1}}})};

  c.chiplet(2).permutation_checks = {
      endpoint("lk", {row, {SourceKind::Column{0}}}, BusKind::Lookup)};
  c.chiplet_column(0, ColumnType::B32, std::vector<uint32_t>(q.begin(), q.begin() + 4));

  c.chiplet(3).permutation_checks = {prover_test::ranked("o", EmitSide::Responder),
                                     endpoint("perm", {{SourceKind::Column{1}}})};
  c.chiplet_column(1, ColumnType::B32, v);
  c.chiplet_column(1, ColumnType::B32, std::vector<uint32_t>(p.rbegin(), p.rend()));

  c.chiplet(1);
  square_table(c, 2, 2, rng);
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
