// The Keccak kernel against the engine: proofs with the selected kernel equal the generic
// ones byte for byte (block path and direct rounds, honest and broken witnesses, every thread
// count, inline in a larger table); the builder, the direct-round form checks, and the direct
// rounds against the block path on a partial, wrapping chunk.
#include "chiplets/keccak/keccak_kernel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>

#include "chiplets/keccak/constants.h"
#include "chiplets/keccak/keccak_chiplet.h"
#include "chiplets/selection.h"
#include "field/basis.h"
#include "statement/lowering.h"
#include "sumcheck/internal/state.h"
#include "sumcheck/prove_checks.h"
#include "support/ast_builder.h"
#include "support/expect_abort.h"
#include "testkit/forwarding_kernel.h"
#include "support/random.h"
#include "testkit/keccak_witness.h"

namespace zintra {
namespace {

using sumcheck_test::expect_same;
using sumcheck_test::run_in;

// The definition is built on the first call and kept for the whole run, so the returned reference
// stays valid and each table and kernel selection shares one set of constraints.
const ChipletDef& keccak_def() {
  static const ChipletDef d = *keccak_chiplet_factory();
  return d;
}

// A zerocheck over a Keccak table: its compiled constraints plus one eq term and one term
// without eq, appended as the bus arguments append theirs.
struct Table {
  test::KeccakWitness witness;
  std::vector<ColumnData> columns;
  std::vector<std::vector<B128>> values;  // storage of value sources
  // One inner vector per state bit, filled for BitColumns. The sources hold pointers into the
  // inner buffers. When the outer vector grows it moves the inner vectors, which keeps those
  // buffers at their addresses.
  std::vector<std::vector<uint8_t>> bits;
  ConstraintAst ast;
  CompiledConstraints compiled;
  uint64_t column_offset = 0;  // of the chiplet's columns in the table
};

// The seed fixes the states, so a table can be rebuilt exactly. Callers ask for rows / 25 states:
// 32 rows give one state and leave 7 rows over, and 1024 rows give 40 states and leave 24.
std::vector<test::KeccakState> random_states(size_t n, uint64_t seed) {
  test_support::Rng rng(seed);
  std::vector<test::KeccakState> s(n);
  for (auto& st : s)
    for (auto& l : st) l = rng.next();
  return s;
}

// The witness through the chiplet's expander, the witness with every state bit as its own Bit
// column (another expander a bundle may carry), or random values in every column.
enum class Sources { Witness, BitColumns, Random };

// The chiplet's constraints over `rows` rows, preceded by `prefix` random value columns and
// two roots over them when prefix > 0 (the chiplet inline in a larger table).
std::unique_ptr<Table> make_table(uint64_t rows, Sources kind, uint64_t seed, uint64_t prefix = 0,
                                  std::function<void(test::KeccakWitness&)> edit = {}) {
  auto t = std::make_unique<Table>();
  test_support::Rng rng(seed);
  t->witness = test::keccak_witness(random_states(rows / 25, seed), rows);
  // The edit must run before the columns are taken and before any source is built. That way the
  // bit columns, lanes and expanded sources below all describe the same, possibly broken, witness.
  if (edit) edit(t->witness);
  t->columns = t->witness.columns();
  std::vector<PolyVariant> sources;
  // The prefix columns come first in the source list, so the chiplet's column c is source prefix +
  // c. The shifted constraints and column_offset rely on this.
  for (uint64_t i = 0; i < prefix; ++i) {
    t->values.push_back(rng.b128s(rows));
    sources.push_back(PolyVariant::Values(t->values.back()));
  }
  if (kind == Sources::BitColumns) {
    const test::KeccakWitness& w = t->witness;
    // Column c is bit c % 64 of lane c / 64; column 700, for example, is bit 60 of lane 10. Each
    // bit is stored as a whole byte holding 0 or 1.
    for (unsigned c = 0; c < 1600; ++c) {
      std::vector<uint8_t>& col = t->bits.emplace_back(rows);
      for (uint64_t r = 0; r < rows; ++r) col[r] = (w.lane(r, c / 64) >> (c % 64)) & 1;
    }
    for (unsigned c = 0; c < 1600; ++c)
      sources.push_back(PolyVariant::Column(ColumnType::Bit, t->bits[c].data(), rows));
    // The order of these pushes must follow the chiplet's virtual columns: 1600 state bits, 32
    // selector bits, 25 whole lanes, then the two flags. This puts round_active at 1600 + 32 + 25
    // = 1657, the control column in the builder test, and link_row at 1658.
    for (unsigned b = 0; b < 32; ++b)
      sources.push_back(PolyVariant::ExpandBit(ColumnType::B32, b, w.selector.data(), rows));
    for (unsigned l = 0; l < 25; ++l)
      sources.push_back(PolyVariant::Column(ColumnType::B64, w.lanes[l].data(), rows));
    sources.push_back(PolyVariant::Column(ColumnType::Bit, w.round_active.data(), rows));
    sources.push_back(PolyVariant::Column(ColumnType::Bit, w.link_row.data(), rows));
  } else if (kind == Sources::Witness) {
    auto expanded = keccak_expander().expand(t->columns);
    EXPECT_TRUE(expanded.ok());
    for (PolyVariant& v : *expanded) sources.push_back(std::move(v));
  } else {
    // Random values satisfy no constraint by design and have no bit or word structure behind them.
    // The kernel must then work through the block path alone, which is why the random proof case
    // expects zero direct calls.
    for (uint64_t c = 0; c < KECCAK_VIRTUAL_COLUMNS; ++c) {
      t->values.push_back(rng.b128s(rows));
      sources.push_back(PolyVariant::Values(t->values.back()));
    }
  }
  ConstraintAst ast;
  if (prefix == 0) {
    ast = keccak_def().constraint_ast;
  } else {
    // Mul(c0, c1) and Add(c2, c0), then the chiplet's roots over columns shifted by prefix.
    ast.nodes.push_back({AstNode::Column{0, false}});
    ast.nodes.push_back({AstNode::Column{1, false}});
    ast.nodes.push_back({AstNode::Mul{0, 1}});
    ast.nodes.push_back({AstNode::Column{2, false}});
    ast.nodes.push_back({AstNode::Add{3, 0}});
    ast.roots = {2, 4};
    ast.labels = {std::nullopt, std::nullopt};
    test::append_shifted(ast, keccak_def().constraint_ast, prefix);
  }
  // The trailing zero count equals log2 only for a power of two, so rows must be one; 32 rows give
  // 5 variables and an eq point of 5 coordinates.
  const uint64_t n = static_cast<uint64_t>(__builtin_ctzll(rows));
  EqSpec eq{rng.b128(), rng.b128s(n)};
  auto compiled = compile_constraints(ast, sources, eq, rng.b128());
  EXPECT_TRUE(compiled.ok());
  t->compiled = std::move(compiled).value();
  t->ast = std::move(ast);
  SumcheckProblem& p = t->compiled.problem;
  // All three vectors are stored before any source refers to them. The terms are added after
  // compilation, so root_term_offsets does not count them and they lie outside the range a kernel
  // covers. The engine has to add them to the kernel's sums itself.
  for (int i = 0; i < 3; ++i) t->values.push_back(rng.b128s(rows));
  const size_t v = t->values.size();
  p.add_term(rng.b128(), {PolyVariant::Values(t->values[v - 3]), p.sources[*p.eq_source]});
  p.add_term(rng.b128(),
             {PolyVariant::Values(t->values[v - 2]), PolyVariant::Values(t->values[v - 1])});
  t->column_offset = prefix;
  return t;
}

// Forwards to the Keccak kernel, refusing direct rounds when asked, and counts them.
using Forwarding = test::ForwardingKernel;

// Picks kernels the way a prover would for this table shape: a table without prefix is the
// chiplet's own table, and one with a prefix is a main table that holds the chiplet inline. The
// registry is built once and shared by all calls.
KernelList selected(const Table& t) {
  static const KernelRegistry registry = KernelRegistry::with_builtins();
  const CompiledConstraints& c = t.compiled;
  if (t.column_offset == 0) {
    return select_chiplet_table_kernels(registry, keccak_def(), keccak_def().constraint_ast,
                                        c.column_sources, c.root_coefficients, c.root_term_offsets);
  }
  // A main table holding the chiplet's roots from root 2, its columns from t.column_offset.
  Program p;
  p.name = "main";
  p.constraint_ast = t.ast;
  p.inline_chiplets = {keccak_def()};
  // Chiplet 0 of inline_chiplets, with its first root at 2 and its first column at the prefix
  // length. These numbers must match the AST assembled in make_table, or the column and root
  // lookup would be off.
  p.inline_chiplet_kernels = {{0, 2, t.column_offset}};
  // The layout has to list the prefix columns first, as B128 since they hold random field values,
  // so that its indices agree with the shifted columns in t.ast.
  p.virtual_column_layout.assign(t.column_offset, ColumnType::B128);
  for (ColumnType ty : keccak_def().virtual_column_layout) p.virtual_column_layout.push_back(ty);
  p.num_columns = p.virtual_column_layout.size();
  return select_main_table_kernels(registry, p, t.ast, c.column_sources, c.root_coefficients,
                                   c.root_term_offsets);
}

// Pair values of every working source on pairs [x0, x0 + 4) of the state's current round.
std::vector<PairRow> block_pairs(const SumcheckState& st, uint64_t x0) {
  // The result is indexed by source number, with an entry for every source. Linear combinations
  // are skipped and keep their default entry.
  std::vector<PairRow> pairs(st.sources().size());
  for (size_t f = 0; f < pairs.size(); ++f) {
    if (st.sources()[f].tag == source_tag::LINEAR_COMBINATION) continue;
    for (unsigned j = 0; j < 4; ++j) {
      // Pair p consists of rows 2p and 2p + 1, so lane j reads from row 2 * (x0 + j). With x0 = 4
      // and j = 1 that is pair 5, rows 10 and 11.
      const auto [lo, hi] = read_pair(st.sources(), st.pending_tensor(), f, 2 * (x0 + j));
      pairs[f].lo.lane[j] = lo;
      pairs[f].hi.lane[j] = hi;
    }
  }
  return pairs;
}

// The covered eq terms evaluated naively at every round point on one pair.
std::vector<B128> naive_covered(const SumcheckState& st, TermRange range, uint64_t pair) {
  // Each source is read at most once per pair and then reused for every term and point.
  std::vector<std::optional<std::pair<B128, B128>>> read(st.sources().size());
  std::vector<B128> sums(st.points().size());
  for (uint64_t t = range.start; t < range.end; ++t) {
    const TermView term = st.eq_terms()[t];
    for (size_t w = 0; w < sums.size(); ++w) {
      const B128 x = st.points()[w];
      B128 q = term.coeff;
      for (uint32_t f : term.source_indices) {
        if (!read[f]) read[f] = read_pair(st.sources(), st.pending_tensor(), f, 2 * pair);
        const auto [lo, hi] = *read[f];
        // The line through the pair: lo at x = 0 and hi at x = 1. In characteristic 2, lo + hi is
        // the difference of the two, so no subtraction is needed.
        q *= lo + x * (lo + hi);
      }
      sums[w] += q;
    }
  }
  return sums;
}

// Every block from the first point asked for: a start past point 2 still moves the rows
// through points 2, 3, ... before it, and the points below it stay untouched.
TEST(KeccakKernelTest, BlockPathEqualsTheCoveredTerms) {
  for (Sources kind : {Sources::Witness, Sources::Random}) {
    const auto t = make_table(32, kind, 77);
    KernelList list = selected(*t);
    ASSERT_EQ(list.size(), 1u);
    const ChipletKernel& k = *list[0];
    SumcheckState st(t->compiled.problem);
    const uint64_t np = st.points4().size();
    ASSERT_GT(np, 4u);
    for (int round = 0; round < 2; ++round) {
      // The same round is evaluated again for each starting point, with a fresh round state each
      // time, so nothing carries over from one start to the next.
      for (uint64_t skip : {0, 1, 2, 3, 4}) {
        auto state = k.new_round_state();
        std::vector<LaneRow> out(16);
        for (uint64_t x0 = 0; x0 < st.current_len() / 2; x0 += 4) {
          // Clearing the rows before each block is what lets the zero check below skip show that
          // the kernel wrote nothing there.
          std::fill(out.begin(), out.end(), LaneRow{});
          const std::vector<PairRow> pairs = block_pairs(st, x0);
          k.evaluate_round(pairs, st.points4(), np, out, skip, *state);
          for (unsigned j = 0; j < 4 && x0 + j < st.current_len() / 2; ++j) {
            const std::vector<B128> want = naive_covered(st, k.covered_term_indices(), x0 + j);
            for (unsigned w = 0; w < np; ++w) {
              EXPECT_EQ(out[w].lane[j], w < skip ? B128::zero() : want[w])
                  << "round " << round << " skip " << skip << " pair " << x0 + j << " w " << w;
              // In round 0 the points 0 and 1 are real table rows, where an honest witness meets
              // every constraint, so the covered sum is zero. After a fold the values are mixtures
              // of rows and this no longer has to hold.
              if (kind == Sources::Witness && round == 0 && w < 2) {
                EXPECT_TRUE(want[w].is_zero());
              }
            }
          }
        }
      }
      // Folding halves the table, so the second pass checks 8 pairs instead of 16, on values that
      // now depend on a challenge.
      st.fold(test_support::Rng(round).b128());
    }
  }
}

TEST(KeccakKernelTest, ProofsEqualTheGenericEngine) {
  // prefix is last and has a default, so just the inline case sets it. direct_calls is the exact
  // number of rounds the kernel must take directly: a kernel that silently falls back to the block
  // path would still give equal proofs, and this count is what exposes it.
  struct Case {
    const char* what;
    uint64_t rows;
    Sources kind;
    std::function<void(test::KeccakWitness&)> edit;
    bool direct;       // the kernel may take rounds 0 and 1
    int direct_calls;  // expected per run
    uint64_t prefix = 0;
  };
  // Broken witnesses matter as much as honest ones here: their constraint sums need not vanish, so
  // an error that zeros would hide shows up in the proof. Separate bit columns allow one direct
  // round where the expander's sources allow two.
  const Case cases[] = {
      {"honest 32", 32, Sources::Witness, {}, true, 2},
      {"honest 1024", 1024, Sources::Witness, {}, true, 2},
      {"flipped 32", 32, Sources::Witness,
       [](test::KeccakWitness& w) { w.flip_state_bit(7, 12, 40); }, true, 2},
      {"flipped 1024", 1024, Sources::Witness,
       [](test::KeccakWitness& w) { w.flip_selector_bit(530, 3); }, true, 2},
      {"random 32", 32, Sources::Random, {}, true, 0},
      {"bit columns 32", 32, Sources::BitColumns,
       [](test::KeccakWitness& w) { w.flip_state_bit(20, 3, 9); }, true, 1},
      {"refusing 32", 32, Sources::Witness, {}, false, 0},
      {"inline 32", 32, Sources::Witness, {}, true, 2, 3},
  };
  uint64_t seed = 2100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto t = make_table(c.rows, c.kind, seed++, c.prefix, c.edit);
    const SumcheckProblem& p = t->compiled.problem;
    // One run without a kernel, on one thread, is the reference for every thread count below.
    const auto plain = run_in(1, p);
    for (size_t threads : {1, 3, 8}) {
      SCOPED_TRACE(testing::Message() << threads << " threads");
      // The counter starts at zero for each run and outlives the kernels that hold a reference to
      // it. It is atomic because the run may use several threads.
      std::atomic<int> calls{0};
      // The callback builds a new kernel list for the run and wraps each kernel, so the wrapper
      // can refuse direct rounds and count those taken.
      const auto with = run_in(threads, p, [&] {
        KernelList list = selected(*t);
        EXPECT_EQ(list.size(), 1u);
        KernelList out;
        for (auto& k : list)
          out.push_back(std::make_unique<Forwarding>(std::move(k), c.direct, calls));
        return out;
      });
      expect_same(plain.first, with.first);
      EXPECT_EQ(plain.second, with.second);
      EXPECT_EQ(calls.load(), c.direct_calls);
    }
  }
}

}  // namespace
}  // namespace zintra

