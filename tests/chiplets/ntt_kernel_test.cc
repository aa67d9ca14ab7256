/*
 * Tests an NTT kernel against the chiplet definition it is built from. The helpers build a
 * chiplet, give its columns made-up source ids and fill pair rows, so that kernel output can be
 * compared with constraints evaluated directly or written out by hand. The binding tests cover the
 * step from column map to kernel record: group offsets, resolved ids, rejected inputs and record
 * fields. The block tests run the kernel over sixteen points and four lanes, first on random rows,
 * then on a real trace whose constraint sum must vanish. Source ids double as indices into the
 * pair rows, so the map and the rows must be sized together.
 */
#include "chiplets/ntt/ntt_kernel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <vector>

#include "chiplets/ntt/ntt_chiplet.h"
#include "field/basis.h"
#include "support/ast_eval.h"
#include "support/expect_abort.h"
#include "support/random.h"
#include "sumcheck/interpolation.h"
#include "testkit/ntt_witness.h"

namespace zintra {
namespace {

// Throws instead of using a gtest assertion, since fatal assertions only work in functions
// returning void. The chiplet is moved out of the local optional.
NttChiplet built(const NttParams& p) {
  std::optional<NttChiplet> c = NttChiplet::build(p, p.k);
  if (!c) throw std::runtime_error("NttChiplet::build failed");
  return std::move(*c);
}

// Every virtual column at the current row -> 2 col + 5; value_in2 and mac_acc at the next row
// -> 2 col + 6.
SourceColumnMap::Table full_map(const NttLayout& l) {
  // Current-row ids are odd and next-row ids even, so the two kinds never collide: column 3 gives
  // 11 now and 12 for the next row. Ids start at 5, so an id mistaken for a column index shows up
  // as a wrong value.
  SourceColumnMap::Table m;
  for (uint64_t c = 0; c < l.virtual_width(); ++c) m[ColumnRef{c, false}] = 2 * c + 5;
  m[ColumnRef{l.value_in2, true}] = 2 * l.value_in2 + 6;
  for (uint64_t i = 0; i < l.m; ++i) m[ColumnRef{l.mac_acc.at(i), true}] = 2 * l.mac_acc.at(i) + 6;
  return m;
}

// One source id past the largest the map names.
uint64_t source_count(const SourceColumnMap::Table& table) {
  // Ids index the pair rows directly, so the count is the largest id plus one, gaps included: a
  // largest id of 12 needs 13 rows. An empty table gives 0.
  uint64_t sources = 0;
  for (const auto& e : table) sources = std::max(sources, e.second + 1);
  return sources;
}

// Random pair rows, one per source.
std::vector<PairRow> random_pairs(test_support::Rng& rng, uint64_t sources) {
  std::vector<PairRow> pairs(sources);
  // The rows of ids that the map skips are filled with random values too, so reading a wrong id
  // changes the sums instead of adding zero.
  for (PairRow& r : pairs)
    for (unsigned j = 0; j < 4; ++j) r.lo.lane[j] = rng.b128(), r.hi.lane[j] = rng.b128();
  return pairs;
}

// The round's evaluation points 0..15, each in all four lanes.
std::vector<LaneRow> broadcast_points() {
  std::vector<LaneRow> points4;
  for (uint64_t b = 0; b < 16; ++b) points4.push_back(LaneRow::broadcast(round_point(b)));
  return points4;
}

// The columns one root reads.
std::set<uint64_t> root_columns(const ConstraintAst& ast, uint32_t root) {
  // Walks the expression with an explicit stack instead of recursion. A node shared by two parents
  // is visited once per parent, and the set removes the repeated columns.
  std::set<uint64_t> cols;
  std::vector<uint32_t> stack = {root};
  while (!stack.empty()) {
    // The reference points into the node array, not the stack, so it stays valid after the pop and
    // while children are pushed.
    const AstNode& n = ast.nodes[stack.back()];
    stack.pop_back();
    if (const auto* c = std::get_if<AstNode::Column>(&n.node)) cols.insert(c->col_index);
    if (const auto* a = std::get_if<AstNode::Add>(&n.node)) stack.insert(stack.end(), {a->left, a->right});
    if (const auto* m = std::get_if<AstNode::Mul>(&n.node)) stack.insert(stack.end(), {m->left, m->right});
    if (const auto* s = std::get_if<AstNode::Scale>(&n.node)) stack.push_back(s->child);
    if (const auto* s = std::get_if<AstNode::Sum>(&n.node))
      stack.insert(stack.end(), s->children.begin(), s->children.end());
  }
  return cols;
}

TEST(NttKernelBindingTest, GroupEndsMatchTheCircuit) {
  // Each row holds running ends, so group g covers roots e[g-1] up to but excluding e[g], with
  // group 0 starting at 0. In the first row the multiplexers take 1692 - 1668 = 24 roots and the
  // last group 1712 - 1699 = 13, which is the first spare count.
  const NttGroupEnds want[4] = {{162, 324, 374, 1245, 1668, 1692, 1699, 1712},
                                {305, 610, 704, 3896, 5846, 5892, 5903, 5928},
                                {305, 610, 704, 3896, 5846, 5892, 5905, 5930},
                                {305, 610, 704, 3896, 5846, 5892, 5907, 5932}};
  const uint64_t spare[4] = {13, 25, 25, 25};
  for (size_t i = 0; i < 4; ++i) {
    const NttParams& p = NTT_REGISTERED_PARAMS[i];
    const NttChiplet chip = built(p);
    const NttGroupEnds e = ntt_term_offsets(chip.layout, p.q);
    EXPECT_EQ(e, want[i]) << i;
    const ConstraintAst& ast = chip.def.constraint_ast;
    ASSERT_EQ(ast.roots.size(), e[7]) << i;
    // The product and reduction read only the bit area; the multiplexers read the inverse
    // flag; the last group holds exactly one spare bit per root.
    const uint64_t bit_area = 32 * chip.layout.bit_words;
    const uint64_t inverse = chip.layout.flag(FLAG_INVERSE);
    // Checks that the offsets cut the root list where the kind of constraint really changes. An
    // end that is off by one puts a root in a group whose column rule it breaks.
    for (uint64_t r = 0; r < e[7]; ++r) {
      const std::set<uint64_t> cols = root_columns(ast, ast.roots[r]);
      // The set is ordered, so its last element is the largest column read, and comparing that one
      // against the bit area bounds the whole root.
      const bool ok = r < e[4]   ? *cols.rbegin() < bit_area
                      : r < e[5] ? cols.count(inverse) == 1
                      : r < e[6] ? *cols.rbegin() >= bit_area
                                 : cols == std::set<uint64_t>{chip.layout.total_bits + r - e[6]};
      EXPECT_TRUE(ok) << i << " " << r;
    }
    const SourceColumnMap::Table table = full_map(chip.layout);
    // The binding must carry source ids, not column indices, so the expected values below go
    // through the map's 2 col + 5 rule.
    const std::optional<NttColumnBinding> b = bind_ntt_columns(SourceColumnMap(table), chip.layout);
    ASSERT_TRUE(b.has_value());
    ASSERT_EQ(b->spare_bits.size(), spare[i]);
    EXPECT_EQ(b->spare_bits.front(), 2 * chip.layout.total_bits + 5);
    EXPECT_EQ(b->sum_mod.wrap, 2 * chip.layout.sum_mod.wrap + 5);
    EXPECT_EQ(b->diff_mod.check_borrows.size(), chip.layout.w + 1);
  }
}

TEST(NttKernelBindingTest, ResolveColumnRange) {
  SourceColumnMap::Table t;
  // Columns 3 to 7 get ids 30 to 70. Column 8 is left out, so a range reaching it must fail.
  for (uint64_t c = 3; c < 8; ++c) t[ColumnRef{c, false}] = 10 * c;
  t[ColumnRef{9, true}] = 1;
  const SourceColumnMap m(t);
  // A count of zero gives an empty list even though column 100 is not mapped, because there is
  // nothing to look up.
  EXPECT_EQ(resolve_column_range(m, 100, 0), NttIdList{});
  // This form takes a start and a count: 4 and 3 cover columns 4, 5 and 6.
  EXPECT_EQ(resolve_column_range(m, 4, 3), (NttIdList{40, 50, 60}));
  // The pair form is half open: {5, 8} covers columns 5, 6 and 7, and equal ends give an empty
  // list.
  EXPECT_EQ(resolve_column_range(m, {5, 8}), (NttIdList{50, 60, 70}));
  EXPECT_EQ(resolve_column_range(m, {7, 7}), NttIdList{});
  // Needs columns 6, 7 and 8. One missing column fails the whole range, and no partial list comes
  // back.
  EXPECT_FALSE(resolve_column_range(m, 6, 3).has_value());
  EXPECT_FALSE(resolve_column_range(m, 9, 1).has_value());  // only the next row is mapped
}

TEST(NttKernelBindingTest, ColumnMapAndMissingColumns) {
  for (const NttParams& p : NTT_REGISTERED_PARAMS) {
    const NttChiplet chip = built(p);
    const NttLayout& l = chip.layout;
    SourceColumnMap::Table table = full_map(l);
    const std::optional<NttIdList> map = ntt_column_map(SourceColumnMap(table), l);
    ASSERT_TRUE(map.has_value());
    // Positions in this list matter, since the wiring group reads it by index. Without MAC columns
    // it has 11 entries; otherwise the MAC-continue flag follows at 11, then four lists of m
    // entries. With m = 2 that makes 20, and the next-row accumulators start at 14.
    ASSERT_EQ(map->size(), l.m == 0 ? 11u : 12 + 4 * l.m) << p.k;
    EXPECT_EQ((*map)[5], 2 * l.value_in2 + 6);
    EXPECT_EQ((*map)[6], 2 * l.flag(FLAG_INVERSE) + 5);
    EXPECT_EQ((*map)[10], 2 * l.flag(FLAG_TERM_HOLD) + 5);
    const uint64_t mac_continue = 2 * l.flag(FLAG_MAC_CONTINUE) + 5;
    if (l.m == 0) {
      // The layout can still name this flag when m is 0, but the kernel must not list it as a
      // source.
      EXPECT_EQ(std::count(map->begin(), map->end(), mac_continue), 0);
    } else {
      EXPECT_EQ((*map)[11], mac_continue);
      EXPECT_EQ((*map)[12 + l.m], 2 * l.mac_acc.at(0) + 6);
      EXPECT_EQ(map->back(), 2 * l.out_accumulate.at(l.m - 1) + 5);
    }
    // Zero alphas and offsets are enough here, since these checks concern only which ids are found
    // and whether a record is made.
    const std::vector<B128> alphas(ntt_term_offsets(l, p.q)[7]);
    const std::vector<uint64_t> offsets(alphas.size() + 1);
    const std::optional<NttKernelRecord> rec =
        make_ntt_kernel_record(p, SourceColumnMap(table), alphas, offsets);
    ASSERT_TRUE(rec.has_value()) << p.k;
    EXPECT_EQ(rec->mac_outputs, l.m);
    EXPECT_EQ(std::count(rec->source_ids.begin(), rec->source_ids.end(), mac_continue),
              l.m == 0 ? 0 : 1);

    // Without the next-row value_in2: the bit slices still bind, but no kernel.
    table.erase(ColumnRef{l.value_in2, true});
    EXPECT_TRUE(bind_ntt_columns(SourceColumnMap(table), l).has_value());
    EXPECT_FALSE(ntt_column_map(SourceColumnMap(table), l).has_value());
    EXPECT_FALSE(make_ntt_kernel_record(p, SourceColumnMap(table), alphas, offsets).has_value());
    // Without one bit of a carry list: no binding.
    table = full_map(l);
    // Drops the second column of the last carry list, so the failure has to be noticed inside a
    // range and not just at its first column.
    table.erase(ColumnRef{l.qmul_carries.back().first + 1, false});
    EXPECT_FALSE(bind_ntt_columns(SourceColumnMap(table), l).has_value());
  }
}

TEST(NttKernelBindingTest, CountChecks) {
  const NttParams p = NTT_REGISTERED_PARAMS[1];
  const NttChiplet chip = built(p);
  const SourceColumnMap::Table table = full_map(chip.layout);
  // The last group end for this parameter set, that is, its number of roots.
  const uint64_t n = 5928;
  struct Case {
    uint64_t alphas, offsets;
    bool kernel;
  };
  // The alpha count must equal n exactly. The offsets need at least n + 1 entries, because n terms
  // have n + 1 boundaries, and surplus entries are accepted.
  const Case cases[] = {{n - 1, n + 1, false}, {n + 1, n + 2, false}, {n, n, false},
                        {n, n + 1, true},      {n, n + 5, true}};
  for (const Case& c : cases) {
    std::vector<uint64_t> offsets(c.offsets);
    // Distinct offsets show which entries are picked: the range must run from offsets[0] = 7 to
    // offsets[5928] = 17791. In the n + 5 case this proves that the end comes from index n and not
    // from the last entry.
    for (uint64_t i = 0; i < offsets.size(); ++i) offsets[i] = 7 + 3 * i;
    const std::optional<NttKernelRecord> rec = make_ntt_kernel_record(
        p, SourceColumnMap(table), std::vector<B128>(c.alphas), offsets);
    ASSERT_EQ(rec.has_value(), c.kernel) << c.alphas << " " << c.offsets;
    if (!rec) continue;
    EXPECT_EQ(rec->term_range.start, 7u);
    EXPECT_EQ(rec->term_range.end, 7 + 3 * n);
  }
}

TEST(NttKernelBindingTest, RecordFields) {
  const NttParams p = NTT_REGISTERED_PARAMS[0];
  const NttChiplet chip = built(p);
  const NttLayout& l = chip.layout;
  SourceColumnMap::Table table = full_map(l);
  test_support::Rng rng(24);
  const NttGroupEnds e = ntt_term_offsets(l, p.q);
  const std::vector<B128> alphas = rng.b128s(e[7]);
  const std::vector<uint64_t> offsets(e[7] + 1);
  std::optional<NttKernelRecord> rec =
      make_ntt_kernel_record(p, SourceColumnMap(table), alphas, offsets);
  ASSERT_TRUE(rec.has_value());
  // Bits 0, 8, 10 and 11 make 1 + 256 + 1024 + 2048 = 3329, which needs the 12 bit weights checked
  // below.
  EXPECT_EQ(rec->q_bit_positions, (std::vector<uint64_t>{0, 8, 10, 11}));
  EXPECT_EQ(rec->group_ends, e);
  EXPECT_EQ(rec->alphas, alphas);
  ASSERT_EQ(rec->alpha_lanes.size(), alphas.size());
  EXPECT_EQ(rec->alpha_lanes[17], LaneRow::broadcast(alphas[17]));
  ASSERT_EQ(rec->bit_weights.size(), 12u);
  EXPECT_EQ(rec->bit_weights[0], B128::one());
  // Weights are kept in the internal representation, so this one is converted back before it is
  // compared with 2^11 = 2048.
  EXPECT_EQ(to_canonical(rec->bit_weights[11]), B128(1u << 11, 0));
  // The multiplexer terms of bit 3.
  ASSERT_EQ(rec->mux_terms.size(), 36u);
  // Each bit owns two roots and three terms, so bit 3 has roots e[4] + 6 and e[4] + 7 and terms 9
  // to 11. The rhs bit occurs in the gated part of both roots, hence the merged weight a + b,
  // while the remainder and diff bits occur in one root each.
  const B128 a = alphas[e[4] + 6], b = alphas[e[4] + 7];
  EXPECT_EQ(rec->mux_terms[9], std::make_pair(uint64_t{2 * (l.rhs_bits + 3) + 5}, a + b));
  EXPECT_EQ(rec->mux_terms[10], std::make_pair(uint64_t{2 * (l.remainder_bits + 3) + 5}, a));
  EXPECT_EQ(rec->mux_terms[11], std::make_pair(uint64_t{2 * (l.diff_bits + 3) + 5}, b));

  // Every id of the binding and the map, ascending, once.
  std::set<uint64_t> want(rec->column_map.begin(), rec->column_map.end());
  // The chain hands out one id per call and then an empty optional, and it must stay empty when
  // called again. Counting the steps apart from the set exposes an id that is handed out twice.
  BindingIdChain chain(rec->binding);
  uint64_t walked = 0;
  while (std::optional<uint64_t> id = chain_column_ids(chain)) want.insert(*id), ++walked;
  EXPECT_FALSE(chain_column_ids(chain).has_value());
  // The slices tile the bit area: every bit once.
  EXPECT_EQ(walked, 32 * l.bit_words);
  EXPECT_EQ(std::vector<uint64_t>(rec->source_ids.begin(), rec->source_ids.end()),
            std::vector<uint64_t>(want.begin(), want.end()));

  // Two columns sharing a source: listed once.
  table[ColumnRef{l.lhs_bits, false}] = 2 * l.value_in1 + 5;
  rec = make_ntt_kernel_record(p, SourceColumnMap(table), alphas, offsets);
  ASSERT_TRUE(rec.has_value());
  EXPECT_EQ(rec->source_ids.size(), want.size() - 1);
  EXPECT_TRUE(std::is_sorted(rec->source_ids.begin(), rec->source_ids.end()));
  // An id past 32 bits is not narrowed: no kernel.
  table[ColumnRef{l.lhs_bits, false}] = (uint64_t{1} << 32) + 5;
  EXPECT_FALSE(make_ntt_kernel_record(p, SourceColumnMap(table), alphas, offsets).has_value());
}

// The kernel's lanes at points skip .. 15 against the definition's constraints evaluated on
// each lane's rows interpolated at the point.
struct BlockCheck {
  // Both members are references, so the chiplet and the table must outlive the check.
  const NttChiplet& chip;
  const SourceColumnMap::Table& table;

