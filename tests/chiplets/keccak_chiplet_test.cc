/*
 * Checks the Keccak chiplet's definition piece by piece and then against real permutation rows.
 * The structural tests walk the constraint AST from its roots, confirming the column layout, the
 * fixed row patterns, the bus and the order of the 25 lane-packing roots and 1600 round roots. The
 * witness test evaluates all roots on the rows of three permutations, expects them to vanish, and
 * then corrupts one bit at a time to see which row and root notice. All tests share one
 * definition, which is built on first use.
 */
#include "chiplets/keccak/keccak_chiplet.h"

#include <gtest/gtest.h>

#include <set>
#include <utility>

#include "chiplets/circuit.h"
#include "chiplets/keccak/constants.h"
#include "field/basis.h"
#include "support/ast_eval.h"
#include "support/expect_abort.h"
#include "support/random.h"
#include "testkit/keccak_witness.h"

namespace zintra {
namespace {

// Built once and kept for the whole run, so references to its nodes stay valid across helpers and
// tests.
const ChipletDef& def() {
  static const ChipletDef d = *keccak_chiplet_factory();
  return d;
}

const AstNode& node(uint32_t i) { return def().constraint_ast.nodes.at(i); }

// The root's gated expression: roots are Mul(gate, e).
const AstNode& gated(uint64_t root, uint64_t gate_col) {
  const AstNode& r = node(def().constraint_ast.roots.at(root));
  const auto* m = r.as<AstNode::Mul>();
  EXPECT_NE(m, nullptr);
  const auto* g = node(m->left).as<AstNode::Column>();
  EXPECT_TRUE(g && g->col_index == gate_col && !g->next_row);
  return node(m->right);
}

bool is_column(uint32_t i, uint64_t col, bool next) {
  const auto* c = node(i).as<AstNode::Column>();
  return c && c->col_index == col && c->next_row == next;
}

TEST(KeccakChipletTest, ShapeOfTheDefinition) {
  const ChipletDef& d = def();
  EXPECT_EQ(d.name, "KeccakChiplet");
  // 25 lane-packing roots followed by 1600 round roots, one per state bit.
  EXPECT_EQ(d.constraint_ast.roots.size(), 1625u);
  for (const auto& l : d.constraint_ast.labels) EXPECT_EQ(l, "zero_when");
  EXPECT_EQ(d.constraint_ast.labels.size(), 1625u);
  // 1600 state bits, 32 round selectors, 25 whole lanes and 2 flags.
  EXPECT_EQ(d.num_columns, 1659u);
  EXPECT_EQ(d.column_layout, keccak_column_types());
  ASSERT_EQ(d.column_layout.size(), 28u);
  EXPECT_EQ(d.column_layout[24], ColumnType::B64);
  EXPECT_EQ(d.column_layout[25], ColumnType::B32);
  EXPECT_EQ(d.column_layout[27], ColumnType::Bit);
  ASSERT_EQ(d.virtual_column_layout.size(), 1659u);
  for (uint64_t c = 0; c < 1659; ++c) {
    const ColumnType want = c >= 1632 && c < 1657 ? ColumnType::B64 : ColumnType::Bit;
    EXPECT_EQ(d.virtual_column_layout[c], want) << c;
  }
  ASSERT_TRUE(d.virtual_expander);
  const VirtualExpander& e = *d.virtual_expander;
  // 25 eight-byte lanes, one four-byte selector word and two one-byte flags: 200 + 4 + 2.
  EXPECT_EQ(e.row_bytes, 206u);
  EXPECT_EQ(e.physical_count, 28u);
  ASSERT_EQ(e.entries.size(), 4u);
  struct Want {
    ExpansionKind kind;
    ColumnType storage;
    uint64_t count, phy, offset;
    bool reused;
  };
  // The third entry reads the same 25 physical lanes as the first, which is why it starts at
  // column 0 and offset 0 again and adds nothing to the row size. The lanes thus appear both as
  // bits and as whole values.
  const Want want[] = {{ExpansionKind::ExpandBits, ColumnType::B64, 25, 0, 0, false},
                       {ExpansionKind::ExpandBits, ColumnType::B32, 1, 25, 200, false},
                       {ExpansionKind::PassThrough, ColumnType::B64, 25, 0, 0, true},
                       {ExpansionKind::ControlBits, ColumnType::Bit, 2, 26, 204, false}};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(e.entries[i].kind, want[i].kind) << i;
    EXPECT_EQ(e.entries[i].storage, want[i].storage) << i;
    EXPECT_EQ(e.entries[i].count, want[i].count) << i;
    EXPECT_EQ(e.entries[i].phy_col_start, want[i].phy) << i;
    EXPECT_EQ(e.entries[i].row_offset, want[i].offset) << i;
    EXPECT_EQ(e.entries[i].reused, want[i].reused) << i;
  }
  // Two calls must return the same object, not equal copies.
  EXPECT_EQ(&keccak_expander(), &keccak_expander());
  EXPECT_EQ(d.boundary_constraints.size(), 0u);
  EXPECT_TRUE(d.inline_chiplets.empty());