namespace zintra {
namespace {

// Every key the builder reads: (col, next) -> 2 col + next.
SourceColumnMap::Table full_map() {
  // Current-row ids are even and next-row ids odd, so a mixed-up row is visible in the id. The
  // 1600 state bits appear for both rows, 24 selector bits and the control column for the current
  // row only: 3200 + 24 + 1 = 3225 keys.
  SourceColumnMap::Table m;
  for (uint64_t c = 0; c < 1600; ++c) {
    m[ColumnRef{c, false}] = 2 * c;
    m[ColumnRef{c, true}] = 2 * c + 1;
  }
  for (uint64_t k = 0; k < 24; ++k) m[ColumnRef{1600 + k, false}] = 2 * (1600 + k);
  m[ColumnRef{1657, false}] = 2 * 1657;
  return m;
}

TEST(KeccakKernelTest, Builder) {
  test_support::Rng rng(5);
  const std::vector<B128> coeffs = rng.b128s(1625);
  // One offset more than there are roots, because root i owns terms [offsets[i], offsets[i + 1])
  // and the last root needs an end.
  std::vector<uint64_t> offsets(1626);
  for (uint64_t i = 0; i < offsets.size(); ++i) offsets[i] = 3 * i + 1;
  const SourceColumnMap::Table full = full_map();
  EXPECT_EQ(full.size(), 3225u);

  // Removing a single key must make the builder return null. The keys tried are the first state
  // bit, the last state bit of the next row, the last selector bit that is used, and the control
  // column.
  for (const ColumnRef key : {ColumnRef{0, false}, ColumnRef{1599, true}, ColumnRef{1623, false},
                              ColumnRef{1657, false}}) {
    SourceColumnMap::Table m = full;
    m.erase(key);
    EXPECT_EQ(keccak_kernel_builder(SourceColumnMap(m), coeffs, offsets), nullptr)
        << key.col_index << key.next_row;
  }
  const SourceColumnMap::Table empty;
  EXPECT_EQ(keccak_kernel_builder(SourceColumnMap(empty), coeffs, offsets), nullptr);
  const SourceColumnMap map(full);
  // Coefficients or offsets that are one short are refused as well: the counts must be 1625 and
  // 1626.
  EXPECT_EQ(keccak_kernel_builder(map, std::span(coeffs).first(1624), offsets), nullptr);
  EXPECT_EQ(keccak_kernel_builder(map, coeffs, std::span(offsets).first(1625)), nullptr);

  const auto built = keccak_kernel_builder(map, coeffs, offsets);
  ASSERT_NE(built, nullptr);
  const auto& k = dynamic_cast<const KeccakKernel&>(*built);
  // The first 25 roots stay with the generic engine and the kernel takes the 1600 after them. With
  // offsets 3i + 1 that is the term range [76, 4876), and the alphas are the coefficients from
  // index 25 on.
  EXPECT_EQ(k.covered_term_indices().start, offsets[25]);
  EXPECT_EQ(k.covered_term_indices().end, offsets[1625]);
  EXPECT_TRUE(std::equal(k.alphas().begin(), k.alphas().end(), coeffs.begin() + 25));
  EXPECT_EQ(k.alphas().size(), 1600u);
  const std::span<const uint32_t> ids = k.source_indices();
  ASSERT_EQ(ids.size(), 3225u);
  EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
  EXPECT_EQ(ids.front(), 0u);
  EXPECT_EQ(ids.back(), 2u * 1657);
  // The id tables are indexed 320 * a + 64 * b + bit for keccak_state_col(a, b, bit). The first
  // check reads entry 320 + 128 + 3 = 451; the second also expects the odd id of a next-row
  // source.
  EXPECT_EQ(k.current_ids()[320 * 1 + 64 * 2 + 3], 2 * keccak_state_col(1, 2, 3));
  EXPECT_EQ(k.next_ids()[320 * 4 + 64 * 0 + 9], 2 * keccak_state_col(4, 0, 9) + 1);
  EXPECT_EQ(k.control_id(), 2u * 1657);

  for (unsigned z = 0; z < 64; ++z) {
    // Round constants have bits only at positions 2^j - 1, so the other 57 positions must have no
    // selectors. For a used position, the ids list the rounds whose constant has that bit, in
    // ascending round order.
    const bool used = z == 0 || z == 1 || z == 3 || z == 7 || z == 15 || z == 31 || z == 63;
    EXPECT_EQ(k.rc_selector_counts()[z] != 0, used) << z;
    uint64_t j = 0;
    for (unsigned t = 0; t < 24; ++t) {
      if (KECCAK_ROUND_CONSTANTS[t] >> z & 1) {
        EXPECT_EQ(k.rc_selector_ids()[z][j++], 2 * (1600 + t));
      }
    }
    EXPECT_EQ(k.rc_selector_counts()[z], j);
  }
  EXPECT_EQ(k.rc_selector_counts()[15], 15u);

  KernelRoundState other(ids);
  std::vector<LaneRow> out(16);
  EXPECT_ABORT(k.evaluate_round({}, {}, 2, out, 0, other), "kk01");
  EXPECT_NE(dynamic_cast<KernelRoundState*>(k.new_round_state().get()), nullptr);
}

// EXPECT_EQ does not stop the caller, so an empty list yields null, and callers must check for it
// before using the kernel. Ownership passes to the caller.
std::unique_ptr<ChipletKernel> table_kernel(const Table& t) {
  KernelList list = selected(t);
  EXPECT_EQ(list.size(), 1u);
  return list.empty() ? nullptr : std::move(list[0]);
}

// Starts from source lists the kernel accepts and changes one source at a time, so each refusal
// can be put down to that one change.
TEST(KeccakKernelTest, DirectRoundForms) {
  const auto t = make_table(32, Sources::Witness, 9);
  const auto built = table_kernel(*t);
  ASSERT_NE(built, nullptr);
  const auto& k = dynamic_cast<const KeccakKernel&>(*built);
  SumcheckState st(t->compiled.problem);
  // A copy, because the edits below must not reach the live state, which is folded later.
  const std::vector<SourceState> round0(st.sources().begin(), st.sources().end());
  EXPECT_TRUE(k.supports_direct_round(0, round0));
  EXPECT_FALSE(k.supports_direct_round(2, round0));
  {
    std::vector<SourceState> s = round0;
    s[k.current_ids()[700]].tag = source_tag::EXPAND_BIT_NEXT_ROW + 3;  // a next-row form
    EXPECT_FALSE(k.supports_direct_round(0, s));
  }
  {
    std::vector<SourceState> s = round0;
    s[k.rc_selector_ids()[31][2]].tag = source_tag::EXPAND_BIT_NEXT_ROW + 2;
    EXPECT_FALSE(k.supports_direct_round(0, s));
  }
  st.fold(test_support::Rng(1).b128());
  const std::vector<SourceState> round1(st.sources().begin(), st.sources().end());
  EXPECT_FALSE(k.supports_direct_round(0, round1));
  EXPECT_TRUE(k.supports_direct_round(1, round1));
  // Entry 640 + 192 + 5 = 837. Entry q + 64 is the same bit position in a neighbouring lane, which
  // the first edit uses as its source of wrong words.
  const uint64_t q = 320 * 2 + 64 * 3 + 5;
  const std::vector<std::function<void(SourceState&)>> edits = {
      [&](SourceState& s) { s.data = round1[k.current_ids()[q + 64]].data; },  // other words
      [&](SourceState& s) { s.bit ^= 1; },                                     // another bit
      [&](SourceState& s) { s.shift = 0; },
  };
  // After one fold a next-row source must still read the same words and the same bit as its
  // current-row partner, with a nonzero shift. Breaking any one of the three has to make round 1
  // unsupported.
  for (const auto& edit : edits) {
    std::vector<SourceState> s = round1;
    edit(s[k.next_ids()[q]]);
    EXPECT_FALSE(k.supports_direct_round(1, s));
  }
  // After the second fold no direct form is left, whichever round number is asked for.
  st.fold(test_support::Rng(2).b128());
  EXPECT_FALSE(k.supports_direct_round(2, st.sources()));
  EXPECT_FALSE(k.supports_direct_round(1, st.sources()));
}

// x_i: the canonical integer i in the internal basis.
std::vector<B128> round_points(size_t n) {
  std::vector<B128> p;
  for (uint64_t i = 0; i < n; ++i) p.push_back(to_internal(B128(i, 0)));
  return p;
}

// Coordinate 0 belongs to the variable of the current round, so the product starts at 1 and bit k
// - 1 of the pair selects point[k] or point[k] + 1. Pair 5 (binary 101) gives point[1] * (point[2]
// + 1) * point[3], then point[k] + 1 for each higher coordinate.
B128 naive_weight(const SourceState& eq, uint64_t pair) {
  B128 w = eq.scale;
  for (size_t k = 1; k < eq.point.size(); ++k)
    w *= (pair >> (k - 1)) & 1 ? eq.point[k] : eq.point[k] + B128::one();
  return w;
}

// direct_round over 100 pairs against the block path over the same pairs, eq-weighted; in
// round 0 over a 128-row table (pairs past 63 read wrapped rows), in round 1 over a 512-row
// table folded with r0.
TEST(KeccakKernelTest, DirectRoundsEqualTheBlockPath) {
  struct Case {
    uint64_t rows;
    uint64_t round;
    std::optional<B128> r0;
  };
  // Challenges 0 and 1 are the edge cases of the fold, where the folded value is exactly one of
  // the two rows; the random one mixes both.
  const Case cases[] = {{128, 0, std::nullopt},
                        {512, 1, test_support::Rng(3).b128()},
                        {512, 1, B128::zero()},
                        {512, 1, B128::one()}};
  const std::vector<B128> points = round_points(7);
  std::vector<LaneRow> points4;
  for (const B128& p : points) points4.push_back(LaneRow::broadcast(p));
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "round " << c.round << " rows " << c.rows);
    const auto t =
        make_table(c.rows, Sources::Witness, 31 + c.round, 0, [](test::KeccakWitness& w) {
          w.flip_state_bit(3, 4, 4);
          w.flip_state_bit(70, 20, 63);
          w.flip_selector_bit(101, 7);
        });
    const auto built = table_kernel(*t);
    ASSERT_NE(built, nullptr);
    SumcheckState st(t->compiled.problem);
    if (c.r0) st.fold(*c.r0);
    const std::span<const SourceState> sources = st.sources();
    const std::vector<B128>& tensor = st.pending_tensor();
    test_support::Rng rng(8);
    SourceState eq;
    eq.tag = source_tag::SCALED_EQ;
    eq.scale = rng.b128();
    // Eight coordinates leave seven for the pair index, enough for 128 pairs and so for the 100
    // used here.
    eq.point = rng.b128s(8);
    const uint64_t skip = c.round == 0 ? 2 : 1, num_points = points.size(), pairs_n = 100;

