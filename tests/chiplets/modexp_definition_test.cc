/*
 * Pins down the built modexp chiplet: the order and content of its constraint roots, its fixed
 * columns, its single permutation check and the fingerprint its registry entry is found by. Root
 * order is checked cheaply, by following left operands to a column at chosen roots, and then
 * closely, by rebuilding some roots by hand and comparing digests. Column and root numbers are
 * written as literals instead of being read from the chiplet's layout, so a shifted column or an
 * inserted root fails here. The tests share one chiplet built on first use; the last one also
 * builds fresh copies.
 */
#include <gtest/gtest.h>

#include <optional>
#include <utility>

#include "chiplets/fingerprint.h"
#include "chiplets/modexp/modexp_chiplet.h"
#include "chiplets/registry.h"
#include "field/canonical.h"
#include "field/basis.h"
#include "statement/fixed_column_rules.h"

namespace zintra {
namespace {

// Built on the first call and kept for the whole run, so references into its AST stay valid across
// tests. The result is unwrapped with value(), so a failed build stops the tests here.
const ModexpChiplet& chiplet() {
  static const ModexpChiplet c = std::move(build_modexp_chiplet()).value();
  return c;
}
const ConstraintAst& ast() { return chiplet().def.constraint_ast; }

// The column reached by following left operands down from a root.
std::optional<std::pair<uint64_t, bool>> leftmost_column(uint64_t root) {
  uint32_t i = ast().roots.at(root);
  for (;;) {
    const AstNode& n = ast().nodes.at(i);
    if (const auto* c = n.as<AstNode::Column>()) return std::pair{c->col_index, c->next_row};
    if (const auto* a = n.as<AstNode::Add>()) {
      i = a->left;
    } else if (const auto* m = n.as<AstNode::Mul>()) {
      i = m->left;
    } else {
      // A constant or other leaf on the left ends the walk without a column. The empty result
      // equals no expected pair, so such a root fails its case.
      return std::nullopt;
    }
  }
}

TEST(ModexpDefinitionTest, RootRangesStartWhereTheirGroupsDo) {
  ASSERT_EQ(ast().roots.size(), 3684u);
  for (uint64_t r = 0; r < ast().roots.size(); ++r) {
    // Only the first range, roots 0 and 1, carries a label. The fatal assertion on presence comes
    // first because the label is dereferenced after it.
    const bool labelled = r < 2;
    ASSERT_EQ(ast().labels.at(r).has_value(), labelled) << r;
    if (labelled) {
      EXPECT_EQ(*ast().labels[r], "boolean");
    }
  }
  // (root, the column its left operands lead to, next row): the first and last roots of
  // the ranges 2, 16, 640, 1, 6, 1,428, 1,428, 64, 96 and 3, and landmarks inside the sides.
  const struct {
    uint64_t root, column;
    bool next;
  } cases[] = {
      {0, 5512, false},    {1, 5513, false},    {2, 5360, false},    {17, 5375, false},
      {18, 128, true},     {27, 5514, false},   {28, 129, true},     {657, 5514, false},
      {658, 5376, false},  {659, 5506, false},  {664, 5511, false},  {665, 5551, false},
      {696, 5582, false},  {697, 5615, false},  {728, 5677, false},  {1751, 6700, false},
      {1752, 7725, true},  {1753, 7853, true},  {1879, 7916, true},  {1885, 8057, false},
      {1919, 7985, false}, {1920, 8329, false}, {1936, 8091, false}, {2089, 7725, false},
      {2092, 7854, false}, {2093, 5583, false}, {3313, 8125, false}, {3347, 7986, false},
      {3517, 7789, false}, {3520, 7918, false}, {3521, 7993, false}, {3584, 8056, false},
      {3585, 8457, false}, {3680, 8552, false}, {3681, 8472, false}, {3682, 8488, false},
      {3683, 5515, false},
  };
  // Range starts are running sums of the sizes: 2 + 16 + 640 = 658, then 659, 665, 2093, 3521,
  // 3585 and 3681. One root too many in a range moves each later landmark.
  for (const auto& c : cases) {
    EXPECT_EQ(leftmost_column(c.root), std::pair(c.column, c.next)) << "root " << c.root;
  }
}

// Roots written out by hand, with the column numbers of the layout, hash like the built ones.
TEST(ModexpDefinitionTest, HandWrittenRootsMatch) {
  const B128 g = chiplet().generator;
  // Each pass squares, so 32 passes give g^(2^32). Addition has characteristic 2, so with q = p +
  // 1 the factor 1 + bit * q is 1 for bit 0 and p for bit 1.
  B128 p32 = g;
  for (int i = 0; i < 32; ++i) p32 = mul_canonical(p32, p32);
  const B128 q0 = g + B128::one();
  const B128 q32 = p32 + B128::one();

  Circuit c;
  const auto x = [&](uint64_t col) { return c.input(col, false); };
  const auto nx = [&](uint64_t col) { return c.input(col, true); };
  const auto one = [&] { return c.constant(B128::one()); };
  const auto k = [&](B128 v) { return c.constant(v); };
  const uint64_t borrow_in = 5512, borrow_mid = 5513, block_last = 5515;
  // The last of the 16 columns of chain i: chain(0) is column 8472, chain(1) is 8488 and chain(5)
  // is 8552.
  const auto chain = [&](uint64_t i) { return x(8457 + 16 * i + 15); };
  std::vector<std::pair<uint64_t, Expr>> want;
  // Zero exactly when chain(0) * chain(2) * g^borrow_in equals chain(4) * g^(2^32 * borrow_mid): a
  // carry equation moved into exponents.
  want.push_back({3681, chain(0).mul(chain(2)).mul(one().add(x(borrow_in).mul(k(q0))))
                            .add(chain(4).mul(one().add(x(borrow_mid).mul(k(q32)))))});
  // The carry out is the next row's borrow_in. On a block's last row the factor 1 + block_last
  // removes it, so the carry factor is 1 there and the next block's starting bit does not enter.
  want.push_back({3682, chain(1).mul(chain(3)).mul(one().add(x(borrow_mid).mul(k(q0))))
                            .add(chain(5).mul(one().add(
                                one().add(x(block_last)).mul(nx(borrow_in)).mul(k(q32)))))});
  // Holds trivially except on a block's last row, where it forces the next row's borrow_in to 1.
  want.push_back({3683, x(block_last).mul(nx(borrow_in).add(one()))});
  // Side 1, chunk 3, step 5: modulus word 3 bits 10 and 11 on the bases <Q 2^10>, <Q 2^11>.
  want.push_back({2093 + 63 + 16 * 3 + 5,
                  x(6701 + 53).add(x(6701 + 52)
                                       .mul(one().add(x(2304 + 96 + 10).mul(x(5646 + 9).add(one()))))
                                       .mul(one().add(x(2304 + 96 + 11).mul(x(5646 + 10).add(one())))))});
  // Side 0, low window 5 and high window 5; side 1, high window 63.
  want.push_back({665 + 1087 + 10,
                  nx(7730).add(one().add(x(block_last)).mul(x(7732)).add(x(block_last))
                                   .mul(nx(5677 + 95)))});
  // Within a block slot 5 of the high window takes slot 7 (7860), a shift by two. On the last row
  // it takes slot 7 of the low window (7732) instead.
  want.push_back({665 + 1087 + 11, nx(7858).add(one().add(x(block_last)).mul(x(7860))
                                                    .add(x(block_last).mul(x(7732))))});
  // Slot 63 has no slot 65 to take from, so the next value is the constant 1 on either kind of
  // row.
  want.push_back({2093 + 1087 + 127, nx(7980).add(one())});
  // Side 1 position check 2: low window 1, carry out of 2k, <r_(2k+1)>, limb 1, shift of word 3.
  want.push_back({2093 + 1425, x(7790).mul(x(7986)).mul(chain(1)).add(x(7993 + 16 + 15).mul(x(8329 + 48 + 15)))});
  // Side 0 takes 1 for the remainder.
  want.push_back({665 + 1425, x(7726).mul(x(7985)).mul(one()).add(x(7993 + 16 + 15).mul(x(8329 + 16 + 15)))});

  // Node indices are taken before the circuit is moved into its AST, since the expressions belong
  // to the circuit.
  std::vector<std::pair<uint64_t, uint32_t>> roots;
  for (const auto& [root, e] : want) roots.push_back({root, e.index()});
  const ConstraintAst hand = std::move(c).into_ast();
  AstDigestMemo built_memo, hand_memo;
  for (const auto& [root, node] : roots) {
    // Node numbering is separate in the two ASTs, so digests are compared, never indices, and each
    // AST keeps its own memo.
    EXPECT_EQ(hash_ast_node(ast(), ast().roots[root], built_memo, 0),
              hash_ast_node(hand, node, hand_memo, 0))
        << "root " << root;
  }
}

TEST(ModexpDefinitionTest, FixedColumnsEndpointAndValidation) {
  const ChipletDef& d = chiplet().def;
  EXPECT_EQ(d.name, "ModexpChiplet");
  EXPECT_TRUE(d.boundary_constraints.empty());
  EXPECT_TRUE(d.inline_chiplets.empty());
  ASSERT_EQ(d.fixed_columns.size(), 37u);
  EXPECT_EQ(d.fixed_columns[0].shape.kind(), FixedShapeKind::FirstRow);
  EXPECT_EQ(d.fixed_columns[4].shape.kind(), FixedShapeKind::Sparse);
  // The rows listed below reach 1023, which needs 2^10 rows; a table of 2^9 must be refused.
  EXPECT_TRUE(validate_fixed_columns(d.fixed_columns, d.effective_virtual_layout(), true, 10).ok());
  EXPECT_FALSE(validate_fixed_columns(d.fixed_columns, d.effective_virtual_layout(), true, 9).ok());
  // Rows where each fixed column is 1, read back from its shape; phase k and block_last
  // agree on the rows of phase 31.
  const auto ones = [&](size_t i) {
    std::vector<uint64_t> rows;
    const FixedShape& s = d.fixed_columns[i].shape;
    if (s.kind() == FixedShapeKind::FirstRow) return std::vector<uint64_t>{0};
    if (const auto* sp = s.as<FixedShape::Sparse>()) {
      for (const auto& [row, v] : sp->pairs) {
        // Entries with a value other than one are dropped, so a wrong value shows up as a missing
        // row.
        if (v == B128::one()) rows.push_back(row);
      }
      return rows;
    }
    // Any remaining shape is taken to be a Cadence: a pattern of stride values repeated count
    // times from origin. With origin 0 and stride 32, a one at offset 31 gives rows 31, 63, 95 and
    // so on.
    const auto* cad = s.as<FixedShape::Cadence>();
    for (uint64_t m = 0; m < cad->count; ++m) {
      for (uint64_t r = 0; r < cad->stride; ++r) {
        if (cad->values[r] == B128::one()) rows.push_back(cad->origin + m * cad->stride + r);
      }
    }
    return rows;
  };
  const std::vector<uint64_t> cols = {5514, 5515, 5516, 5517, 5518};
  for (size_t i = 0; i < 37; ++i) {
    EXPECT_EQ(d.fixed_columns[i].col_idx, i < 5 ? cols[i] : 5519 + (i - 5)) << i;
  }
  std::vector<uint64_t> block_last, chain_last;
  for (uint64_t r = 31; r < 1024; r += 32) block_last.push_back(r);
  // Leaves out row 1023, the end of the last block, so 31 rows remain.
  chain_last.assign(block_last.begin(), block_last.end() - 1);
  EXPECT_EQ(ones(1), block_last);
  EXPECT_EQ(ones(2), chain_last);
  EXPECT_EQ(ones(3), std::vector<uint64_t>{511});
  // Row 543 ends the block after the one ending at 511. This fixed column is 5518, the bus
  // selector checked below, so the selector is one on a single row.
  EXPECT_EQ(ones(4), std::vector<uint64_t>{543});
  EXPECT_EQ(ones(5 + 31), block_last);
  EXPECT_EQ(ones(5 + 7).front(), 7u);
  EXPECT_EQ(ones(5 + 7).size(), 32u);

  ASSERT_EQ(d.permutation_checks.size(), 1u);
  const PermutationCheck& pc = d.permutation_checks[0];
  EXPECT_EQ(pc.bus_id, "bignum_modexp");
  EXPECT_EQ(pc.spec.selector, std::optional<uint64_t>(5518));
  EXPECT_FALSE(pc.spec.recv_selector);
  EXPECT_FALSE(pc.spec.clock_waiver);
  EXPECT_EQ(pc.spec.kind, BusKind::Permutation);
  ASSERT_EQ(pc.spec.sources.size(), 193u);
  const std::pair<uint64_t, std::string_view> groups[] = {
      {5442, "kappa_modexp_n"}, {128, "kappa_modexp_base"}, {4352, "kappa_modexp_result"}};
  // Sources come in three runs of 64 consecutive columns, each run under one challenge label.
  // Source 70 is in run 1 at offset 6, so column 128 + 6 = 134.
  for (uint64_t i = 0; i < 192; ++i) {
    const BusSource& s = pc.spec.sources[i];
    const auto* col = s.source.as<SourceKind::Column>();
    ASSERT_NE(col, nullptr) << i;
    EXPECT_EQ(col->col, groups[i / 64].first + i % 64) << i;
    EXPECT_EQ(s.challenge_label, groups[i / 64].second) << i;
  }
  const auto* rank = pc.spec.sources[192].source.as<SourceKind::EmitRank>();
  ASSERT_NE(rank, nullptr);
  EXPECT_EQ(rank->side, EmitSide::Responder);
  EXPECT_EQ(pc.spec.sources[192].challenge_label, "kappa_emit_rank");

  EXPECT_TRUE(ChipletDef::validate(d, ChipletDefOrigin::Factory).ok());
}

TEST(ModexpDefinitionTest, BuildsAreIdenticalAndTheKeyIsStored) {
  const std::optional<ChipletDef> a = modexp_chiplet_factory();
  const std::optional<ChipletDef> b = modexp_chiplet_factory();
  ASSERT_TRUE(a && b);
  const Fingerprint fa = chiplet_fingerprint(*a);
  EXPECT_EQ(fa, chiplet_fingerprint(*b));
  EXPECT_EQ(fa, chiplet_fingerprint(chiplet().def));
  EXPECT_EQ(a->constraint_ast.nodes.size(), b->constraint_ast.nodes.size());
  EXPECT_EQ(a->constraint_ast.roots, b->constraint_ast.roots);
  // Printed only if the lookup fails: the fingerprint as a comma-separated byte list. Each piece
  // is six characters plus the terminator, which fits the buffer.
  std::string hex;
  for (uint8_t byte : fa) {
    char buf[8];
    snprintf(buf, sizeof buf, "0x%02x, ", byte);
    hex += buf;
  }
  const KernelRegistry registry = KernelRegistry::with_builtins();
  const KernelRegistryEntry* entry = registry.find(fa);
  ASSERT_NE(entry, nullptr) << hex;
  // Finding the key is not enough: the entry's own factory must also build a chiplet with that
  // same fingerprint.
  const std::optional<ChipletDef> built = entry->factory();
  ASSERT_TRUE(built);
  EXPECT_EQ(chiplet_fingerprint(*built), fa);
}

}  // namespace
}  // namespace zintra