  ASSERT_EQ(d.fixed_columns.size(), 34u);
  // Turns a 25-row cadence into a mask whose bit r is set when row r holds one, so a whole pattern
  // can be compared as one number.
  auto pattern = [&](size_t i) {
    const auto* c = d.fixed_columns[i].shape.as<FixedShape::Cadence>();
    EXPECT_TRUE(c && c->stride == 25 && c->count == 1 && c->origin == 0 && c->values.size() == 25);
    uint64_t ones = 0;
    for (size_t r = 0; c && r < c->values.size(); ++r)
      if (c->values[r] == B128::one()) ones |= uint64_t{1} << r;
    return std::pair(d.fixed_columns[i].col_idx, ones);
  };
  // Rounds run on rows 0 to 23. Rows 0 and 24, the input and output states, are the linked ones.
  EXPECT_EQ(pattern(0), std::pair(uint64_t{1657}, (uint64_t{1} << 24) - 1));
  EXPECT_EQ(pattern(1), std::pair(uint64_t{1658}, (uint64_t{1} << 24) | 1));
  for (uint64_t t = 0; t < 32; ++t) {
    // Selector t is one on row t. The 32-bit word has eight more selectors than there are rounds,
    // and those stay zero.
    EXPECT_EQ(pattern(2 + t), std::pair(1600 + t, t < 24 ? uint64_t{1} << t : 0)) << t;
  }

  ASSERT_EQ(d.permutation_checks.size(), 1u);
  const PermutationCheck& bus = d.permutation_checks[0];
  EXPECT_EQ(bus.bus_id, "keccak_link");
  // Column 1658 selects the rows sent over the bus, so a block links its first and last rows.
  EXPECT_EQ(bus.spec.selector, std::optional<uint64_t>(1658));
  EXPECT_FALSE(bus.spec.recv_selector);
  EXPECT_FALSE(bus.spec.clock_waiver);
  EXPECT_EQ(bus.spec.kind, BusKind::Permutation);
  ASSERT_EQ(bus.spec.sources.size(), 26u);
  for (uint64_t l = 0; l < 25; ++l) {
    const auto* col = bus.spec.sources[l].source.as<SourceKind::Column>();
    EXPECT_TRUE(col && col->col == 1632 + l) << l;
    EXPECT_EQ(bus.spec.sources[l].challenge_label, "keccak_lane_" + std::to_string(l));
  }
  const auto* rank = bus.spec.sources[25].source.as<SourceKind::EmitRank>();
  EXPECT_TRUE(rank && rank->side == EmitSide::Responder);
  EXPECT_EQ(bus.spec.sources[25].challenge_label, "kappa_emit_rank");
  EXPECT_EQ(keccak_link_schema().name, "keccak_link");

  EXPECT_TRUE(ChipletDef::validate(d, ChipletDefOrigin::Factory).ok());
}

// Lane packing: Add(lane value, Sum of 64 Scale(bit z, e_z)).
void expect_packing(uint64_t root, uint64_t lane) {
  const auto* add = gated(root, 1658).as<AstNode::Add>();
  ASSERT_NE(add, nullptr);
  EXPECT_TRUE(is_column(add->left, 1632 + lane, false));
  const auto* sum = node(add->right).as<AstNode::Sum>();
  ASSERT_TRUE(sum && sum->children.size() == 64);
  for (unsigned z = 0; z < 64; ++z) {
    const auto* s = node(sum->children[z]).as<AstNode::Scale>();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->scalar, canonical_unit(z));
    EXPECT_TRUE(is_column(s->child, 64 * lane + z, false)) << z;
  }
}

// Round constraint (x, y, z): E = next + chi (+ the round selectors of bit z). Returns chi.
const AstNode::Sum& round_chi(unsigned x, unsigned y, unsigned z, size_t selectors) {
  const AstNode& e = gated(25 + 320 * x + 64 * y + z, 1657);
  uint32_t next = 0, chi = 0;
  if (selectors == 0) {
    const auto* add = e.as<AstNode::Add>();
    EXPECT_NE(add, nullptr);
    next = add->left;
    chi = add->right;
  } else {
    const auto* sum = e.as<AstNode::Sum>();
    EXPECT_TRUE(sum && sum->children.size() == 3);
    next = sum->children[0];
    chi = sum->children[1];
    const auto* r = node(sum->children[2]).as<AstNode::Sum>();
    EXPECT_TRUE(r && r->children.size() == selectors);
    uint64_t t = 0;
    // Walks the rounds in ascending order, skipping those whose constant has bit z clear. The
    // selector columns must therefore appear in round order, with no other round among them.
    for (uint32_t c : r->children) {
      while ((KECCAK_ROUND_CONSTANTS[t] >> z & 1) == 0) ++t;
      EXPECT_TRUE(is_column(c, 1600 + t, false)) << t;
      ++t;
    }
  }
  EXPECT_TRUE(is_column(next, keccak_state_col(x, y, z), true));
  const auto* s = node(chi).as<AstNode::Sum>();
  EXPECT_TRUE(s && s->children.size() == 3);
  return *s;
}