    std::vector<B128> want(num_points);
    auto state = built->new_round_state();
    const uint64_t len = st.current_len();
    for (uint64_t x0 = 0; x0 < pairs_n; x0 += 4) {
      std::vector<PairRow> pairs(sources.size());
      for (uint32_t f : built->source_indices()) {
        for (unsigned j = 0; j < 4; ++j) {
          // The wrap takes effect in round 0 only: pair 64 reads row 128 % 128 = 0. In round 1 the
          // folded table has 256 entries and the 100 pairs end at entry 199.
          const auto [lo, hi] = read_pair(sources, tensor, f, (2 * (x0 + j)) % len);
          pairs[f].lo.lane[j] = lo;
          pairs[f].hi.lane[j] = hi;
        }
      }
      std::vector<LaneRow> out(16);
      built->evaluate_round(pairs, points4, num_points, out, skip, *state);
      for (uint64_t w = skip; w < num_points; ++w)
        for (unsigned j = 0; j < 4; ++j) want[w] += naive_weight(eq, x0 + j) * out[w].lane[j];
    }
    // Without this guard the comparison could pass on sums that are all zero; the flipped bits in
    // the witness are there to prevent that.
    bool nonzero = false;
    for (const B128& v : want) nonzero |= !v.is_zero();
    EXPECT_TRUE(nonzero);
    for (uint64_t parallelism : {1, 4}) {
      std::vector<B128> acc(num_points);
      // The points are passed from skip on, but acc is indexed by the full point number. Equality
      // with want therefore also requires the entries below skip to stay zero, and the split into
      // parallel parts must not change any sum.
      built->direct_round(c.round, sources, eq, tensor, pairs_n, std::span(points).subspan(skip),
                          parallelism, acc, num_points);
      EXPECT_EQ(acc, want) << parallelism;
    }
  }
}

}  // namespace
}  // namespace zintra