  // Sum of alpha_i C_i per lane at point b, from the pair rows.
  B128 naive(const std::vector<PairRow>& pairs, std::span<const B128> alphas, uint64_t b,
             unsigned lane) const {
    const B128 x = round_point(b);
    const test::RowValues row = [&](uint64_t col, bool next) {
      // The checked lookups throw if a constraint reads a column that the map does not name or a
      // row that is not there.
      const PairRow& p = pairs.at(table.at(ColumnRef{col, next}));
      const B128 lo = p.lo.lane[lane], hi = p.hi.lane[lane];
      // Addition in this field is its own inverse, so lo + (lo + hi) x is the line through lo at 0
      // and hi at 1. The AST evaluator works on canonical values, hence the conversion here and
      // the one back before the alphas are applied.
      return to_canonical(lo + (lo + hi) * x);
    };
    const std::vector<B128> roots = test::eval_ast_roots(chip.def.constraint_ast, row);
    B128 acc = B128::zero();
    for (size_t i = 0; i < roots.size(); ++i) acc += alphas[i] * to_internal(roots[i]);
    return acc;
  }
};

TEST(NttKernelBlockTest, EvaluateRoundMatchesTheConstraints) {
  test_support::Rng rng(240);
  for (size_t set = 0; set < 4; ++set) {
    const NttParams& p = NTT_REGISTERED_PARAMS[set];
    const NttChiplet chip = built(p);
    const SourceColumnMap::Table table = full_map(chip.layout);
    const std::vector<B128> alphas = rng.b128s(ntt_term_offsets(chip.layout, p.q)[7]);
    std::vector<uint64_t> offsets(alphas.size() + 1);
    const std::unique_ptr<ChipletKernel> k =
        ntt_kernel_builder(p, SourceColumnMap(table), alphas, offsets);
    ASSERT_NE(k, nullptr) << set;
    std::vector<PairRow> pairs = random_pairs(rng, source_count(table));
    const std::vector<LaneRow> points4 = broadcast_points();
    const BlockCheck check{chip, table};
    // Skip 0 is the full block, 1 to 4 start later, and 20 lies past the last point, so nothing
    // may be written.
    const uint64_t skips[] = {0, 1, 2, 4, 20};
    // One state serves all the skips and the lane check below, so rows left over from an earlier
    // call must not affect a later one.
    const std::unique_ptr<KernelRoundState> state = k->new_round_state();
    for (uint64_t skip : skips) {
      // Random starting values show that the kernel adds to the output instead of overwriting it,
      // and that skipped points stay untouched.
      std::vector<LaneRow> before(16);
      for (LaneRow& r : before)
        for (unsigned j = 0; j < 4; ++j) r.lane[j] = rng.b128();
      std::vector<LaneRow> out = before;
      // The third argument is 20 although there are only 16 points and 16 output rows; the results
      // must still match for points up to 15.
      k->evaluate_round(pairs, points4, 20, out, skip, *state);
      // Only a few points per set under the slow reference; every lane there.
      for (uint64_t b = 0; b < 16; ++b) {
        if (b < skip) {
          EXPECT_EQ(out[b], before[b]) << set << " " << skip << " " << b;
          continue;
        }
        // Skip 0 checks all sixteen points. Other skips check only the first computed point and
        // the last: for skip 4 these are 4 and 15, with 0 to 3 compared as untouched above.
        if (skip != 0 && b != skip && b != 15) continue;
        for (unsigned j = 0; j < 4; ++j)
          EXPECT_EQ(out[b].lane[j] + before[b].lane[j], check.naive(pairs, alphas, b, j))
              << set << " " << skip << " " << b << " " << j;
      }
    }
    // Lanes are independent: changing lane 2's rows leaves the other lanes' sums.
    std::vector<LaneRow> base(16), changed(16);
    k->evaluate_round(pairs, points4, 16, base, 0, *state);
    // Only the X = 0 half of lane 2 changes. At point 1 the line equals hi, so lane 2 keeps its
    // value there and that point is left out of the inequality.
    for (PairRow& r : pairs) r.lo.lane[2] = rng.b128();
    k->evaluate_round(pairs, points4, 16, changed, 0, *state);
    for (uint64_t b = 0; b < 16; ++b) {
      for (unsigned j : {0u, 1u, 3u}) EXPECT_EQ(changed[b].lane[j], base[b].lane[j]) << b;
      if (b != 1) {  // point 1 reads the X = 1 rows only
        EXPECT_NE(changed[b].lane[2], base[b].lane[2]) << b;
      }
    }
    // A state of the base type, not one made by new_round_state, must be refused with an abort
    // even though it was given the right source ids.
    KernelRoundState other(k->source_indices());
    std::vector<LaneRow> sink(16);
    EXPECT_ABORT(k->evaluate_round(pairs, points4, 16, sink, 0, other), "kn01");
  }
}

// The round state's row buffers, and the multiplexer and wiring groups, against direct reads
// of the rows and the constraints written out by hand.
TEST(NttKernelBlockTest, RowBuffersAndGroupRoutines) {
  test_support::Rng rng(241);
  const NttParams& p = NTT_REGISTERED_PARAMS[0];  // m = 0
  const NttChiplet chip = built(p);
  const SourceColumnMap::Table table = full_map(chip.layout);
  const std::vector<B128> alphas = rng.b128s(ntt_term_offsets(chip.layout, p.q)[7]);
  const std::unique_ptr<ChipletKernel> kernel = ntt_kernel_builder(
      p, SourceColumnMap(table), alphas, std::vector<uint64_t>(alphas.size() + 1));
  ASSERT_NE(kernel, nullptr);
  // Casting to a reference throws if the builder returned another kernel type, so the test cannot
  // go on with a bad record.
  const NttKernelRecord& k = dynamic_cast<const NttKernel&>(*kernel).record();
  const uint64_t sources = source_count(table);
  const std::vector<PairRow> pairs = random_pairs(rng, sources);
  const std::vector<LaneRow> points4 = broadcast_points();

  // Modular-addition rows at points 0, 1 and 3 (folded), in the gadget's list order.
  NttKernelRoundState st(k);
  const AddModIds& ids = k.binding.sum_mod;
  // Compares the six row lists and the single wrap row with the expected row of each id. The sizes
  // are checked first so that the indexing stays in bounds.
  auto expect_rows = [&](const AddModScratch& s, auto&& row, const char* what) {
    const std::pair<const NttIdList*, const std::vector<LaneRow>*> lists[6] = {
        {&ids.raw_sum, &s.sum_bits},        {&ids.raw_carries, &s.sum_carries},
        {&ids.wrapped_sum, &s.check_bits},  {&ids.wrapped_carries, &s.check_carries},
        {&ids.check_result, &s.range_bits}, {&ids.check_borrows, &s.range_borrows}};
    for (const auto& [list, rows] : lists) {
      ASSERT_EQ(rows->size(), list->size()) << what;
      for (size_t i = 0; i < list->size(); ++i) EXPECT_EQ((*rows)[i], row((*list)[i])) << what;
    }
    EXPECT_EQ(s.wrap, row(ids.wrap)) << what;
  };
  st.sum_mod.load_point0(ids, pairs);
  expect_rows(
      st.sum_mod, [&](uint64_t id) { return pairs[id].lo; }, "point 0");
  st.sum_mod.load_point1(ids, pairs);
  expect_rows(
      st.sum_mod, [&](uint64_t id) { return pairs[id].hi; }, "point 1");
  // Folds at point 2 first, so the comparison at point 3 would also show rows left from the
  // earlier fold.
  fold_kernel_rows(st, k.source_ids, pairs, points4, 2);
  fold_kernel_rows(st, k.source_ids, pairs, points4, 3);
  // Interpolates straight from the pair rows, without the state's folded buffers, so it is an
  // independent reference.
  auto at3 = [&](uint64_t id) {
    LaneRow r;
    for (unsigned j = 0; j < 4; ++j) {
      const B128 lo = pairs[id].lo.lane[j];
      r.lane[j] = lo + (lo + pairs[id].hi.lane[j]) * round_point(3);
    }
    return r;
  };
  st.sum_mod.gather(ids, st);
  expect_rows(st.sum_mod, at3, "point 3");
  // Nested lists: only the first min(buffers, id lists) are refilled.
  ASSERT_GE(k.binding.mul_sums.size(), 2u);
  // One set of buffers is shorter than the id lists and the other is one longer. The inner lists
  // also start with the wrong length, empty or three rows, and must take the length of their id
  // list.
  std::vector<std::vector<LaneRow>> two(2), many(k.binding.mul_sums.size() + 1);
  for (auto& l : many) l.assign(3, LaneRow::broadcast(B128::one()));
  gather_row_lists(two, k.binding.mul_sums, st);
  gather_row_lists(many, k.binding.mul_sums, st);
  for (size_t l = 0; l < k.binding.mul_sums.size(); ++l) {
    const NttIdList& inner = k.binding.mul_sums[l];
    ASSERT_EQ(many[l].size(), inner.size());
    for (size_t i = 0; i < inner.size(); ++i) {
      EXPECT_EQ(many[l][i], at3(inner[i]));
      if (l < 2) {
        EXPECT_EQ(two[l][i], at3(inner[i]));
      }
    }
  }
  // The extra buffer has no id list, so it must keep its three filler rows.
  EXPECT_EQ(many.back(), std::vector<LaneRow>(3, LaneRow::broadcast(B128::one())));

  // The gated halves: mode zero adds nothing, mode ONE turns the pairs into
  // addend + rhs and mul_in + diff.
  for (LaneRow& r : st.rhs_bits) r = at3(0), r.lane[0] = rng.b128();
  for (LaneRow& r : st.remainder_bits) r.lane[1] = rng.b128();
  for (LaneRow& r : st.diff_bits) r.lane[2] = rng.b128();
  std::vector<LaneRow> mux_rows(2 * k.binding.rhs_bits.size());
  EXPECT_EQ(ntt_mux_evaluator(k, st.lists, LaneRow{}, mux_rows), LaneRow{});
  std::vector<LaneRow> values(alphas.size());
  // Writes unweighted constraint values, one per root. For the multiplexer roots this leaves out
  // the part that depends on the mode, which the separate evaluator returns already weighted by
  // alpha.
  ntt_group_evaluator(k, st.lists, values);
  LaneRow gated = ntt_mux_evaluator(k, st.lists, LaneRow::broadcast(B128::one()), mux_rows);
  LaneRow want{};
  const uint64_t o4 = k.group_ends[4];
  // Adding the weighted ungated values to the gated sum must cancel the mode-zero inputs, because
  // equal terms add to zero in this field. What remains per bit is addend + rhs under the first
  // alpha and mul_in + diff under the second.
  for (size_t l = 0; l < st.rhs_bits.size(); ++l) {
    gated += mul4(k.alpha_lanes[o4 + 2 * l], values[o4 + 2 * l]);
    gated += mul4(k.alpha_lanes[o4 + 2 * l + 1], values[o4 + 2 * l + 1]);
    want += mul4(k.alpha_lanes[o4 + 2 * l], st.addend_bits[l] + st.rhs_bits[l]);
    want += mul4(k.alpha_lanes[o4 + 2 * l + 1], st.mul_in_bits[l] + st.diff_bits[l]);
  }
  EXPECT_EQ(gated, want);

  // With m = 0 the wiring group reads the first 11 map rows only; fewer abort.
  std::vector<LaneRow> packed(6), map_rows(11);
  // The wiring formulas are plain functions of their inputs, so rows of randomly chosen ids will
  // do and need not fit their columns.
  for (LaneRow& r : packed) r = at3(rng.below(sources));
  for (LaneRow& r : map_rows) r = at3(rng.below(sources));
  std::vector<LaneRow> wired(alphas.size());
  ntt_wiring_evaluator(k, std::span<const LaneRow, 6>(packed.data(), 6), map_rows, wired);
  const uint64_t o5 = k.group_ends[5];
  const LaneRow* c = map_rows.data();
  const LaneRow in_mac = mul4(c[0], c[7]);
  // The indices follow the column map order, where c[5] is the next-row value_in2, c[6] the
  // inverse flag and c[10] the term-hold flag. A form such as a + s (a + b) is a select: s = 0
  // leaves a, s = 1 leaves b. The last formula vanishes if the hold flag is zero or c[1] equals
  // c[5].
  const LaneRow by_hand[7] = {packed[1] + c[1],
                              packed[2] + c[4] + in_mac,
                              packed[0] + c[0] + in_mac,
                              mul4(c[0], c[9]),
                              packed[3] + c[2] + mul4(c[8], packed[3] + packed[4]),
                              packed[4] + c[3] + mul4(c[6], packed[4] + packed[5]),
                              mul4(c[10], c[1] + c[5])};
  for (unsigned i = 0; i < 7; ++i) EXPECT_EQ(wired[o5 + i], by_hand[i]) << i;
  // With m = 0 the group has exactly seven roots, so the slot after it belongs to the spare bits
  // and must stay zero.
  EXPECT_EQ(wired[o5 + 7], LaneRow{});
  EXPECT_ABORT(ntt_wiring_evaluator(k, std::span<const LaneRow, 6>(packed.data(), 6),
                                    std::span<const LaneRow>(map_rows).first(10), wired),
               "ntt kernel: index out of range");
}

TEST(NttKernelBlockTest, HonestRowsVanish) {
  // The k = 4 MAC: inputs a_1 .. a_4 and the term.
  const NttParams& p = NTT_REGISTERED_PARAMS[1];
  const NttChiplet chip = built(p);
  test_support::Rng rng(7);
  std::map<uint16_t, test::Poly> inputs;
  for (uint16_t label = 1; label <= 5; ++label) {
    test::Poly f{};
    // Coefficients are drawn below q, so the inputs are already reduced.
    for (uint32_t& c : f) c = static_cast<uint32_t>(rng.below(p.q));
    inputs[label] = f;
  }
  const test::NttTrace t = test::ntt_witness(chip, inputs);
  const SourceColumnMap::Table table = full_map(chip.layout);
  const std::vector<B128> alphas = rng.b128s(ntt_term_offsets(chip.layout, p.q)[7]);
  const std::unique_ptr<ChipletKernel> k =
      ntt_kernel_builder(p, SourceColumnMap(table), alphas, std::vector<uint64_t>(alphas.size() + 1));
  ASSERT_NE(k, nullptr);
  const uint64_t sources = source_count(table);
  const std::vector<LaneRow> points4 = broadcast_points();
  const std::unique_ptr<KernelRoundState> state = k->new_round_state();
  bool nonzero = false;
  ASSERT_GE(t.rows, 2u);
  // Each block covers four row pairs, one per lane, so x0 moves by 4 and a block spans eight trace
  // rows.
  for (uint64_t x0 = 0; x0 < t.rows / 2; x0 += 4) {
    std::vector<PairRow> pairs(sources);
    for (const auto& e : table) {
      for (unsigned j = 0; j < 4; ++j) {
        // Lane j has row 2 (x0 + j) at X = 0 and the row after it at X = 1; next-row columns shift
        // both by one. For x0 = 4 and j = 1, a current-row column uses rows 10 and 11 and a
        // next-row column 11 and 12. The modulo makes the last row's successor row 0.
        const uint64_t row = (2 * (x0 + j) + (e.first.next_row ? 1 : 0)) % t.rows;
        pairs[e.second].lo.lane[j] = to_internal(t.value(row, e.first.col_index));
        pairs[e.second].hi.lane[j] = to_internal(t.value((row + 1) % t.rows, e.first.col_index));
      }
    }
    std::vector<LaneRow> out(16);
    k->evaluate_round(pairs, points4, 16, out, 0, *state);
    // Points 0 and 1 are actual trace rows, where an honest witness meets each constraint, so the
    // sum is zero whatever the alphas are.
    EXPECT_EQ(out[0], LaneRow{}) << x0;
    EXPECT_EQ(out[1], LaneRow{}) << x0;
    // Between trace rows the interpolated values need not satisfy the constraints. One nonzero
    // result is enough to show that the zeros above do not come from a kernel that writes nothing.
    for (uint64_t b = 2; b < 16; ++b) nonzero |= out[b] != LaneRow{};
  }
  EXPECT_TRUE(nonzero);
}

}  // namespace
}  // namespace zintra