TEST(KeccakChipletTest, RootsInTheirOrder) {
  expect_packing(0, 0);
  expect_packing(24, 24);
  expect_packing(3, 3);
  // Bit 0 is set in 12 of the 24 round constants.
  round_chi(0, 0, 0, 12);   // root 25
  round_chi(4, 4, 63, 0);   // root 1624
  // No round constant has bit 2 set, so this bit has no selector part although it lies in lane (0,
  // 0).
  round_chi(0, 0, 2, 0);    // an Add
  round_chi(0, 0, 15, 15);  // bit 15: 15 rounds
  round_chi(0, 0, 63, 13);
  // Round constants enter lane (0, 0) alone, so bit 0 of another lane has none.
  round_chi(0, 1, 0, 0);

  // Family (0, 1): B(0, 1, z) = T[3][0][z - 28], T = col + C[2][.] + C[4][. - 1].
  for (unsigned z : {0u, 27u, 28u, 63u}) {
    const AstNode::Sum& chi = round_chi(0, 1, z, 0);
    // The source bit after a rotation by 28. The four z values give 36, 63, 0 and 35, covering
    // both sides of the wrap. At 0, the neighbouring column parity must come from bit 63.
    const unsigned zz = (z + 64 - 28) % 64;
    const auto* t = node(chi.children[0]).as<AstNode::Sum>();
    ASSERT_TRUE(t && t->children.size() == 3);
    EXPECT_TRUE(is_column(t->children[0], keccak_state_col(3, 0, zz), false)) << z;
    const auto* c2 = node(t->children[1]).as<AstNode::Sum>();
    const auto* c4 = node(t->children[2]).as<AstNode::Sum>();
    ASSERT_TRUE(c2 && c4 && c2->children.size() == 5 && c4->children.size() == 5);
    for (unsigned y = 0; y < 5; ++y) {
      EXPECT_TRUE(is_column(c2->children[y], keccak_state_col(2, y, zz), false));
      EXPECT_TRUE(is_column(c4->children[y], keccak_state_col(4, y, (zz + 63) % 64), false));
    }
    // chi's product is Mul(B(1, 1, z), B(2, 1, z)) and its second term B(2, 1, z).
    const auto* m = node(chi.children[2]).as<AstNode::Mul>();
    ASSERT_NE(m, nullptr);
    // Equal indices mean that both places use one shared node. Chi is then B0 + B2 + B1 * B2,
    // which equals B0 + (1 + B1) * B2.
    EXPECT_EQ(m->right, chi.children[1]);
  }
}

TEST(KeccakChipletTest, CheckRows) {
  EXPECT_EQ(check_keccak_rows(32, 1), 32u);
  // The last count that fits: 1310 blocks take 32750 of the 32768 rows, and one more block needs
  // 32775.
  EXPECT_EQ(check_keccak_rows(1 << 15, 1310), uint64_t{1} << 15);
  EXPECT_ABORT(check_keccak_rows(25, 1), "num_rows must be a power of two");
  EXPECT_ABORT(check_keccak_rows(0, 0), "num_rows must be a power of two");
  EXPECT_ABORT(check_keccak_rows(16, 1), "1 blocks need 25 rows, the table holds 16");
  EXPECT_ABORT(check_keccak_rows(1 << 15, 1311),
               "1311 blocks need 32775 rows, the table holds 32768");
  // The row count saturates at the 64-bit maximum. A wrapped product would report a different
  // number, and for other block counts could seem to fit.
  EXPECT_ABORT(check_keccak_rows(64, UINT64_MAX),
               "18446744073709551615 blocks need 18446744073709551615 rows, the table holds 64");
}

// Canonical values of the virtual columns on the witness's rows.
test::RowValues witness_rows(const test::KeccakWitness& w, const uint64_t& row) {
  return [&w, &row](uint64_t col, bool next) {
    // The row after the last one is row 0.
    const uint64_t r = next ? (row + 1) % w.num_rows : row;
    if (col < 1600) return B128((w.lane(r, static_cast<unsigned>(col / 64)) >> (col % 64)) & 1, 0);
    if (col < 1632) {
      // The selector word is stored in the internal basis, so it is converted before a single
      // coordinate is read as a selector.
      const uint32_t sel = apply_basis_rows(INTERNAL_TO_CANONICAL_32, w.selector[r]);
      return B128((sel >> (col - 1600)) & 1, 0);
    }
    if (col < 1657) return B128(w.lane(r, static_cast<unsigned>(col - 1632)), 0);
    return B128(col == 1657 ? w.round_active[r] : w.link_row[r], 0);
  };
}

