// The SHA-256 kernel: the builder's tables and refusals, the composite against an independent
// evaluation of the chiplet's constraint tree on random field rows (every term, lane by lane),
// and the block path and direct round against the engine's generic evaluation.
#include "chiplets/sha256/sha256_kernel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <stdexcept>

#include "chiplets/sha256/sha256_chiplet.h"
#include "field/basis.h"
#include "support/ast_eval.h"
#include "support/expect_abort.h"
#include "support/random.h"
#include "support/sha256_tables.h"

namespace zintra {
namespace {

const Sha256Chiplet& chiplet_of(uint64_t r) { return test::sha_chiplet(r); }

uint64_t id_of(ColumnRef c) { return 2 * c.col_index + (c.next_row ? 1 : 0); }

// Every (column, next_row) the definition's constraints read, as source 2 column + next.
SourceColumnMap::Table full_map(const ChipletDef& d) {
  SourceColumnMap::Table m;
  for (const AstNode& n : d.constraint_ast.nodes) {
    if (const auto* c = std::get_if<AstNode::Column>(&n.node)) {
      const ColumnRef key{c->col_index, c->next_row};
      m[key] = id_of(key);
    }
  }
  return m;
}

struct Built {
  std::unique_ptr<ChipletKernel> owner;
  const Sha256Kernel* kernel = nullptr;
};

Built build_kernel(uint64_t r, const SourceColumnMap::Table& map, uint64_t seed = 1) {
  const uint64_t n = 480 * r + 40;
  const std::vector<B128> alphas = test_support::Rng(seed).b128s(n);
  std::vector<uint64_t> offsets(n + 1);
  for (uint64_t i = 0; i <= n; ++i) offsets[i] = i;
  Built b;
  b.owner = sha256_kernel_builder(r, SourceColumnMap(map), alphas, offsets);
  b.kernel = dynamic_cast<const Sha256Kernel*>(b.owner.get());
  return b;
}

// The (column, next_row) behind a kernel position, for a kernel built on full_map.
ColumnRef key_at(const Sha256Kernel& k, uint32_t position) {
  const uint32_t id = k.source_indices()[position];
  return {id / 2, (id & 1) != 0};
}

// The virtual bit columns of word w of a packed group, or its value column.
std::vector<uint64_t> word_cols(const Packed& p, uint64_t w) {
  std::vector<uint64_t> cols;
  for (uint64_t i = 0; i < 32; ++i) cols.push_back(p.bits(w).at(i));
  return cols;
}
std::vector<uint64_t> table_cols(const Sha256Kernel& k, const Sha256WordTable& t) {
  std::vector<uint64_t> cols;
  for (uint32_t pos : t) {
    const ColumnRef c = key_at(k, pos);
    EXPECT_FALSE(c.next_row);
    cols.push_back(c.col_index);
  }
  return cols;
}

TEST(Sha256KernelBuilder, RoundTables) {
  using namespace sha256_table;
  struct Case {
    uint64_t r, round;
    unsigned table;
    const Packed Sha256Bits::*group;
    uint64_t word;
  };
  const Case cases[] = {
      {2, 1, A, &Sha256Bits::new_a, 0},
      {2, 1, A + 1, &Sha256Bits::state_in, 0},
      {2, 1, D, &Sha256Bits::state_in, 2},
      {2, 1, E, &Sha256Bits::new_e, 0},
      {2, 1, W2, &Sha256Bits::message, 15},
      {2, 1, W7, &Sha256Bits::message, 10},
      {2, 1, W15, &Sha256Bits::message, 2},
      {2, 1, W16, &Sha256Bits::message, 1},
      {2, 1, W, &Sha256Bits::message, 1},
      {2, 0, H, &Sha256Bits::state_in, 7},
      {2, 1, CARRY + 9, &Sha256Bits::carries, 19},
      {2, 1, K, &Sha256Bits::round_constants, 1},
      {16, 2, W2, &Sha256Bits::new_w, 0},
      {16, 7, W7, &Sha256Bits::new_w, 0},
      {16, 15, W16, &Sha256Bits::message, 15},
      {16, 15, A, &Sha256Bits::new_a, 14},
      {16, 15, D, &Sha256Bits::new_a, 11},
      {16, 15, H, &Sha256Bits::new_e, 11},
      {16, 15, NEW_W, &Sha256Bits::new_w, 15},
      {16, 9, CH, &Sha256Bits::ch, 9},
      {16, 9, MAJ, &Sha256Bits::maj, 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "R " << c.r << " round " << c.round << " table " << c.table);
    const Sha256Chiplet& ch = chiplet_of(c.r);
    const Built b = build_kernel(c.r, full_map(ch.def));
    ASSERT_NE(b.kernel, nullptr);
    ASSERT_EQ(b.kernel->tables().round_tables.size(), c.r);
    EXPECT_EQ(table_cols(*b.kernel, b.kernel->tables().round_tables[c.round].t[c.table]),
              word_cols(ch.bits.*c.group, c.word));
  }
  // The block tables for R = 16: M1 reads new_w i, W3 the last four new a and e words.
  const Sha256Chiplet& ch = chiplet_of(16);
  const Built b = build_kernel(16, full_map(ch.def));
  ASSERT_NE(b.kernel, nullptr);
  const Sha256KernelTables& t = b.kernel->tables();
  for (uint64_t i = 0; i < 16; ++i) {
    EXPECT_EQ(key_at(*b.kernel, t.msg_tables[1][i]), (ColumnRef{ch.values.new_w.at(i), false}));
    EXPECT_EQ(key_at(*b.kernel, t.msg_tables[0][i]), (ColumnRef{ch.values.message.at(i), true}));
  }
  for (uint64_t k = 0; k < 8; ++k) {
    const uint64_t fin = k < 4 ? ch.values.new_a.at(15 - k) : ch.values.new_e.at(19 - k);
    EXPECT_EQ(key_at(*b.kernel, t.word_tables[3][k]), (ColumnRef{fin, false}));
    EXPECT_EQ(key_at(*b.kernel, t.word_tables[0][k]), (ColumnRef{ch.values.state_in.at(k), true}));
    EXPECT_EQ(key_at(*b.kernel, t.word_tables[1][k]),
              (ColumnRef{ch.values.state_out.at(k), false}));
    EXPECT_EQ(key_at(*b.kernel, t.word_tables[2][k]), (ColumnRef{ch.values.state_out.at(k), true}));
  }
  EXPECT_EQ(key_at(*b.kernel, t.p), (ColumnRef{ch.block_not_last, false}));
  EXPECT_EQ(key_at(*b.kernel, t.q), (ColumnRef{ch.block_last, false}));
  const std::span<const uint32_t> ids = b.kernel->source_indices();
  EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
  EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end());
  EXPECT_EQ(ids.size(), full_map(ch.def).size());
}

TEST(Sha256KernelBuilder, RefusalsAndCoverage) {
  for (uint64_t r : {1u, 4u}) {
    SCOPED_TRACE(r);
    const Sha256Chiplet& c = chiplet_of(r);
    const uint64_t n = 480 * r + 40;
    const SourceColumnMap::Table full = full_map(c.def);
    const SourceColumnMap map(full);
    const std::vector<B128> alphas = test_support::Rng(3).b128s(n + 1);
    std::vector<uint64_t> offsets(n + 2);
    for (uint64_t i = 0; i < offsets.size(); ++i) offsets[i] = 5 + 2 * i;
    const std::span<const B128> a(alphas);
    const std::span<const uint64_t> o(offsets);
    EXPECT_EQ(sha256_kernel_builder(r, map, a.first(n - 1), o), nullptr);
    EXPECT_EQ(sha256_kernel_builder(r, map, a, o), nullptr);
    EXPECT_EQ(sha256_kernel_builder(r, map, a.first(n), o.first(n)), nullptr);
    EXPECT_EQ(sha256_kernel_builder(3, map, a.first(n), o), nullptr);
    for (const ColumnRef key :
         {ColumnRef{c.bits.carries.bits(10 * r - 1).at(31), false},
          ColumnRef{c.values.message.at(0), true}, ColumnRef{c.values.state_out.at(7), false},
          ColumnRef{c.block_last, false}}) {
      SourceColumnMap::Table m = full;
      ASSERT_EQ(m.erase(key), 1u);
      EXPECT_EQ(sha256_kernel_builder(r, SourceColumnMap(m), a.first(n), o), nullptr)
          << key.col_index << " " << key.next_row;
    }
    SourceColumnMap::Table wide = full;
    wide[ColumnRef{c.values.new_w.at(0), false}] = uint64_t{1} << 32;
    EXPECT_EQ(sha256_kernel_builder(r, SourceColumnMap(wide), a.first(n), o), nullptr);

    const auto k = sha256_kernel_builder(r, map, a.first(n), o.first(n + 1));
    ASSERT_NE(k, nullptr);
    EXPECT_EQ(k->covered_term_indices().start, 5u);
    EXPECT_EQ(k->covered_term_indices().end, 5u + 2 * n);
    const Built whole = build_kernel(r, full);
    EXPECT_EQ(whole.owner->covered_term_indices().start, 0u);
    EXPECT_EQ(whole.owner->covered_term_indices().end, n);

    KernelRoundState other(k->source_indices());
    std::vector<LaneRow> out(16);
    EXPECT_ABORT(k->evaluate_round({}, {}, 2, out, 0, other), "kh01");
  }
}

// Random field rows for every source of a kernel built on full_map, and the constraint tree
// evaluated on them lane by lane (in the canonical basis the tree's evaluator works in).
struct RandomRows {
  std::vector<LaneRow> rows;
  std::vector<std::vector<B128>> roots;  // per lane, per root (internal basis)
};

RandomRows random_rows(const Sha256Chiplet& c, const Sha256Kernel& k, uint64_t seed) {
  test_support::Rng rng(seed);
  RandomRows out;
  const std::span<const uint32_t> ids = k.source_indices();
  for (size_t i = 0; i < ids.size(); ++i) {
    LaneRow row;
    for (B128& l : row.lane) l = rng.b128();
    out.rows.push_back(row);
  }
  std::map<uint32_t, size_t> position;
  for (size_t i = 0; i < ids.size(); ++i) position[ids[i]] = i;
  for (unsigned lane = 0; lane < 4; ++lane) {
    // Nodes outside every root (message bits no round reads) have no source: zero.
    const test::RowValues values = [&](uint64_t col, bool next) {
      const auto it = position.find(static_cast<uint32_t>(id_of({col, next})));
      return it == position.end() ? B128::zero() : to_canonical(out.rows[it->second].lane[lane]);
    };
    std::vector<B128> roots = test::eval_ast_roots(c.def.constraint_ast, values);
    for (B128& v : roots) v = to_internal(v);
    out.roots.push_back(std::move(roots));
  }
  return out;
}

// The composite on random rows is the coefficient-weighted sum of the tree's roots in every
// lane (base included); with a single unit coefficient it is that root; permuting the lanes
// of rows and coefficients permutes the result.
TEST(Sha256Composite, EqualsTheConstraintTree) {
  for (uint64_t r : {1u, 2u, 16u}) {
    SCOPED_TRACE(r);
    const Sha256Chiplet& c = chiplet_of(r);
    Built b = build_kernel(r, full_map(c.def));
    ASSERT_NE(b.kernel, nullptr);
    Sha256Kernel& k = const_cast<Sha256Kernel&>(*b.kernel);
    const RandomRows rr = random_rows(c, k, 40 + r);
    const uint64_t n = 480 * r + 40;
    Sha256RoundState state(k.source_indices());

    test_support::Rng rng(7);
    std::vector<LaneRow> coeffs(n);
    for (LaneRow& row : coeffs)
      for (B128& l : row.lane) l = rng.b128();
    LaneRow base;
    for (B128& l : base.lane) l = rng.b128();
    k.set_coeffs(coeffs, base);
    const LaneRow got = sha256_composite(k, rr.rows, *state.scratch);
    for (unsigned lane = 0; lane < 4; ++lane) {
      B128 want = base.lane[lane];
      for (uint64_t t = 0; t < n; ++t) want += coeffs[t].lane[lane] * rr.roots[lane][t];
      EXPECT_EQ(got.lane[lane], want) << "lane " << lane;
    }

    // Lanes rotated by one in every row and coefficient row.
    auto rotate = [](LaneRow v) { return LaneRow{{v.lane[1], v.lane[2], v.lane[3], v.lane[0]}}; };
    std::vector<LaneRow> rows2 = rr.rows, coeffs2 = coeffs;
    for (LaneRow& v : rows2) v = rotate(v);
    for (LaneRow& v : coeffs2) v = rotate(v);
    k.set_coeffs(coeffs2, rotate(base));
    EXPECT_EQ(sha256_composite(k, rows2, *state.scratch), rotate(got));

    // One term of each family in the first and the last round, and block terms.
    const uint64_t last = 480 * (r - 1);
    std::vector<uint64_t> terms;
    for (uint64_t fam = 0; fam < 15; ++fam) {
      terms.push_back(32 * fam + (fam * 7) % 32);
      terms.push_back(last + 32 * fam + 31);
    }
    for (uint64_t t : {0u, 1u, 2u, 23u, 24u, 39u}) terms.push_back(480 * r + t);
    for (uint64_t t : terms) {
      std::vector<LaneRow> unit(n);
      unit[t] = LaneRow::broadcast(B128::one());
      k.set_coeffs(unit, LaneRow{});
      const LaneRow v = sha256_composite(k, rr.rows, *state.scratch);
      for (unsigned lane = 0; lane < 4; ++lane)
        EXPECT_EQ(v.lane[lane], rr.roots[lane][t]) << "term " << t << " lane " << lane;
    }
  }
}

// The parts of the block path add up to evaluate_round for every start point and point count,
// however the parts are grouped, when each group sees only the sources its parts list (every
// other entry holds other random values) and one round state serves all the groups.
TEST(Sha256Kernel, PartsAddUpToTheBlockPath) {
  for (uint64_t r : {1u, 4u, 16u}) {
    SCOPED_TRACE(testing::Message() << "R " << r);
    const Built b = build_kernel(r, full_map(chiplet_of(r).def), 60 + r);
    ASSERT_NE(b.kernel, nullptr);
    const ChipletKernel& k = *b.owner;
    const uint64_t parts = k.round_parts();
    ASSERT_EQ(parts, r + 1);
    test_support::Rng rng(90 + r);
    auto random_pairs = [&] {
      std::vector<PairRow> pairs(k.source_indices().back() + 1);
      for (PairRow& p : pairs)
        for (unsigned l = 0; l < 4; ++l) {
          p.lo.lane[l] = rng.b128();
          p.hi.lane[l] = rng.b128();
        }
      return pairs;
    };
    const std::vector<PairRow> pairs = random_pairs();
    std::vector<LaneRow> points;
    for (uint64_t i = 0; i < 16; ++i) points.push_back(LaneRow::broadcast(to_internal(B128(i, 0))));
    std::vector<std::vector<std::pair<uint64_t, uint64_t>>> groupings = {
        {{0, parts}}, {{0, parts / 2}, {parts / 2, parts}}, {{0, 1}, {1, parts}}};
    groupings.emplace_back();
    for (uint64_t j = 0; j < parts; ++j) groupings.back().push_back({j, j + 1});
    auto state = k.new_round_state();
    struct Case {
      uint64_t skip, num_points;
    };
    for (const Case c : {Case{0, 3}, Case{1, 3}, Case{2, 3}, Case{1, 5}, Case{3, 6}, Case{0, 2}}) {
      SCOPED_TRACE(testing::Message() << "skip " << c.skip << ", " << c.num_points << " points");
      std::vector<LaneRow> want(16);
      k.evaluate_round(pairs, points, c.num_points, want, c.skip, *state);
      for (const auto& grouping : groupings) {
        std::vector<LaneRow> got(16);
        for (const auto& [first, last] : grouping) {
          std::vector<PairRow> seen = random_pairs();
          for (uint64_t j = first; j < last; ++j)
            for (uint32_t f : k.part_sources(j, j > first)) seen[f] = pairs[f];
          k.evaluate_round_parts(first, last, seen, points, c.num_points, got, c.skip, *state);
        }
        EXPECT_EQ(got, want) << grouping.size() << " groups";
      }
    }
    // Every source is some part's, and the fresh lists are the parts' lists less the one before.
    std::vector<uint32_t> all;
    for (uint64_t j = 0; j < parts; ++j) {
      const std::span<const uint32_t> ids = k.part_sources(j, false);
      EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
      all.insert(all.end(), ids.begin(), ids.end());
      if (j == 0) continue;
      const std::span<const uint32_t> before = k.part_sources(j - 1, false);
      for (uint32_t f : k.part_sources(j, true))
        EXPECT_FALSE(std::binary_search(before.begin(), before.end(), f)) << j;
    }
    std::sort(all.begin(), all.end());
    all.erase(std::unique(all.begin(), all.end()), all.end());
    EXPECT_TRUE(
        std::equal(all.begin(), all.end(), k.source_indices().begin(), k.source_indices().end()));
  }
}

}  // namespace
}  // namespace zintra
