/*
 * Checks the SHA-256 chiplet at 1, 2, 4, 8 and 16 rounds per row, from column counts up to whole
 * witnesses. The first tests inspect the built definition, its fixed columns, its gadgets and its
 * registry fingerprints; the later ones evaluate the constraint tree on rows. There,
 * three_compressions supplies fixed-seed blocks, sha256_witness lays them out in physical columns,
 * virtual_map translates the virtual columns the constraints read, and broken lists the nonzero
 * roots. An honest witness must give an empty list, and a single flipped bit must give the
 * expected row and root. Root offsets are written out as numbers, so they depend on the order in
 * which the chiplet emits its constraints.
 */
#include "chiplets/sha256/sha256_chiplet.h"

#include <gtest/gtest.h>

#include <bit>
#include <map>
#include <random>
#include <set>
#include <stdexcept>
#include <string>

#include "chiplets/builtin_entries.h"
#include "chiplets/fingerprint.h"
#include "chiplets/registry.h"
#include "chiplets/sha256/constants.h"
#include "support/ast_eval.h"
#include "support/sha256_tables.h"
#include "testkit/sha256_witness.h"

namespace zintra {
namespace {

// The order matters as well as the values: the registry test pairs position n here with builtin
// entry 8 + n.
constexpr uint64_t ROUNDS[] = {1, 2, 4, 8, 16};

const Sha256Chiplet& chiplet_of(uint64_t r) { return test::sha_chiplet(r); }

TEST(Sha256Chiplet, ShapeForEachR) {
  for (uint64_t r : ROUNDS) {
    SCOPED_TRACE(r);
    const Sha256Chiplet& c = chiplet_of(r);
    const ChipletDef& d = c.def;
    EXPECT_EQ(d.name, "Sha256Chiplet");
    // 32 words per block (8 state_in, 16 message, 8 state_out), 16 words per round (new_a, new_e,
    // new_w, ch, maj, ten carries, the constant) and 3 selectors: 51 columns for R = 1.
    EXPECT_EQ(d.column_layout.size(), 35 + 16 * r);
    EXPECT_EQ(d.column_layout, c.layout.column_types);
    EXPECT_EQ(d.column_layout[31 + 16 * r], ColumnType::B32);
    EXPECT_EQ(d.column_layout[32 + 16 * r], ColumnType::Bit);
    // Bits and whole values are separate virtual columns. The 24 input words give 768 bits, and
    // the 32 block words give 32 values; each round adds 16 * 32 = 512 bits and 4 values; the
    // selectors add 3.
    EXPECT_EQ(d.num_columns, 803 + 516 * r);
    // Each round has 15 families of 32 bit roots. The 40 that follow are three for each of the 8
    // state words, then one for each of the 16 message words.
    EXPECT_EQ(d.constraint_ast.roots.size(), 480 * r + 40);
    EXPECT_EQ(c.block_first, 800 + 516 * r);
    EXPECT_EQ(c.block_not_last, 801 + 516 * r);
    EXPECT_EQ(c.block_last, 802 + 516 * r);
    EXPECT_EQ(c.values.new_a.start, 800 + 32 * r);
    // new_a, new_e and new_w each take 33R (bits, then values) and ch and maj 32R each, so the
    // carries begin 99R + 64R = 163R after column 800.
    EXPECT_EQ(c.bits.carries.base, 800 + 163 * r);
    EXPECT_EQ(c.values.round_constants.start, 800 + 515 * r);
    EXPECT_EQ(c.layout.round_constants, 32 + 15 * r);
    EXPECT_EQ(d.fixed_columns.size(), 3 + r);
    ASSERT_EQ(d.permutation_checks.size(), 1u);
    const PermutationCheck& bus = d.permutation_checks[0];
    EXPECT_EQ(bus.bus_id, "sha256_rounds");
    // 8 state words, 16 message words, 8 output words and the emit rank, so messages start at
    // source 8 and the last output is source 31.
    ASSERT_EQ(bus.spec.sources.size(), 33u);
    EXPECT_EQ(bus.spec.sources[8].challenge_label, "sha256_msg_0");
    EXPECT_EQ(bus.spec.sources[31].challenge_label, "sha256_out_7");
    EXPECT_EQ(bus.spec.sources[32].challenge_label, "kappa_emit_rank");
    EXPECT_EQ(bus.spec.selector, c.block_first);
    EXPECT_TRUE(ChipletDef::validate(d, ChipletDefOrigin::Factory).ok());
  }
}

TEST(Sha256Chiplet, Errors) {
  struct Case {
    uint64_t rows, r;
    const char* component;
    const char* message;
  };
  // With R = 1 a block takes 64 rows, so 32 rows hold none and the chiplet refuses. 96 rows do
  // hold one block, so that case gets past the block count and is refused by the circuit for not
  // being a power of two.
  const Case cases[] = {
      {64, 0, "sha256_chiplet", "rounds_per_row must divide 64 and be at most 16"},
      {64, 3, "sha256_chiplet", "rounds_per_row must divide 64 and be at most 16"},
      {64, 32, "sha256_chiplet", "rounds_per_row must divide 64 and be at most 16"},
      {32, 1, "sha256_chiplet", "num_blocks must be 1..=num_rows / rows_per_block"},
      {96, 1, "circuit", "num_rows must be a power of two"},
  };
  for (const Case& k : cases) {
    auto c = Sha256Chiplet::build(k.rows, k.r);
    ASSERT_FALSE(c.ok()) << k.rows << " " << k.r;
    EXPECT_TRUE(c.error().is_protocol(k.component, k.message)) << c.error().message();
  }
  for (uint64_t r : {0u, 3u, 32u}) EXPECT_FALSE(sha256_chiplet_factory(r)) << r;
}

// Taller than the block, the fixed columns still cover one block; round constant j on
// block row s is K[sR + j].
TEST(Sha256Chiplet, FixedColumns) {
  auto tall = Sha256Chiplet::build(128, 1);
  ASSERT_TRUE(tall.ok()) << tall.error().message();
  // A count of 1 keeps the pattern on rows 0..63 of the 128, although a second block would fit.
  for (const FixedColumn& f : tall.value().def.fixed_columns) {
    const auto* cad = std::get_if<FixedShape::Cadence>(&f.shape.shape);
    ASSERT_NE(cad, nullptr);
    EXPECT_EQ(cad->stride, 64u);
    EXPECT_EQ(cad->count, 1u);
    EXPECT_EQ(cad->origin, 0u);
  }
  for (uint64_t r : ROUNDS) {
    SCOPED_TRACE(r);
    const Sha256Chiplet& c = chiplet_of(r);
    const uint64_t rows = 64 / r;
    const auto& fixed = c.def.fixed_columns;
    const uint64_t sel[3] = {c.block_first, c.block_not_last, c.block_last};
    for (uint64_t k = 0; k < 3; ++k) {
      EXPECT_EQ(fixed[k].col_idx, sel[k]);
      const auto& v = std::get<FixedShape::Cadence>(fixed[k].shape.shape).values;
      ASSERT_EQ(v.size(), rows);
      for (uint64_t s = 0; s < rows; ++s) {
        // For R = 16 a block has 4 rows, and the three selectors read 1000, 1110 and 0001 down
        // them.
        const bool one = k == 0 ? s == 0 : (k == 1 ? s + 1 < rows : s + 1 == rows);
        EXPECT_EQ(v[s], one ? B128::one() : B128::zero()) << k << " " << s;
      }
    }
    for (uint64_t j = 0; j < r; ++j) {
      EXPECT_EQ(fixed[3 + j].col_idx, c.values.round_constants.at(j));
      const auto& v = std::get<FixedShape::Cadence>(fixed[3 + j].shape.shape).values;
      ASSERT_EQ(v.size(), rows);
      // For example, with R = 16, row 2 and j = 3 hold constant 2 * 16 + 3 = 35.
      for (uint64_t s = 0; s < rows; ++s) EXPECT_EQ(v[s], B128(SHA256_ROUND_CONSTANTS[s * r + j], 0));
    }
  }
}

// n must lie in 1..31, since n = 0 would shift by 32, which is undefined for a 32-bit word. The
// calls here use 2 to 25.
uint32_t rotr(uint32_t x, unsigned n) { return (x >> n) | (x << (32 - n)); }

// The gadgets on a circuit over x = columns 0..31, y = 32..63, k = 64..95, evaluated on random
// words: the sigmas against shifts and rotations, the addition's sum and its carry roots.
TEST(Sha256Chiplet, GadgetsAgainstWordArithmetic) {
  Circuit c;
  const std::vector<Expr> x = input_range(c, 0, 32), y = input_range(c, 32, 32), k = input_range(c, 64, 32);
  const auto s0 = small_sigma0(x, c), s1 = small_sigma1(x, c), b0 = big_sigma0(x, c), b1 = big_sigma1(x, c);
  const auto sum = add_word32(std::nullopt, x, y, c, k);
  ConstraintAst ast = std::move(c).into_ast();
  ASSERT_EQ(ast.roots.size(), 32u);
  // A small sigma ends in a shift, which has no input for the top bits: 3 of them in sigma0 and 10
  // in sigma1. Those bits add two terms, an Add node, while the others add three, a Sum. The big
  // sigmas only rotate, so each bit has three children.
  for (unsigned i = 0; i < 32; ++i) {
    EXPECT_EQ(ast.nodes[s0[i].index()].kind(), i >= 29 ? AstNode::Kind::Add : AstNode::Kind::Sum) << i;
    EXPECT_EQ(ast.nodes[s1[i].index()].kind(), i >= 22 ? AstNode::Kind::Add : AstNode::Kind::Sum) << i;
    EXPECT_EQ(ast.nodes[b0[i].index()].as<AstNode::Sum>()->children.size(), 3u);
  }
  std::mt19937 rng(7);
  for (int trial = 0; trial < 50; ++trial) {
    // Trial 0 takes y = -x, so the sum wraps to 0 and, for nonzero x, the carry runs from the
    // lowest set bit of x out through bit 31.
    const uint32_t xv = rng(), yv = trial == 0 ? ~xv + 1 : static_cast<uint32_t>(rng());
    // Carry out of bit i of xv + yv.
    uint32_t carries = 0, cin = 0;
    // cin holds the carry into bit i until the majority replaces it with the carry out. For x = 3
    // and y = 1, bits 0 and 1 both carry, giving carries = 3.
    for (unsigned i = 0; i < 32; ++i) {
      const uint32_t a = (xv >> i) & 1, b = (yv >> i) & 1;
      cin = (a & b) | (a & cin) | (b & cin);
      carries |= cin << i;
    }
    const test::RowValues row = [&](uint64_t col, bool) {
      const uint32_t w = col < 32 ? xv : (col < 64 ? yv : carries);
      return B128((w >> (col % 32)) & 1, 0);
    };
    const std::vector<B128> v = test::eval_ast_nodes(ast, row);
    // Packs 32 evaluated nodes into a word, bit i from node i. This relies on each node being 0 or
    // 1; a larger value would spill into higher bits.
    auto word = [&v](const std::vector<Expr>& bits) {
      uint32_t w = 0;
      for (unsigned i = 0; i < 32; ++i) w |= static_cast<uint32_t>(v[bits[i].index()].lo) << i;
      return w;
    };
    EXPECT_EQ(word(s0), rotr(xv, 7) ^ rotr(xv, 18) ^ (xv >> 3));
    EXPECT_EQ(word(s1), rotr(xv, 17) ^ rotr(xv, 19) ^ (xv >> 10));
    EXPECT_EQ(word(b0), rotr(xv, 2) ^ rotr(xv, 13) ^ rotr(xv, 22));
    EXPECT_EQ(word(b1), rotr(xv, 6) ^ rotr(xv, 11) ^ rotr(xv, 25));
    EXPECT_EQ(word(sum), xv + yv);
    EXPECT_TRUE(test::ast_vanishes(ast, row));
    // A wrong carry, bit 31 included, shows in its own root.
    for (unsigned bit : {0u, 17u, 31u}) {
      const uint32_t bad = carries ^ (1u << bit);
      const auto roots = test::eval_ast_roots(ast, [&](uint64_t col, bool) {
        const uint32_t w = col < 32 ? xv : (col < 64 ? yv : bad);
        return B128((w >> (col % 32)) & 1, 0);
      });
      EXPECT_NE(roots[bit], B128::zero()) << bit;
    }
  }
}

// Root 480R + 24 + i ties next(message i) to message i + R, or new_w i + R - 16.
uint64_t message_src(const ChipletDef& d, uint64_t r, uint64_t i) {
  // The walk expects a product whose right factor is an addition whose right operand is a plain
  // column. Swapping operands in the constraint breaks it even if the algebra stays the same.
  const ConstraintAst& ast = d.constraint_ast;
  const AstNode& root = ast.nodes[ast.roots[480 * r + 24 + i]];
  const AstNode& add = ast.nodes[root.as<AstNode::Mul>()->right];
  return ast.nodes[add.as<AstNode::Add>()->right].as<AstNode::Column>()->col_index;
}

TEST(Sha256Chiplet, ScheduleWindowSources) {
  // The boundary for R = 4: entry 11 comes from 11 + 4 = 15, the last message word, while entry 12
  // reaches 16 and wraps to new_w 0.
  const Sha256Chiplet& c4 = chiplet_of(4);
  EXPECT_EQ(message_src(c4.def, 4, 12), c4.values.new_w.at(0));
  EXPECT_EQ(message_src(c4.def, 4, 11), c4.values.message.at(15));
  EXPECT_EQ(message_src(c4.def, 4, 0), c4.values.message.at(4));
  const Sha256Chiplet& c16 = chiplet_of(16);
  for (uint64_t i = 0; i < 16; ++i) EXPECT_EQ(message_src(c16.def, 16, i), c16.values.new_w.at(i));
}

TEST(Sha256Chiplet, RegistryEntriesHoldTheFactoriesFingerprints) {
  const std::vector<BuiltinKernelEntry> entries = builtin_kernel_entries();
  ASSERT_GE(entries.size(), 13u);
  std::set<Fingerprint> keys;
  for (size_t n = 0; n < 5; ++n) {
    const std::optional<ChipletDef> d = sha256_chiplet_factory(ROUNDS[n]);
    ASSERT_TRUE(d);
    // Checked against both the factory's definition and the shared test chiplet, so the
    // fingerprint must not depend on which way the definition was obtained.
    EXPECT_EQ(entries[8 + n].key, chiplet_fingerprint(*d)) << ROUNDS[n];
    EXPECT_EQ(entries[8 + n].key, chiplet_fingerprint(chiplet_of(ROUNDS[n]).def));
    keys.insert(entries[8 + n].key);
  }
  EXPECT_EQ(keys.size(), 5u);
}


// Virtual column -> (physical column, bit); bit 32 reads the whole value.
std::vector<std::pair<uint64_t, unsigned>> virtual_map(const Sha256Chiplet& c) {
  // Entries start as {0, 0}, which is itself a valid target, so a group left out below would
  // silently read bit 0 of physical column 0. The bits, values and selectors together must fill
  // all 803 + 516R entries.
  std::vector<std::pair<uint64_t, unsigned>> m(c.def.num_columns);
  const Sha256Bits& b = c.bits;
  for (const Packed* p : {&b.state_in, &b.message, &b.new_a, &b.new_e, &b.new_w, &b.ch, &b.maj,
                          &b.carries, &b.round_constants}) {
    for (uint64_t w = 0; w < p->count; ++w)
      for (unsigned i = 0; i < 32; ++i) m[p->bits(w).at(i)] = {p->word_start + w, i};
  }
  const Sha256Layout& l = c.layout;
  const Sha256Values& v = c.values;
  // state_out appears only here because it has no bit columns; ch, maj and the carries are absent
  // because they have no value columns.
  const std::pair<const ColRange*, uint64_t> groups[] = {
      {&v.state_in, l.state_in}, {&v.message, l.message}, {&v.state_out, l.state_out},
      {&v.new_a, l.new_a},       {&v.new_e, l.new_e},     {&v.new_w, l.new_w},
      {&v.round_constants, l.round_constants}};
  for (const auto& g : groups)
    for (uint64_t k = 0; k < g.first->len; ++k) m[g.first->at(k)] = {g.second + k, 32};
  m[c.block_first] = {l.block_first, 32};
  m[c.block_not_last] = {l.block_not_last, 32};
  m[c.block_last] = {l.block_last, 32};
  return m;
}

// (row, root) of every root that does not vanish.
std::set<std::pair<uint64_t, uint64_t>> broken(const Sha256Chiplet& c, const test::Sha256Witness& w) {
  const auto map = virtual_map(c);
  // Selectors are the last physical columns. The witness keeps them apart from its words, so
  // columns from here on are read from w.selectors.
  const uint64_t sel0 = c.layout.block_first;
  std::set<std::pair<uint64_t, uint64_t>> out;
  for (uint64_t row = 0; row < w.num_rows; ++row) {
    const test::RowValues values = [&](uint64_t col, bool next) {
      // The row after the last is row 0, so transition constraints are also evaluated across the
      // wrap.
      const uint64_t r = next ? (row + 1) % w.num_rows : row;
      const auto [phys, bit] = map.at(col);
      if (phys >= sel0) return B128(w.selectors[phys - sel0][r], 0);
      const uint32_t word = w.word(r, phys);
      return B128(bit == 32 ? word : (word >> bit) & 1, 0);
    };
    const std::vector<B128> roots = test::eval_ast_roots(c.def.constraint_ast, values);
    for (uint64_t i = 0; i < roots.size(); ++i)
      if (!roots[i].is_zero()) out.insert({row, i});
  }
  return out;
}

// The compressions are independent: the second and third start from random states, not from the
// previous output. The first state is overwritten only after all the draws, which leaves the other
// random words unchanged.
std::vector<test::Sha256Compression> three_compressions() {
  std::mt19937 rng(22);
  std::vector<test::Sha256Compression> blocks(3);
  for (auto& b : blocks) {
    for (auto& x : b.state_in) x = rng();
    for (auto& x : b.message) x = rng();
  }
  for (unsigned i = 0; i < 8; ++i) blocks[0].state_in[i] = test::reference_sha256_iv(i);
  return blocks;
}

TEST(Sha256Witness, HonestRowsSatisfyEveryRoot) {
  const auto blocks = three_compressions();
  for (uint64_t r : ROUNDS) {
    SCOPED_TRACE(r);
    const uint64_t rows_per_block = 64 / r;
    // Three blocks round up to the room of four: 192 rows become 256 for R = 1, and 12 become 16
    // for R = 16. The rows past the third block must satisfy the constraints too.
    const uint64_t rows = std::bit_ceil(3 * rows_per_block);
    const test::Sha256Witness w = test::sha256_witness(blocks, r, rows);
    EXPECT_EQ(w.columns().size(), 35 + 16 * r);
    for (size_t b = 0; b < 3; ++b) {
      const auto out = test::reference_sha256_rounds(blocks[b].state_in, blocks[b].message);
      // Physical columns 24..31 are state_out, after 8 state and 16 message words. The final
      // output is expected already on the block's second row, not just at its end.
      for (unsigned k = 0; k < 8; ++k) EXPECT_EQ(w.word(b * rows_per_block + 1, 24 + k), out[k]);
    }
    EXPECT_TRUE(broken(chiplet_of(r), w).empty());
  }
}

// One flipped bit on row rho (block 1, row 1) breaks the named root on the named row, and no
// root outside rows rho - 1 and rho.
TEST(Sha256Witness, FlipsBreakTheirRoots) {
  const auto blocks = three_compressions();
  for (uint64_t r : {1u, 4u, 16u}) {
    SCOPED_TRACE(r);
    const Sha256Chiplet& c = chiplet_of(r);
    const Sha256Layout& l = c.layout;
    // j picks the last round of the row, base its first root and block the first of the 40 block
    // roots. For R = 4: rho = 17, j = 3, base = 1440, block = 1920.
    const uint64_t rpb = 64 / r, rho = rpb + 1, j = r - 1, base = 480 * j, block = 480 * r;
    const test::Sha256Witness honest = test::sha256_witness(blocks, r, std::bit_ceil(3 * rpb));
    struct Flip {
      std::string what;
      uint64_t col;
      unsigned bit;
      uint64_t row;   // of the named root
      uint64_t root;
    };
    // state_in, message and state_out are read as next-row values by the named roots, so their
    // flips show on rho - 1. That is the first row of block 1, where the not-last selector is on.
    // The per-round words show on rho itself.
    std::vector<Flip> flips = {
        {"state_in", l.state_in + 5, 4, rho - 1, block + 3 * 5},
        {"message", l.message + 11, 0, rho - 1, block + 24 + 11},
        {"state_out", l.state_out + 2, 31, rho - 1, block + 3 * 2 + 1},
        {"new_a", l.new_a + j, 3, rho, base + 320 + 3},
        {"new_e", l.new_e + j, 30, rho, base + 288 + 30},
        {"new_w", l.new_w + j, 7, rho, base + 448 + 7},
        {"ch", l.ch + j, 5, rho, base + 5},
        {"maj", l.maj + j, 9, rho, base + 32 + 9},
        {"round constant", l.round_constants + j, 12, rho, base + 288 + 12},
    };
    for (unsigned n = 0; n < 10; ++n) {
      for (unsigned bit : {6u, 31u}) {
        // Carry roots are split by the new_e and new_a families at 288 and 320: carries 0..6 start
        // at 64, carries 7..9 at 352. For R = 4, carry 8 and bit 31 give 1440 + 352 + 32 + 31 =
        // 1855.
        const uint64_t first = n < 7 ? base + 64 + 32 * n : base + 352 + 32 * (n - 7);
        flips.push_back({"carry " + std::to_string(n), l.carries + 10 * j + n, bit, rho, first + bit});
      }
    }
    for (const Flip& f : flips) {
      // Each flip starts from a fresh copy, so that roots broken by an earlier flip cannot satisfy
      // this check.
      test::Sha256Witness w = honest;
      w.flip_bit(rho, f.col, f.bit);
      const auto bad = broken(c, w);
      EXPECT_TRUE(bad.count({f.row, f.root})) << f.what << " bit " << f.bit;
      // Constraints read only their own row and the next, so a cell on rho is visible from two
      // rows. Other roots on those rows may break as well.
      for (const auto& [row, root] : bad) EXPECT_TRUE(row == rho || row + 1 == rho) << f.what << " row " << row;
    }
  }
}

}  // namespace
}  // namespace zintra