// (row, root) of every root that does not vanish.
std::set<std::pair<uint64_t, uint64_t>> broken(const test::KeccakWitness& w) {
  std::set<std::pair<uint64_t, uint64_t>> out;
  uint64_t row = 0;
  const test::RowValues values = witness_rows(w, row);
  // The loop advances the very variable that the value function refers to, so one function serves
  // all rows.
  for (row = 0; row < w.num_rows; ++row) {
    const std::vector<B128> roots = test::eval_ast_roots(def().constraint_ast, values);
    for (uint64_t i = 0; i < roots.size(); ++i)
      if (!roots[i].is_zero()) out.insert({row, i});
  }
  return out;
}

std::vector<test::KeccakState> three_states() {
  // A fixed seed keeps the random states the same from run to run. State 0 is skipped by the loop
  // and stays zero.
  test_support::Rng rng(21);
  std::vector<test::KeccakState> s(3);
  for (size_t b = 1; b < 3; ++b)
    for (auto& l : s[b]) l = rng.next();
  return s;
}

TEST(KeccakChipletTest, WitnessSatisfiesEveryRootAndFlipsBreakTheirs) {
  const std::vector<test::KeccakState> inputs = three_states();
  // Three blocks fill 75 rows; the other 53 must satisfy the roots too.
  const test::KeccakWitness honest = test::keccak_witness(inputs, 128);
  for (size_t b = 0; b < 3; ++b) {
    test::KeccakState out = inputs[b];
    // Row 24 of a block holds the state after the last round, which must match an independent
    // permutation. Vanishing roots alone would not show that the constraints describe Keccak.
    test::reference_keccak_f1600(out);
    for (unsigned l = 0; l < 25; ++l) EXPECT_EQ(honest.lane(25 * b + 24, l), out[l]) << b << l;
  }
  EXPECT_TRUE(broken(honest).empty());

  struct Flip {
    const char* what;
    uint64_t row;
    std::function<void(test::KeccakWitness&)> apply;
    // Set when one particular root must fail; the other flips just have to break something near
    // their row.
    std::optional<std::pair<uint64_t, uint64_t>> named;  // (row, root)
  };
  const unsigned x = 2, y = 3, z = 17;
  // A round root reads its output bit from the next row, so a state flip is named one row earlier.
  // For row 10, lane 17 and bit 17 that is row 9 and root 25 + 640 + 192 + 17 = 874. Row 0 starts
  // a block and has no earlier round to name.
  const std::vector<Flip> flips = {
      {"state bit row 10", 10, [&](test::KeccakWitness& w) { w.flip_state_bit(10, x + 5 * y, z); },
       std::pair(uint64_t{9}, uint64_t{25 + 320 * x + 64 * y + z})},
      {"state bit row 24", 24, [&](test::KeccakWitness& w) { w.flip_state_bit(24, 0, 63); },
       std::pair(uint64_t{23}, uint64_t{25 + 63})},
      {"state bit row 1", 1, [&](test::KeccakWitness& w) { w.flip_state_bit(1, 24, 0); },
       std::pair(uint64_t{0}, uint64_t{25 + 320 * 4 + 64 * 4})},
      {"state bit row 0", 0, [&](test::KeccakWitness& w) { w.flip_state_bit(0, 7, 5); },
       std::nullopt},
      {"selector bit", 5, [&](test::KeccakWitness& w) { w.flip_selector_bit(5, 0); },
       std::pair(uint64_t{5}, uint64_t{25})},
      {"round_active row 24", 24, [&](test::KeccakWitness& w) { w.round_active[24] ^= 1; },
       std::nullopt},
  };
  for (const Flip& f : flips) {
    // A fresh copy for each flip, so the errors do not add up.
    test::KeccakWitness w = honest;
    f.apply(w);
    const auto bad = broken(w);
    EXPECT_FALSE(bad.empty()) << f.what;
    if (f.named) {
      EXPECT_TRUE(bad.count(*f.named)) << f.what;
    }
    for (auto [row, root] : bad) {
      // A flip may show on its own row, as an input, and on the row before, as an output. Adding
      // one to row avoids subtracting from zero.
      EXPECT_TRUE(row == f.row || row + 1 == f.row) << f.what << " row " << row;
      // The packing roots stay satisfied because the bits and the whole lane values are both read
      // from the same stored lanes, so a state flip changes them together.
      EXPECT_GE(root, 25u) << f.what;
    }
  }
}

}  // namespace
}  // namespace zintra
