#include "chiplets/modexp/modexp_kernel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <thread>

#include "field/basis.h"
#include "field/canonical.h"
#include "support/ast_eval.h"
#include "support/expect_abort.h"
#include "support/modexp_rows.h"
#include "support/pool_sizes.h"
#include "support/random.h"

namespace zintra {
namespace {

const ModexpChiplet& chiplet() { return test::modexp_chiplet(); }
const ConstraintAst& ast() { return chiplet().def.constraint_ast; }

// Every (column, row) the constraints read, mapped to spread-out source ids: ref i -> 3i + 2.
struct Columns {
  SourceColumnMap::Table table;
  std::map<std::pair<uint64_t, bool>, uint64_t> ids;
  uint64_t num_sources = 0;
  Columns() {
    std::vector<std::pair<uint64_t, bool>> refs;
    for (const AstNode& n : ast().nodes) {
      if (const auto* c = n.as<AstNode::Column>()) refs.push_back({c->col_index, c->next_row});
    }
    std::sort(refs.begin(), refs.end());
    refs.erase(std::unique(refs.begin(), refs.end()), refs.end());
    for (size_t i = 0; i < refs.size(); ++i) {
      ids[refs[i]] = 3 * i + 2;
      table[{refs[i].first, refs[i].second}] = 3 * i + 2;
    }
    num_sources = 3 * refs.size() + 3;
  }
};

std::vector<uint64_t> offsets(uint64_t n) {
  std::vector<uint64_t> o(n + 1);
  for (uint64_t i = 0; i <= n; ++i) o[i] = 7 + i;
  return o;
}

std::vector<B128> random_alphas(test_support::Rng& rng) {
  std::vector<B128> alphas(MODEXP_CONSTRAINTS);
  for (B128& a : alphas) a = rng.b128();
  return alphas;
}

std::vector<B128> round_points(size_t n) {
  std::vector<B128> p;
  for (uint64_t i = 0; i < n; ++i) p.push_back(to_internal(B128(i, 0)));
  return p;
}

TEST(ModexpKernelTest, BindingNeedsEveryColumnAndExactCounts) {
  const Columns cols;
  const SourceColumnMap map(cols.table);
  const std::vector<B128> alphas(3684, B128::one());
  EXPECT_TRUE(bind_modexp_columns(chiplet(), map, alphas, offsets(3684)));
  EXPECT_TRUE(modexp_kernel_builder(map, alphas, offsets(3684)));
  EXPECT_FALSE(bind_modexp_columns(chiplet(), map, std::vector<B128>(3683), offsets(3683)));
  EXPECT_FALSE(bind_modexp_columns(chiplet(), map, std::vector<B128>(3685), offsets(3685)));
  EXPECT_FALSE(bind_modexp_columns(chiplet(), map, alphas, std::vector<uint64_t>(3684)));
  // Each next-row family, and a current-row column, removed in turn.
  const ModexpLayout& l = chiplet().layout;
  const std::pair<uint64_t, bool> needed[] = {
      {l.numbers[BASE].at(5), true},      {l.partial_products[1].at(31), true},
      {l.low_windows[0].at(9), true},     {l.high_windows[1].at(0), true},
      {l.carries[CARRY_IN_LOW][0], true}, {l.carries[CARRY_IN_HIGH][1], true},
      {l.flags[BORROW_IN], true},         {l.numbers[MULTIPLIER].at(63), true},
      {l.carry_top_bits.at(50), false},   {l.digit_word, false}};
  for (const auto& [col, next] : needed) {
    SourceColumnMap::Table t = cols.table;
    ASSERT_EQ(t.erase({col, next}), 1u) << col;
    EXPECT_FALSE(bind_modexp_columns(chiplet(), SourceColumnMap(t), alphas, offsets(3684)))
        << col << (next ? "'" : "");
  }
  // A next-row key no constraint reads changes nothing; nor does an unrelated extra key.
  SourceColumnMap::Table t = cols.table;
  t[{l.digit_chains[0].at(3), true}] = 1;
  ASSERT_EQ(t.erase({l.digit_chains[0].at(3), true}), 1u);
  t[{l.digit_chains[1].at(0), true}] = 9;
  const std::optional<ModexpKernel> k =
      bind_modexp_columns(chiplet(), SourceColumnMap(t), alphas, offsets(3684));
  ASSERT_TRUE(k);
  // Source ids ascending, shared ids once; every distinct id read exactly.
  std::vector<uint32_t> want;
  for (const auto& [ref, id] : cols.ids) want.push_back(static_cast<uint32_t>(id));
  std::sort(want.begin(), want.end());
  EXPECT_EQ(std::vector<uint32_t>(k->sources.begin(), k->sources.end()), want);
  EXPECT_EQ(k->covered_term_indices().start, 7u);
  EXPECT_EQ(k->covered_term_indices().end, 7u + 3684);
  EXPECT_FALSE(k->supports_direct_round(0, {}));

  SourceColumnMap::Table wide = cols.table;
  wide[{l.digit_word, false}] = uint64_t{1} << 32;
  EXPECT_FALSE(bind_modexp_columns(chiplet(), SourceColumnMap(wide), alphas, offsets(3684)));
}

// First use from several threads at once: every caller gets the one chiplet published, with the
// parts of the chiplet built directly, and binds the kernel that chiplet gives.
TEST(ModexpKernelTest, BindingChipletPublishedOnceOnConcurrentFirstUse) {
  constexpr size_t THREADS = 8;
  const Columns cols;
  const SourceColumnMap map(cols.table);
  const std::vector<B128> alphas(MODEXP_CONSTRAINTS, B128::one());
  const std::vector<uint64_t> terms = offsets(MODEXP_CONSTRAINTS);
  std::atomic<size_t> ready{0};
  std::vector<const ModexpChiplet*> seen(THREADS);
  std::vector<std::unique_ptr<ChipletKernel>> kernels(THREADS);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < THREADS; ++t) {
    threads.emplace_back([&, t] {
      ready.fetch_add(1);
      while (ready.load() < THREADS) std::this_thread::yield();
      kernels[t] = modexp_kernel_builder(map, alphas, terms);
      seen[t] = modexp_binding_chiplet();
    });
  }
  for (std::thread& th : threads) th.join();
  ASSERT_NE(seen[0], nullptr);
  EXPECT_EQ(seen[0]->square_table, chiplet().square_table);
  EXPECT_EQ(seen[0]->generator, chiplet().generator);
  EXPECT_TRUE(seen[0]->layout == chiplet().layout);
  const std::optional<ModexpKernel> want = bind_modexp_columns(chiplet(), map, alphas, terms);
  ASSERT_TRUE(want);
  for (size_t t = 0; t < THREADS; ++t) {
    EXPECT_EQ(seen[t], seen[0]) << t;
    ASSERT_TRUE(kernels[t]) << t;
    EXPECT_TRUE(std::ranges::equal(kernels[t]->source_indices(), want->sources)) << t;
  }
  EXPECT_EQ(modexp_binding_chiplet(), seen[0]);
}

// The kernel at every requested point against sum alpha_i C_i of the constraints, evaluated
// on the same interpolated rows in the canonical basis, per lane.
TEST(ModexpKernelTest, EqualsTheWeightedConstraintsOnRandomRows) {
  const Columns cols;
  test_support::Rng rng(141);
  const std::vector<B128> alphas = random_alphas(rng);
  const std::optional<ModexpKernel> k =
      bind_modexp_columns(chiplet(), SourceColumnMap(cols.table), alphas, offsets(3684));
  ASSERT_TRUE(k);
  std::vector<PairRow> pairs(cols.num_sources);
  for (PairRow& p : pairs) {
    for (int j = 0; j < 4; ++j) {
      p.lo.lane[j] = rng.b128();
      p.hi.lane[j] = rng.b128();
    }
  }
  const std::vector<B128> xs = round_points(20);
  std::vector<LaneRow> points;
  for (const B128& x : xs) points.push_back(B128x4::broadcast(x));
  std::vector<B128> alphas_c;
  for (const B128& a : alphas) alphas_c.push_back(to_canonical(a));

  const auto expected = [&](uint64_t w, int lane) {
    const auto value = [&](uint64_t col, bool next) {
      const PairRow& p = pairs[cols.ids.at({col, next})];
      const B128 lo = p.lo.lane[lane];
      return to_canonical(lo + xs[w] * (lo + p.hi.lane[lane]));
    };
    const std::vector<B128> roots = test::eval_ast_roots(ast(), value);
    B128 sum;
    for (size_t i = 0; i < roots.size(); ++i) sum += mul_canonical(alphas_c[i], roots[i]);
    return sum;
  };
  std::vector<std::array<B128, 4>> want(9);
  for (uint64_t w = 0; w < 9; ++w)
    for (int lane = 0; lane < 4; ++lane) want[w][lane] = expected(w, lane);

  // Every instruction-set path, each point range: a call starting at 3 or 4 still builds its
  // rows from the pairs, and the state left by a longer call changes nothing.
  const std::vector<IsaPath> paths = modexp_dispatch.available();
  for (IsaPath path : paths) {
    modexp_dispatch.force(path);
    std::unique_ptr<KernelRoundState> state = k->new_round_state();
    const std::pair<uint64_t, uint64_t> ranges[] = {{0, 6}, {1, 6}, {2, 6},  {3, 5},
                                                    {4, 6}, {6, 6}, {20, 6}, {0, 9}};
    for (const auto& [skip, count] : ranges) {
      std::vector<LaneRow> out(16);
      const LaneRow mark = B128x4::broadcast(B128(5, 5));
      for (LaneRow& o : out) o = mark;
      k->evaluate_round(pairs, points, count, out, skip, *state);
      for (uint64_t w = 0; w < 16; ++w) {
        for (int lane = 0; lane < 4; ++lane) {
          const B128 got = to_canonical(out[w].lane[lane] + mark.lane[lane]);
          const B128 exp = w >= skip && w < count ? want.at(w)[lane] : B128::zero();
          EXPECT_EQ(got, exp) << isa_path_name(path) << " skip " << skip << " points " << count
                              << " point " << w << " lane " << lane;
        }
      }
    }
  }
  modexp_dispatch.force(paths.back());
  // Lanes are independent: changing lane 2 of every source leaves lanes 0, 1, 3.
  std::vector<PairRow> changed = pairs;
  for (PairRow& p : changed) p.hi.lane[2] += B128::one();
  std::unique_ptr<KernelRoundState> state = k->new_round_state();
  std::vector<LaneRow> out(16);
  k->evaluate_round(changed, points, 3, out, 0, *state);
  for (uint64_t w = 0; w < 3; ++w) {
    for (int lane : {0, 1, 3}) EXPECT_EQ(to_canonical(out[w].lane[lane]), want[w][lane]);
  }
  EXPECT_NE(to_canonical(out[1].lane[2]), want[1][2]);
}

// Direct rounds against the block path one pair at a time: every kernel source a value list, a
// next-row value list or a dense list of random entries (the sources between them of a form
// the kernel never reads), the pairs weighted by a naive eq product; for 1 to 16 pairs (partial
// blocks included), each first point, interpolation points and random ones, and every pool
// size, with the entries outside the round's points left alone.
TEST(ModexpKernelTest, DirectRoundsEqualTheBlockPathPairByPair) {
  const Columns cols;
  test_support::Rng rng(77);
  const std::vector<B128> alphas = random_alphas(rng);
  const std::optional<ModexpKernel> k =
      bind_modexp_columns(chiplet(), SourceColumnMap(cols.table), alphas, offsets(3684));
  ASSERT_TRUE(k);
  for (uint64_t pairs : {1, 2, 4, 8, 16}) {
    const uint64_t len = 2 * pairs;
    // The sources no kernel position reads are bit columns.
    std::vector<std::vector<B128>> data(cols.num_sources);
    std::vector<SourceState> sources(cols.num_sources);
    for (uint64_t f = 0; f < cols.num_sources; ++f) {
      data[f] = rng.b128s(len);
      sources[f].tag = source_tag::COLUMN;
      sources[f].data = data[f].data();
      sources[f].data_len = len;
    }
    for (size_t p = 0; p < k->sources.size(); ++p) {
      SourceState& s = sources[k->sources[p]];
      s.tag = p % 3 == 0   ? source_tag::DENSE
              : p % 3 == 1 ? source_tag::VALUES_NEXT_ROW
                           : source_tag::VALUES;
      if (s.tag == source_tag::DENSE) s.dense = DenseList(data[k->sources[p]]);
    }
    const auto entry = [&](uint64_t f, uint64_t j) {
      const SourceState& s = sources[f];
      return s.tag == source_tag::VALUES_NEXT_ROW ? data[f][(j + 1) % len] : data[f][j];
    };
    ASSERT_TRUE(k->supports_direct_round(0, sources));
    SourceState eq;
    eq.tag = source_tag::SCALED_EQ;
    eq.scale = rng.b128();
    eq.point = rng.b128s(static_cast<size_t>(__builtin_ctzll(len)));
    const auto weight = [&](uint64_t x) {
      B128 e = eq.scale;
      for (size_t i = 1; i < eq.point.size(); ++i)
        e *= ((x >> (i - 1)) & 1) ? eq.point[i] : eq.point[i] + B128::one();
      return e;
    };
    // Points 0 and 1 are 0 and 1 and each odd point is the one before plus 1, as the block
    // path takes them.
    std::vector<B128> random_points = round_points(2);
    for (const B128& x : rng.b128s(2)) {
      random_points.push_back(x);
      random_points.push_back(x + B128::one());
    }
    for (const std::vector<B128>& xs : {round_points(6), random_points}) {
      std::vector<LaneRow> lanes;
      for (const B128& x : xs) lanes.push_back(B128x4::broadcast(x));
      // The block path, pair x alone in lane 0.
      std::vector<B128> want(6);
      std::unique_ptr<KernelRoundState> state = k->new_round_state();
      for (uint64_t x = 0; x < pairs; ++x) {
        std::vector<PairRow> block(cols.num_sources);
        for (uint32_t f : k->sources) {
          block[f].lo.lane[0] = entry(f, 2 * x);
          block[f].hi.lane[0] = entry(f, 2 * x + 1);
        }
        std::vector<LaneRow> out(6);
        k->evaluate_round(block, lanes, 6, out, 0, *state);
        for (uint64_t w = 0; w < 6; ++w) want[w] += weight(x) * out[w].lane[0];
      }
      for (uint64_t first : {0, 1, 2}) {
        test_support::for_each_pool_size([&](size_t threads) {
          const B128 mark(3, 9);
          std::vector<B128> acc(7, mark);
          k->direct_round(0, sources, eq, {}, pairs, std::span<const B128>(xs).subspan(first),
                          threads, acc, 6);
          for (uint64_t w = 0; w < 7; ++w) {
            const B128 exp = w >= first && w < 6 ? want[w] : B128::zero();
            EXPECT_EQ(acc[w] + mark, exp) << pairs << " pairs, first " << first << ", point " << w;
          }
        });
      }
    }
  }
  // A kernel source of another form or of another length: no direct round.
  std::vector<SourceState> mixed(cols.num_sources);
  std::vector<B128> list(8);
  for (SourceState& s : mixed) {
    s.tag = source_tag::VALUES;
    s.data = list.data();
    s.data_len = 8;
  }
  EXPECT_TRUE(k->supports_direct_round(0, mixed));
  mixed[k->sources[5]].tag = source_tag::COLUMN;
  EXPECT_FALSE(k->supports_direct_round(0, mixed));
  mixed[k->sources[5]].tag = source_tag::VALUES;
  mixed[k->sources.back()].data_len = 4;
  EXPECT_FALSE(k->supports_direct_round(0, mixed));
}

TEST(ModexpKernelTest, HonestRowsGiveZeroAndAForeignStateAborts) {
  const Columns cols;
  test_support::Rng rng(5);
  const std::vector<B128> alphas = random_alphas(rng);
  const std::optional<ModexpKernel> k =
      bind_modexp_columns(chiplet(), SourceColumnMap(cols.table), alphas, offsets(3684));
  ASSERT_TRUE(k);
  const test::BigNum n = test::random_modulus(rng);
  const test::ModexpWitness w(n, test::random_base(rng), chiplet().layout, test::modexp_powers());
  // Lane j, point 0: row 2 (j + 510) (block boundary at 511/512); point 1: the row after.
  std::vector<PairRow> pairs(cols.num_sources);
  for (int lane = 0; lane < 4; ++lane) {
    const uint64_t row = 508 + 2 * lane;
    const std::vector<B128> v0 = w.row(row), v1 = w.row(row + 1), v2 = w.row(row + 2);
    for (const auto& [ref, id] : cols.ids) {
      const auto& [col, next] = ref;
      pairs[id].lo.lane[lane] = to_internal(next ? v1[col] : v0[col]);
      pairs[id].hi.lane[lane] = to_internal(next ? v2[col] : v1[col]);
    }
  }
  std::unique_ptr<KernelRoundState> state = k->new_round_state();
  std::vector<LaneRow> out(16);
  k->evaluate_round(pairs, std::vector<LaneRow>(3), 2, out, 0, *state);
  EXPECT_EQ(out[0], LaneRow{});
  EXPECT_EQ(out[1], LaneRow{});

  KernelRoundState foreign(k->sources);
  EXPECT_ABORT(k->evaluate_round(pairs, std::vector<LaneRow>(3), 2, out, 0, foreign), "kx01");
}

}  // namespace
}  // namespace zintra
