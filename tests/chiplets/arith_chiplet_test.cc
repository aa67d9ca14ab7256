// The integer arithmetic chiplet's layout, endpoint, circuit and factory: the layout's checks
// and column map, the root counts, labels and hand-written trees, and rows from native
// operations against every root, honest ones vanishing and every listed fault breaking one.
#include "chiplets/arith/arith_chiplet.h"

#include <gtest/gtest.h>

#include <functional>

#include "chiplets/builtin_entries.h"
#include "chiplets/fingerprint.h"
#include "support/ast_builder.h"
#include "support/ast_eval.h"
#include "support/expect_abort.h"
#include "support/random.h"
#include "testkit/int_arith_witness.h"

namespace zintra {
namespace {

using test::int_arith_idle_row;
using test::int_arith_row;
using test::IntArithCells;

// Built on first use and kept for the whole run, so the returned reference stays valid. A width
// other than 32 gets the 64-bit layout, so callers pass only 32 or 64.
const IntArithmeticLayout& layout_of(uint64_t n) {
  static const IntArithmeticLayout l32 = IntArithmeticLayout::compute(32, 1, 1).value();
  static const IntArithmeticLayout l64 = IntArithmeticLayout::compute(64, 1, 1).value();
  return n == 32 ? l32 : l64;
}

// Cached like the layouts. The factory's result is dereferenced unchecked, which holds because
// both widths used here are ones it accepts.
const ChipletDef& def_of(uint64_t n) {
  static const ChipletDef d32 = *arithmetic_chiplet_factory(32);
  static const ChipletDef d64 = *arithmetic_chiplet_factory(64);
  return n == 32 ? d32 : d64;
}

TEST(ArithChipletTest, ComputeChecksInOrder) {
  struct Case {
    uint64_t width, rows, ops;
    const char* message;  // none: accepted
  };
  // The first case breaks all three rules at once (width 16, 3 rows, 9 ops) and must report the
  // width, which fixes the order of the checks. The accepted ones cover a full table, 4 ops in 4
  // rows, and an empty one, 0 ops in 1 row.
  const Case cases[] = {
      {16, 3, 9, "bit_width must be 32 or 64"},
      {32, 0, 0, "num_rows must be a power of 2"},
      {32, 6, 1, "num_rows must be a power of 2"},
      {32, 4, 5, "op count exceeds num_rows"},
      {32, 4, 4, nullptr},
      {64, 1, 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << " " << c.rows << " " << c.ops);
    const Result<IntArithmeticLayout> l = IntArithmeticLayout::compute(c.width, c.rows, c.ops);
    if (c.message) {
      // ASSERT leaves the test here if the layout was accepted, so error() is read only from a
      // failed result.
      ASSERT_FALSE(l.ok());
      EXPECT_TRUE(l.error().is_protocol("arithmetic", c.message)) << l.error().message();
    } else {
      ASSERT_TRUE(l.ok());
      EXPECT_EQ(l.value().num_rows, c.rows);
      EXPECT_EQ(l.value().op_count, c.ops);
      EXPECT_EQ(l.value().bus_id, "int_arith_link");
    }
  }
}

TEST(ArithChipletTest, ColumnMapAndExpander) {
  using T = ColumnType;
  for (uint64_t n : {32u, 64u}) {
    SCOPED_TRACE(n);
    const IntArithmeticLayout& l = layout_of(n);
    const IntArithColumns& c = l.columns;
    // The virtual columns are 4n bits, four words at 4n to 4n + 3, the code at 4n + 4, the
    // selector at 4n + 5 and six flags from 4n + 6. For n = 32 that puts the selector at 133, the
    // flags at 134 to 139 and the width at 140.
    EXPECT_EQ(c.selector_col, n == 32 ? 133u : 261u);
    EXPECT_EQ(c.op_flags, c.selector_col + 1);
    EXPECT_EQ(c.flag(IntArithOp::LessThan), n == 32 ? 139u : 267u);
    EXPECT_EQ(c.virtual_width, n == 32 ? 140u : 268u);
    EXPECT_EQ(c.physical_width, 12u);
    // The bits come in four runs of n, for a, b, the result and the carry word, so the carry's run
    // starts at 3n: 96 or 192.
    EXPECT_EQ(c.carry_bits, 3 * n);
    EXPECT_EQ(c.opcode_col, 4 * n + 4);
    const T word = n == 32 ? T::B32 : T::B64;
    // Twelve stored columns: four words, the code, then seven bits for the selector and the six
    // flags.
    const std::vector<T> physical = {word,   word,   word,   word,   T::B32, T::Bit,
                                     T::Bit, T::Bit, T::Bit, T::Bit, T::Bit, T::Bit};
    EXPECT_EQ(l.column_types, physical);
    // The four words count twice in the virtual layout, first as 4n single bits and then whole,
    // though they are stored once. That is the whole difference between 12 physical and 4n + 12
    // virtual columns.
    std::vector<T> virt(4 * n, T::Bit);
    virt.insert(virt.end(), 4, word);
    virt.push_back(T::B32);
    virt.insert(virt.end(), 7, T::Bit);
    EXPECT_EQ(l.expander.virtual_layout, virt);
    EXPECT_EQ(l.expander.physical_count, 12u);
    ASSERT_EQ(l.expander.entries.size(), 4u);
    EXPECT_TRUE(l.expander.entries[1].reused);
    // Each bit column takes a full byte here: 16 + 4 + 7 = 27 bytes for n = 32, and 32 + 4 + 7 =
    // 43 for n = 64.
    EXPECT_EQ(l.expander.row_bytes, 4 * (n / 8) + 4 + 7);
  }
  // The constructor has no Result to carry an error, so a bad width aborts here where compute
  // would return one.
  EXPECT_ABORT(IntArithColumns(48),
               "IntArithmeticLayout::compute: bit_width must be 32 or 64, got 48");
}

TEST(ArithChipletTest, Endpoint) {
  for (uint64_t n : {32u, 64u}) {
    const IntArithmeticLayout& l = layout_of(n);
    const PermutationCheckSpec spec = int_arith_link_service(l);
    ASSERT_EQ(spec.sources.size(), 5u);
    // Column 4n + 3, the carry word, is left out: it is internal to the row and does not travel on
    // the bus. For n = 32 the columns are 128, 129, 130 and 132.
    const uint64_t cols[4] = {4 * n, 4 * n + 1, 4 * n + 2, 4 * n + 4};
    const char* labels[4] = {"kappa_val_a", "kappa_val_b", "kappa_val_res", "kappa_opcode"};
    for (unsigned i = 0; i < 4; ++i) {
      const auto* col = spec.sources[i].source.as<SourceKind::Column>();
      // as gives null when the source is of another kind, so the ASSERT must come before the
      // column is read.
      ASSERT_NE(col, nullptr);
      EXPECT_EQ(col->col, cols[i]);
      EXPECT_EQ(spec.sources[i].challenge_label, labels[i]);
    }
    // The fifth source is not a column of the table but an emit rank, taken on the responder side.
    const auto* rank = spec.sources[4].source.as<SourceKind::EmitRank>();
    ASSERT_NE(rank, nullptr);
    EXPECT_EQ(rank->side, EmitSide::Responder);
    EXPECT_EQ(spec.sources[4].challenge_label, "kappa_emit_rank");
    EXPECT_EQ(spec.selector, l.columns.selector_col);
    EXPECT_FALSE(spec.recv_selector);
    EXPECT_FALSE(spec.clock_waiver);
    EXPECT_EQ(spec.kind, BusKind::Permutation);
  }
}

TEST(ArithChipletTest, FactoryAndDefinition) {
  // Widths next to or between the supported ones must give an empty result, not a definition for
  // the nearest width.
  for (uint64_t n : {0u, 1u, 16u, 63u, 128u}) EXPECT_FALSE(arithmetic_chiplet_factory(n)) << n;
  const std::vector<BuiltinKernelEntry> entries = builtin_kernel_entries();
  for (uint64_t n : {32u, 64u}) {
    SCOPED_TRACE(n);
    const ChipletDef& d = def_of(n);
    EXPECT_EQ(d.name, "ArithmeticChiplet");
    EXPECT_EQ(d.num_columns, 4 * n + 12);
    ASSERT_EQ(d.fixed_columns.size(), 1u);
    // The single fixed column is the selector, 133 or 261.
    EXPECT_EQ(d.fixed_columns[0].col_idx, 4 * n + 5);
    const auto* pin = std::get_if<FixedShape::Cadence>(&d.fixed_columns[0].shape.shape);
    ASSERT_NE(pin, nullptr);
    EXPECT_EQ(pin->stride, 1u);
    EXPECT_EQ(pin->count, 1u);
    EXPECT_EQ(pin->origin, 0u);
    EXPECT_EQ(pin->values, std::vector<B128>{B128::one()});
    ASSERT_EQ(d.permutation_checks.size(), 1u);
    EXPECT_EQ(d.permutation_checks[0].bus_id, "int_arith_link");
    EXPECT_TRUE(d.boundary_constraints.empty());
    EXPECT_TRUE(ChipletDef::validate(d, ChipletDefOrigin::Factory).ok());

    // Built twice, the same definition.
    const ChipletDef again = *arithmetic_chiplet_factory(n);
    // The second definition comes straight from the factory, past the cache in def_of, so this
    // compares two separate builds. The fingerprint serves as a lookup key below and has to come
    // out the same each time.
    EXPECT_EQ(chiplet_fingerprint(again), chiplet_fingerprint(d));
    EXPECT_EQ(again.constraint_ast.nodes.size(), d.constraint_ast.nodes.size());
    EXPECT_EQ(again.constraint_ast.roots, d.constraint_ast.roots);

    // The entries are found by position, 32 bits at index 1 and 64 bits at index 2, so reordering
    // the builtin list breaks this check.
    const BuiltinKernelEntry& e = entries.at(n == 32 ? 1 : 2);
    EXPECT_EQ(e.key, chiplet_fingerprint(d));
  }
}

TEST(ArithChipletTest, RootsAndLabels) {
  for (uint64_t n : {32u, 64u}) {
    SCOPED_TRACE(n);
    const ConstraintAst& ast = def_of(n).constraint_ast;
    // The totals are 13n + 29: 6 boolean roots, 21 without a label and 13n + 2 zero_when roots,
    // giving 445 and 861.
    ASSERT_EQ(ast.roots.size(), n == 32 ? 445u : 861u);
    // Labels run parallel to the roots. The loop below indexes by label, so equal sizes make it
    // cover each root once.
    ASSERT_EQ(ast.labels.size(), ast.roots.size());
    uint64_t boolean = 0, zero_when = 0, none = 0;
    for (size_t k = 0; k < ast.labels.size(); ++k) {
      const auto& l = ast.labels[k];
      // Labels go by position: roots 0 to 5 are boolean, 6 to 26 have none, and all from 27 on are
      // zero_when. A root added or moved in the circuit shifts these limits.
      const char* want = k < 6 ? "boolean" : (k < 27 ? nullptr : "zero_when");
      if (want) {
        EXPECT_EQ(l, std::optional<std::string_view>(want)) << k;
      } else {
        EXPECT_FALSE(l) << k;
      }
      boolean += l == std::optional<std::string_view>("boolean");
      zero_when += l == std::optional<std::string_view>("zero_when");
      none += !l;
    }
    EXPECT_EQ(boolean, 6u);
    EXPECT_EQ(zero_when, 13 * n + 2);
    EXPECT_EQ(none, 21u);
    // The inputs follow the two constants in column order.
    for (uint64_t c = 0; c < 4 * n + 12; ++c) {
      const auto* col = ast.nodes[c + 2].as<AstNode::Column>();
      ASSERT_NE(col, nullptr);
      EXPECT_EQ(col->col_index, c);
      // The inputs read the current row. roots_on depends on this, since it ignores the next-row
      // flag and evaluates one row alone.
      EXPECT_FALSE(col->next_row);
    }
  }
}

// Roots 22, 27 and the last, written from the table, hash like the built ones.
TEST(ArithChipletTest, HandWrittenRoots) {
  // The trees are rebuilt from column numbers alone, so a circuit that reads a wrong column or
  // drops a term shows up even if honest rows still satisfy it.
  for (uint64_t n : {32u, 64u}) {
    SCOPED_TRACE(n);
    const ConstraintAst& built = def_of(n).constraint_ast;
    const uint64_t flags = 4 * n + 6;
    test::AstBuilder h;
    const uint32_t one = h.cnst(B128::one());
    // 22: the code against the flags.
    uint32_t x = h.add(h.col(4 * n + 4), h.col(flags + 1));
    // Addition in this field is XOR, so the sum is zero exactly when the code equals the total of
    // the weighted flags. An xor row has code 3 and flag 3 set, giving 3 + 3 = 0. Flag 0 has no
    // term because add's code is 0.
    x = h.add(x, h.scale(B128(2, 0), h.col(flags + 2)));
    x = h.add(x, h.scale(B128(3, 0), h.col(flags + 3)));
    x = h.add(x, h.scale(B128(4, 0), h.col(flags + 4)));
    x = h.add(x, h.scale(B128(5, 0), h.col(flags + 5)));
    h.root(x);
    // 27: the first add-chain root.
    const uint32_t r0 = h.col(2 * n);
    // The factor r0 * (r0 + 1) is zero for either value of result bit 0: 0 * 1 or 1 * 0.
    h.root(h.mul(h.col(flags), h.mul(r0, h.add(r0, one))));
    // 13n + 28: the carry word is zero outside add, sub and less-than.
    uint32_t g = h.add(h.add(h.add(one, h.col(flags)), h.col(flags + 1)), h.col(flags + 5));
    // With one of the three flags set, g is 1 + 1 = 0 and the carry word is free; with none set, g
    // is 1 and the word itself must be 0.
    h.root(h.mul(g, h.col(4 * n + 3)));
    // 8n + 28 + 3: the xor root of bit 1.
    h.root(h.mul(h.col(flags + 3), h.add(h.add(h.col(2 * n + 1), h.col(1)), h.col(n + 1))));
    // Positions in the built AST, in the order of the h.root calls above, so the two must change
    // together. For n = 32 they are 22, 27, 444 and 288.
    const uint64_t at[4] = {22, 27, 13 * n + 28, 8 * n + 32};
    // One memo for each AST, kept across the four roots, since the same node number means
    // different nodes in the two trees.
    AstDigestMemo m1, m2;
    for (unsigned i = 0; i < 4; ++i) {
      // Digests are compared, not node numbers, because the two ASTs number their nodes
      // differently.
      EXPECT_EQ(hash_ast_node(h.ast, h.ast.roots[i], m1, 0),
                hash_ast_node(built, built.roots[at[i]], m2, 0))
          << at[i];
    }
  }
}

// Every root of the row, its cells read through the layout.
std::vector<B128> roots_on(uint64_t n, const IntArithCells& cells) {
  // The layout and the definition must be of the same width, as the AST's column numbers are
  // turned into cells by the layout's map.
  const IntArithColumns& c = layout_of(n).columns;
  return test::eval_ast_roots(def_of(n).constraint_ast,
                              [&](uint64_t col, bool) { return cells.virtual_value(c, col); });
}

// True when the row satisfies the whole circuit; one nonzero root is enough to reject it.
bool vanishes(uint64_t n, const IntArithCells& cells) {
  for (const B128& v : roots_on(n, cells))
    if (!v.is_zero()) return false;
  return true;
}

// Gives 116 rows: for each of the six operations 12 random pairs and 7 chosen ones, then two idle
// rows. The seed fixes the random draws, so a failure can be repeated.
std::vector<test::IntArithRow> native_rows(uint64_t n, uint64_t seed) {
  test_support::Rng rng(seed);
  std::vector<test::IntArithRow> rows;
  // The largest operand of the width. The chosen pairs use it to run carries and borrows through
  // the whole word.
  const uint64_t top = n == 32 ? 0xFFFFFFFFull : ~uint64_t{0};
  for (unsigned op = 0; op < 6; ++op) {
    const auto o = static_cast<IntArithOp>(op);
    // The draws are full 64-bit values even for n = 32; only the idle row below has its words
    // masked by the caller.
    for (int k = 0; k < 12; ++k) rows.push_back(int_arith_row(n, o, rng.next(), rng.next()));
    // Equal operands, extremes and small values.
    for (auto [a, b] : {std::pair<uint64_t, uint64_t>{0, 0},
                        {top, top},
                        {top, 1},
                        {1, top},
                        {0, top},
                        {5, 5},
                        {rng.next(), 0}}) {
      rows.push_back(int_arith_row(n, o, a, b));
    }
  }
  rows.push_back(int_arith_idle_row());
  // An idle row may hold arbitrary operands and result, as long as its carry word, code and flags
  // are zero.
  rows.push_back(int_arith_idle_row(rng.next() & top, rng.next() & top, rng.next() & top));
  return rows;
}

TEST(ArithChipletTest, NativeRowsSatisfyEveryRoot) {
  const uint64_t n = 32;
  struct Example {
    IntArithOp op;
    uint64_t a, b, result, carry;
  };
  // Bit i of the carry word is the carry or borrow out of bit i. For 3 < 5, bit 2 is the first to
  // borrow (0 - 1) and the borrow runs on to the top, giving 0xFFFFFFFC and result 1. For 5 < 3,
  // bit 1 borrows and bit 2 absorbs it, giving 0x2 and result 0.
  const Example examples[] = {
      {IntArithOp::Add, 0xFFFFFFFF, 1, 0, 0xFFFFFFFF},
      {IntArithOp::Sub, 0, 1, 0xFFFFFFFF, 0xFFFFFFFF},
      {IntArithOp::LessThan, 3, 5, 1, 0xFFFFFFFC},
      {IntArithOp::LessThan, 5, 3, 0, 0x2},
      {IntArithOp::And, 0xF0F0F0F0, 0xFF00FF00, 0xF000F000, 0},
  };
  for (const Example& e : examples) {
    const test::IntArithRow row = int_arith_row(n, e.op, e.a, e.b);
    EXPECT_EQ(row.result, e.result);
    EXPECT_EQ(row.carry, e.carry);
    EXPECT_TRUE(vanishes(n, row.cells()));
  }
  // The width doubles as the seed, so the two widths run on different random pairs.
  for (uint64_t w : {32u, 64u}) {
    for (const test::IntArithRow& row : native_rows(w, w)) {
      EXPECT_TRUE(vanishes(w, row.cells()))
          << w << " op " << int(row.op) << " " << row.a << " " << row.b << " " << row.active;
    }
  }
}

TEST(ArithChipletTest, ListedViolationsBreakARoot) {
  const uint64_t n = 32;
  // Edits the cells of an honest row, so each case differs from a satisfying row only in what its
  // edit changes.
  auto with = [](test::IntArithRow row, const std::function<void(IntArithCells&)>& edit) {
    IntArithCells c = row.cells();
    edit(c);
    return c;
  };
  struct Case {
    const char* what;
    IntArithCells cells;
  };
  // Clearing add's flag leaves the code check at zero, since add's code is 0, but 6 + 3 carries
  // out of bits 1 and 2, so the carry word 6 is now nonzero with no flag to allow it. The two
  // less-than cases keep bit 0 right (2 for 0, 3 for 1), so they fail only if the higher result
  // bits are constrained too.
  const Case cases[] = {
      {"and with a carry word",
       with(int_arith_row(n, IntArithOp::And, 6, 3), [](IntArithCells& c) { c.words[3] = 8; })},
      {"xor with a carry word",
       with(int_arith_row(n, IntArithOp::Xor, 6, 3), [](IntArithCells& c) { c.words[3] = 1; })},
      {"not with a carry word", with(int_arith_row(n, IntArithOp::Not, 6, 3),
                                     [](IntArithCells& c) { c.words[3] = 1u << 31; })},
      {"selector without a flag",
       with(int_arith_row(n, IntArithOp::Add, 6, 3), [](IntArithCells& c) { c.flags[0] = 0; })},
      {"two flags",
       with(int_arith_row(n, IntArithOp::Xor, 0, 0), [](IntArithCells& c) { c.flags[2] = 1; })},
      {"idle row with a flag",
       with(int_arith_idle_row(), [](IntArithCells& c) { c.flags[3] = 1; })},
      {"add with code 1",
       with(int_arith_row(n, IntArithOp::Add, 6, 3), [](IntArithCells& c) { c.opcode = 1; })},
      {"idle row with a code", with(int_arith_idle_row(), [](IntArithCells& c) { c.opcode = 4; })},
      {"idle row with a carry",
       with(int_arith_idle_row(), [](IntArithCells& c) { c.words[3] = 2; })},
      {"less-than result 2", with(int_arith_row(n, IntArithOp::LessThan, 5, 3),
                                  [](IntArithCells& c) { c.words[2] = 2; })},
      {"less-than result 3", with(int_arith_row(n, IntArithOp::LessThan, 3, 5),
                                  [](IntArithCells& c) { c.words[2] = 3; })},
  };
  for (const Case& c : cases) EXPECT_FALSE(vanishes(n, c.cells)) << c.what;
  // A not row takes any b.
  EXPECT_TRUE(vanishes(n, with(int_arith_row(n, IntArithOp::Not, 6, 3),
                               [](IntArithCells& c) { c.words[1] = 0xDEADBEEF; })));
}

// The cells form a correct row: an idle row with no flag, code 0 and carry 0, or an active row
// with one flag, its code, and the result and carry word its operation gives on (a, b).
bool consistent(uint64_t n, const IntArithCells& c) {
  // A verdict reached without the circuit, by redoing the operation natively, so it can serve as
  // the expected answer for vanishes.
  unsigned set = 0, g = 0;
  // g ends as the last flag set, which names the operation only when exactly one is set; the check
  // on set below comes before g is used.
  for (unsigned k = 0; k < 6; ++k)
    if (c.flags[k]) ++set, g = k;
  // The first three words are not looked at, as an idle row may hold anything there.
  if (c.selector == 0) return set == 0 && c.opcode == 0 && c.words[3] == 0;
  if (set != 1 || c.opcode != g) return false;
  // Recomputed from the cells' present operands, so a changed operand passes when the result and
  // carry word still fit it, as b does on a not row.
  const test::IntArithRow want =
      int_arith_row(n, static_cast<IntArithOp>(g), c.words[0], c.words[1]);
  return want.result == c.words[2] && want.carry == c.words[3];
}

// Changing one committed cell breaks a root unless the changed row is itself correct (the
// words of idle rows, b of not rows, a bit of an and operand beside a 0, or a compared bit
// that leaves every borrow as it was).
TEST(ArithChipletTest, EveryUsedCellIsBound) {
  for (uint64_t n : {32u, 64u}) {
    SCOPED_TRACE(n);
    test_support::Rng rng(n + 7);
    uint64_t breaks = 0, free = 0;
    // Each width tries 116 rows times 12 cells times 3 trials, 4176 changes in all.
    for (const test::IntArithRow& row : native_rows(n, 100 + n)) {
      for (unsigned cell = 0; cell < 12; ++cell) {
        // Only the words and the code pick a random bit; for the selector and the flags the three
        // trials repeat the same flip.
        for (int trial = 0; trial < 3; ++trial) {
          IntArithCells c = row.cells();
          if (cell < 4) {
            // The bit is drawn below n, so a 32-bit word never gets a bit outside its width.
            c.words[cell] ^= uint64_t{1} << rng.below(n);
          } else if (cell == 4) {
            // Codes 0 to 5 fit in three bits, so flips stay there: add's code 0 becomes 1, 2 or 4,
            // each disagreeing with the flag that is set.
            c.opcode ^= uint64_t{1} << rng.below(3);
          } else if (cell == 5) {
            c.selector ^= 1;
          } else {
            // Cells 6 to 11 are the six flags. A flip either clears the row's only flag, adds a
            // second one, or sets one on an idle row.
            c.flags[cell - 6] ^= 1;
          }
          const bool ok = consistent(n, c);
          (ok ? free : breaks) += 1;
          // Checked both ways: a wrong row must break some root, and a changed row that is still
          // correct must satisfy them all.
          EXPECT_EQ(vanishes(n, c), ok)
              << "cell " << cell << " op " << int(row.op) << " active " << row.active;
        }
      }
    }
    // Keeps the test from passing on mostly harmless changes: of the 4176 at most 379 may leave
    // the row correct.
    EXPECT_GT(breaks, 10 * free);
  }
}

}  // namespace
}  // namespace zintra
