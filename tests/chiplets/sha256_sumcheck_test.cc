// The SHA-256 kernel inside the zerocheck: with the selected kernel the engine gives the generic
// run's rounds and transcript (honest and broken witnesses, random field values, direct round 0
// taken or refused, every pool size, inline in a main table beside a Keccak stretch); the
// direct round against the eq-weighted block path, and the forms it accepts.
#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <functional>
#include <random>

#include "chiplets/keccak/keccak_chiplet.h"
#include "chiplets/selection.h"
#include "chiplets/sha256/sha256_chiplet.h"
#include "chiplets/sha256/sha256_kernel.h"
#include "field/basis.h"
#include "statement/lowering.h"
#include "sumcheck/internal/state.h"
#include "sumcheck/prove_checks.h"
#include "support/ast_builder.h"
#include "testkit/forwarding_kernel.h"
#include "support/random.h"
#include "testkit/keccak_witness.h"
#include "testkit/sha256_witness.h"

namespace zintra {
namespace {

using sumcheck_test::expect_same;
using sumcheck_test::run_in;

const ChipletDef& sha_def(uint64_t r) {
  static std::map<uint64_t, ChipletDef> defs;
  auto it = defs.find(r);
  if (it == defs.end()) it = defs.emplace(r, *sha256_chiplet_factory(r)).first;
  return it->second;
}

const ChipletDef& keccak_def() {
  static const ChipletDef d = *keccak_chiplet_factory();
  return d;
}

std::vector<test::Sha256Compression> compressions(size_t n, uint64_t seed) {
  std::mt19937 rng(static_cast<uint32_t>(seed));
  std::vector<test::Sha256Compression> blocks(n);
  for (auto& b : blocks) {
    for (auto& x : b.state_in) x = rng();
    for (auto& x : b.message) x = rng();
  }
  return blocks;
}

// The witness through the chiplet's expander, or random field values in every virtual column.
enum class Sources { Witness, Random };

struct ShaStretch {
  uint64_t r = 4;
  Sources kind = Sources::Witness;
  std::function<void(test::Sha256Witness&)> edit;
};

// A zerocheck over the chiplet's constraints (or, with a prefix or a Keccak stretch, a main
// table holding them inline), plus one eq term and one term without eq, appended as the bus
// arguments append theirs.
struct Table {
  test::Sha256Witness sha;
  test::KeccakWitness keccak;
  std::vector<std::vector<B128>> values;
  ConstraintAst ast;
  Program program;  // the main table's, when inline
  CompiledConstraints compiled;
  bool inline_table = false;
};

std::unique_ptr<Table> make_table(uint64_t rows, const ShaStretch& s, uint64_t seed,
                                  uint64_t prefix = 0, bool with_keccak = false) {
  auto t = std::make_unique<Table>();
  test_support::Rng rng(seed);
  const ChipletDef& def = sha_def(s.r);
  std::vector<PolyVariant> sources;
  auto add_random = [&](uint64_t n) {
    for (uint64_t i = 0; i < n; ++i) {
      t->values.push_back(rng.b128s(rows));
      sources.push_back(PolyVariant::Values(t->values.back()));
    }
  };
  add_random(prefix);
  t->inline_table = prefix > 0 || with_keccak;
  t->program.name = "main";
  t->program.virtual_column_layout.assign(prefix, ColumnType::B128);
  if (prefix > 0) {
    // Mul(c0, c1) and Add(c2, c0) over the prefix.
    test::AstBuilder b;
    const uint32_t c0 = b.col(0);
    b.root(b.mul(c0, b.col(1))).root(b.add(b.col(2), c0));
    t->ast = b.ast;
    t->ast.labels.assign(2, std::nullopt);
  }
  auto add_stretch = [&](const ChipletDef& d, uint64_t chiplet_idx) {
    const uint64_t col0 = t->program.virtual_column_layout.size();
    t->program.inline_chiplets.push_back(d);
    t->program.inline_chiplet_kernels.push_back({chiplet_idx, t->ast.roots.size(), col0});
    test::append_shifted(t->ast, d.constraint_ast, col0);
    for (ColumnType ty : d.virtual_column_layout) t->program.virtual_column_layout.push_back(ty);
  };
  if (with_keccak) {
    std::vector<test::KeccakState> states(rows / 25);
    for (auto& st : states)
      for (auto& l : st) l = rng.next();
    t->keccak = test::keccak_witness(states, rows);
    auto expanded = keccak_expander().expand(t->keccak.columns());
    EXPECT_TRUE(expanded.ok());
    for (PolyVariant& v : *expanded) sources.push_back(std::move(v));
    add_stretch(keccak_def(), 0);
  }
  if (s.kind == Sources::Witness) {
    t->sha = test::sha256_witness(compressions(rows / (64 / s.r) - (rows > 64 / s.r ? 1 : 0), seed),
                                  s.r, rows);
    if (s.edit) s.edit(t->sha);
    auto expanded = def.virtual_expander->expand(t->sha.columns());
    EXPECT_TRUE(expanded.ok());
    for (PolyVariant& v : *expanded) sources.push_back(std::move(v));
  } else {
    add_random(def.num_columns);
  }
  if (t->inline_table) {
    add_stretch(def, with_keccak ? 1 : 0);
  } else {
    t->ast = def.constraint_ast;
  }
  t->program.constraint_ast = t->ast;
  t->program.num_columns = t->program.virtual_column_layout.size();

  const uint64_t n = static_cast<uint64_t>(std::countr_zero(rows));
  const EqSpec eq{rng.b128(), rng.b128s(n)};
  auto compiled = compile_constraints(t->ast, sources, eq, rng.b128());
  EXPECT_TRUE(compiled.ok());
  t->compiled = std::move(compiled).value();
  SumcheckProblem& p = t->compiled.problem;
  for (int i = 0; i < 3; ++i) t->values.push_back(rng.b128s(rows));
  const size_t v = t->values.size();
  p.add_term(rng.b128(), {PolyVariant::Values(t->values[v - 3]), p.sources[*p.eq_source]});
  p.add_term(rng.b128(),
             {PolyVariant::Values(t->values[v - 2]), PolyVariant::Values(t->values[v - 1])});
  return t;
}

KernelList selected(const Table& t, uint64_t r) {
  static const KernelRegistry registry = KernelRegistry::with_builtins();
  const CompiledConstraints& c = t.compiled;
  if (!t.inline_table) {
    return select_chiplet_table_kernels(registry, sha_def(r), sha_def(r).constraint_ast,
                                        c.column_sources, c.root_coefficients, c.root_term_offsets);
  }
  return select_main_table_kernels(registry, t.program, t.ast, c.column_sources,
                                   c.root_coefficients, c.root_term_offsets);
}

TEST(Sha256SumcheckTest, ProofsEqualTheGenericEngine) {
  struct Case {
    const char* what;
    uint64_t rows;
    ShaStretch sha;
    bool direct;       // the kernels may take direct rounds
    int direct_calls;  // expected per run, over all kernels
    uint64_t prefix = 0;
    bool keccak = false;
  };
  // A flipped carry bit of the last round on block 0, row 1.
  auto flip_carry = [](uint64_t r) {
    return [r](test::Sha256Witness& w) { w.flip_bit(1, 32 + 5 * r + 10 * (r - 1) + 3, 17); };
  };
  const Case cases[] = {
      {"honest R1", 128, {1}, true, 1},
      {"honest R4", 64, {4}, true, 1},
      {"honest R16", 16, {16}, true, 1},
      {"flipped R4", 64, {4, Sources::Witness, flip_carry(4)}, true, 1},
      {"flipped message R16",
       16,
       {16, Sources::Witness, [](test::Sha256Witness& w) { w.flip_bit(2, 8 + 5, 0); }},
       true,
       1},
      {"random R1", 64, {1, Sources::Random}, true, 0},
      {"random R16", 16, {16, Sources::Random}, true, 0},
      {"refusing R4", 64, {4}, false, 0},
      {"inline R4", 64, {4, Sources::Witness, flip_carry(4)}, true, 1, 3},
      // Round 0 direct for both kernels, round 1 on the block path for both.
      {"keccak and sha R4", 32, {4}, true, 2, 0, true},
  };
  uint64_t seed = 2200;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto t = make_table(c.rows, c.sha, seed++, c.prefix, c.keccak);
    const SumcheckProblem& p = t->compiled.problem;
    const auto plain = run_in(1, p);
    for (size_t threads : {1, 3, 8}) {
      SCOPED_TRACE(testing::Message() << threads << " threads");
      std::atomic<int> calls{0};
      const auto with = run_in(threads, p, [&] {
        KernelList list = selected(*t, c.sha.r);
        EXPECT_EQ(list.size(), c.keccak ? 2u : 1u);
        KernelList out;
        for (auto& k : list)
          out.push_back(std::make_unique<test::ForwardingKernel>(std::move(k), c.direct, calls));
        return out;
      });
      expect_same(plain.first, with.first);
      EXPECT_EQ(plain.second, with.second);
      EXPECT_EQ(calls.load(), c.direct_calls);
    }
  }
}

// Pair values of the kernel's sources on pairs [x0, x0 + 4), rows taken modulo the length.
std::vector<PairRow> block_pairs(const SumcheckState& st, const ChipletKernel& k, uint64_t x0) {
  std::vector<PairRow> pairs(st.sources().size());
  for (uint32_t f : k.source_indices()) {
    for (unsigned j = 0; j < 4; ++j) {
      const auto [lo, hi] =
          read_pair(st.sources(), st.pending_tensor(), f, (2 * (x0 + j)) % st.current_len());
      pairs[f].lo.lane[j] = lo;
      pairs[f].hi.lane[j] = hi;
    }
  }
  return pairs;
}

B128 naive_weight(const SourceState& eq, uint64_t pair) {
  if (eq.point.empty()) return B128::zero();
  B128 w = eq.scale;
  for (size_t k = 1; k < eq.point.size(); ++k)
    w *= (pair >> (k - 1)) & 1 ? eq.point[k] : eq.point[k] + B128::one();
  return w;
}

// direct_round against the block path over the same pairs, eq-weighted: 100 pairs (a chunk of
// 64 and one of 36), and all 128 pairs of the table (the last pair's next row wraps to row 0);
// eq points of 8, 1 and 0 coordinates.
TEST(Sha256SumcheckTest, DirectRoundEqualsTheBlockPath) {
  const auto t =
      make_table(256,
                 {4, Sources::Witness,
                  [](test::Sha256Witness& w) {
                    w.flip_bit(3, 32 + 5 * 4 + 7, 0);    // a carry word
                    w.flip_bit(255, 0, 9);               // state_in, last row
                    w.flip_bit(0, 8 + 15, 31);           // message, row 0
                    w.flip_bit(77, 32 + 4 * 4 + 1, 20);  // maj
                    w.flip_bit(14, 24 + 3, 5);  // state_out, even row before a block's last
                  }},
                 31);
  KernelList list = selected(*t, 4);
  ASSERT_EQ(list.size(), 1u);
  const ChipletKernel& k = *list[0];
  SumcheckState st(t->compiled.problem);
  ASSERT_TRUE(k.supports_direct_round(0, st.sources()));
  std::vector<B128> points;
  for (uint64_t i = 0; i < 5; ++i) points.push_back(to_internal(B128(i, 0)));
  std::vector<LaneRow> points4;
  for (const B128& p : points) points4.push_back(LaneRow::broadcast(p));
  test_support::Rng rng(8);
  struct Case {
    uint64_t pairs;
    size_t coords;
  };
  for (const Case c : {Case{100, 8}, Case{128, 8}, Case{100, 1}, Case{64, 0}}) {
    SCOPED_TRACE(testing::Message() << c.pairs << " pairs, " << c.coords << " coordinates");
    SourceState eq;
    eq.tag = source_tag::SCALED_EQ;
    eq.scale = rng.b128();
    eq.point = rng.b128s(c.coords);
    const uint64_t num_points = points.size();
    std::vector<B128> want(num_points);
    auto state = k.new_round_state();
    for (uint64_t x0 = 0; x0 < c.pairs; x0 += 4) {
      std::vector<LaneRow> out(16);
      k.evaluate_round(block_pairs(st, k, x0), points4, num_points, out, 2, *state);
      for (uint64_t w = 2; w < num_points; ++w)
        for (unsigned j = 0; j < 4 && x0 + j < c.pairs; ++j)
          want[w] += naive_weight(eq, x0 + j) * out[w].lane[j];
    }
    EXPECT_EQ(want[0], B128::zero());
    EXPECT_EQ(want[1], B128::zero());
    EXPECT_EQ(c.coords == 0, want[2].is_zero());
    for (uint64_t parallelism : {1, 4}) {
      std::vector<B128> acc(num_points + 2);  // entries past num_points stay untouched
      k.direct_round(0, st.sources(), eq, {}, c.pairs, std::span(points).subspan(2), parallelism,
                     acc, num_points);
      EXPECT_EQ(std::vector<B128>(acc.begin(), acc.begin() + num_points), want) << parallelism;
      EXPECT_TRUE(acc[num_points].is_zero() && acc[num_points + 1].is_zero());
      std::vector<B128> later(num_points);
      k.direct_round(1, st.sources(), eq, {}, c.pairs, std::span(points).subspan(1), parallelism,
                     later, num_points);
      EXPECT_EQ(later, std::vector<B128>(num_points));
    }
  }
}

// Starting after point 2 still steps the rows over the points below: skip 4 gives the values
// at points 4 and 5 of a run from point 0.
TEST(Sha256SumcheckTest, EvaluationFromALaterPoint) {
  const auto t = make_table(16, {16, Sources::Random}, 5);
  KernelList list = selected(*t, 16);
  ASSERT_EQ(list.size(), 1u);
  SumcheckState st(t->compiled.problem);
  std::vector<LaneRow> points4;
  for (uint64_t i = 0; i < 6; ++i) points4.push_back(LaneRow::broadcast(to_internal(B128(i, 0))));
  const std::vector<PairRow> pairs = block_pairs(st, *list[0], 0);
  std::vector<LaneRow> all(16), late(16);
  auto s1 = list[0]->new_round_state(), s2 = list[0]->new_round_state();
  list[0]->evaluate_round(pairs, points4, 6, all, 0, *s1);
  list[0]->evaluate_round(pairs, points4, 6, late, 4, *s2);
  for (uint64_t w = 0; w < 16; ++w) EXPECT_EQ(late[w], w >= 4 && w < 6 ? all[w] : LaneRow{}) << w;
}

TEST(Sha256SumcheckTest, DirectRoundForms) {
  const auto t = make_table(64, {4}, 9);
  KernelList list = selected(*t, 4);
  ASSERT_EQ(list.size(), 1u);
  const auto& k = dynamic_cast<const Sha256Kernel&>(*list[0]);
  SumcheckState st(t->compiled.problem);
  const std::vector<SourceState> round0 = st.sources();
  EXPECT_TRUE(k.supports_direct_round(0, round0));
  EXPECT_FALSE(k.supports_direct_round(1, round0));
  const Sha256KernelTables& tb = k.tables();
  const std::span<const uint32_t> ids = k.source_indices();
  const uint32_t positions[] = {tb.round_tables[3].t[sha256_table::CARRY + 9][31], tb.q,
                                tb.word_tables[2][7], tb.msg_tables[1][0]};
  for (uint32_t pos : positions) {
    std::vector<SourceState> s = round0;
    s[ids[pos]].tag = source_tag::DENSE;
    EXPECT_FALSE(k.supports_direct_round(0, s)) << pos;
  }
  {
    // A value column given as bits, and a bit column given as a value column.
    std::vector<SourceState> s = round0;
    s[ids[tb.word_tables[0][0]]].tag = source_tag::EXPAND_BIT + 2;
    EXPECT_FALSE(k.supports_direct_round(0, s));
    s = round0;
    s[ids[tb.round_tables[0].t[0][0]]].tag = source_tag::COLUMN + 3;
    EXPECT_FALSE(k.supports_direct_round(0, s));
  }
  st.fold(test_support::Rng(1).b128());
  EXPECT_FALSE(k.supports_direct_round(0, st.sources()));
}

}  // namespace
}  // namespace zintra
