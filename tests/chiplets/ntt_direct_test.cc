// The NTT kernel's direct rounds: the bit-sliced primitives against naive versions, the
// decision which working sources admit the direct path, and rounds 0 and 1 computed from the
// packed words against the eq-weighted block path over the same sources.
#include "chiplets/ntt/ntt_direct.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <vector>

#include "chiplets/ntt/ntt_chiplet.h"
#include "support/expect_abort.h"
#include "support/ntt_tables.h"
#include "support/random.h"
#include "sumcheck/interpolation.h"
#include "sumcheck/internal/state.h"

namespace zintra {
namespace {

using test::NttPacking;
using test::ntt_table;

TEST(NttDirectPrimitivesTest, TransposeMatchesTheNaiveOne) {
  test_support::Rng rng(1);
  std::array<uint64_t, 64> w{};
  for (uint64_t& x : w) x = rng.next();
  // The transpose overwrites its argument, so the input is kept for the bit-by-bit comparison and
  // for the second call, which must restore it.
  const std::array<uint64_t, 64> before = w;
  bit_transpose_64(w);
  for (unsigned i = 0; i < 64; ++i)
    for (unsigned j = 0; j < 64; ++j)
      ASSERT_EQ((w[i] >> j) & 1, (before[j] >> i) & 1) << i << " " << j;
  bit_transpose_64(w);
  EXPECT_EQ(w, before);
}

// Lane t of a sliced value as a map from (X degree, w0 exponent, w1 exponent) to its bit.
using Monomials = std::map<std::array<unsigned, 3>, unsigned>;

// Word w[k][j] holds one coefficient for 64 lanes: k is the power of X, and j picks a monomial
// through the two tables. For j = 7 the total degree is 3 and the w1 exponent 1, hence w0^2 w1.
// Only set bits enter the map, so two lanes agree exactly when their maps do.
Monomials lane_of(const SlicedPoly& p, unsigned t) {
  static constexpr unsigned DEG[10] = {0, 1, 1, 2, 2, 2, 3, 3, 3, 3};
  static constexpr unsigned W1[10] = {0, 0, 1, 0, 1, 2, 0, 1, 2, 3};
  Monomials m;
  for (unsigned k = 0; k < 4; ++k)
    for (unsigned j = 0; j < 10; ++j)
      if ((p.w[k][j] >> t) & 1) m[{k, DEG[j] - W1[j], W1[j]}] ^= 1;
  return m;
}

// Coefficients are bits, so equal monomials cancel in pairs through the XOR. Powers of X above 3
// are dropped, as in the packed product, and cancelled entries are erased because a stored zero
// would make equal polynomials compare unequal.
Monomials naive_product(const Monomials& a, const Monomials& b) {
  Monomials z;
  for (const auto& [ma, ca] : a)
    for (const auto& [mb, cb] : b)
      if (ca && cb && ma[0] + mb[0] <= 3)
        z[{ma[0] + mb[0], ma[1] + mb[1], ma[2] + mb[2]}] ^= 1;
  std::erase_if(z, [](const auto& e) { return e.second == 0; });
  return z;
}

// A random value whose words of (w0, w1)-degree above `degree` are zero.
SlicedPoly random_sliced(test_support::Rng& rng, unsigned degree) {
  static constexpr unsigned DEG[10] = {0, 1, 1, 2, 2, 2, 3, 3, 3, 3};
  SlicedPoly p;
  // Combining two draws with AND leaves about a quarter of the bits set, so lanes differ in how
  // many monomials they hold.
  for (unsigned k = 0; k < 4; ++k)
    for (unsigned j = 0; j < 10; ++j)
      if (DEG[j] <= degree) p.w[k][j] = rng.next() & rng.next();
  return p;
}

TEST(NttDirectPrimitivesTest, PackedProductsMatchPerLaneProducts) {
  test_support::Rng rng(2);
  // The degrees of each pair add up to at most 3, the largest total in w0 and w1 that the packed
  // product accepts.
  for (const auto& [da, db] : {std::pair{1u, 2u}, {0u, 3u}, {2u, 1u}, {1u, 1u}}) {
    const SlicedPoly x = random_sliced(rng, da), y = random_sliced(rng, db);
    const SlicedPoly z = packed_pair_product(x, y);
    const SlicedPoly s = xor_vec20(x, y);
    for (unsigned t = 0; t < 64; ++t) {
      Monomials want = naive_product(lane_of(x, t), lane_of(y, t));
      ASSERT_EQ(lane_of(z, t), want) << da << db << " lane " << t;
      Monomials sum = lane_of(x, t);
      for (const auto& [m, c] : lane_of(y, t)) sum[m] ^= c;
      std::erase_if(sum, [](const auto& e) { return e.second == 0; });
      ASSERT_EQ(lane_of(s, t), sum);
    }
  }
  // The unit, truncation past X^3 and the degree limit.
  const SlicedPoly y = random_sliced(rng, 3);
  EXPECT_EQ(packed_pair_product(SlicedPoly::one(), y), y);
  SlicedPoly hi, lo;
  // X^3 w0 w1 times X w0 stays at degree 3 in the weights but reaches X^4, so the product is cut
  // to zero without tripping the degree limit.
  hi.w[3][4] = ~uint64_t{0};
  lo.w[1][1] = ~uint64_t{0};
  EXPECT_EQ(packed_pair_product(hi, lo), SlicedPoly{});
  // Word 3 is w0^2, whose square has degree 4 and must abort rather than lose a term.
  SlicedPoly sq;
  sq.w[0][3] = 1;
  EXPECT_ABORT(packed_pair_product(sq, sq), "ntt direct round: packed product degree above 3");

  // BitPoly: per lane the product in GF(2)[X] truncated at X^4.
  for (int rep = 0; rep < 4; ++rep) {
    BitPoly a, b;
    for (unsigned k = 0; k < 4; ++k) {
      a.m[k] = rng.next();
      b.m[k] = rng.next();
    }
    const BitPoly c = a * b;
    for (unsigned t = 0; t < 64; ++t)
      for (unsigned k = 0; k < 4; ++k) {
        unsigned bit = 0;
        // Coefficient k is the XOR of a_i b_(k-i): for k = 2 that is a0 b2 + a1 b1 + a2 b0,
        // computed separately in every lane.
        for (unsigned i = 0; i <= k; ++i) bit ^= ((a.m[i] & b.m[k - i]) >> t) & 1;
        ASSERT_EQ((c.m[k] >> t) & 1, bit);
      }
  }
}

TEST(NttDirectPrimitivesTest, MaskedCellsAddTheCoefficientAtSetBits) {
  test_support::Rng rng(3);
  const std::vector<B128> coefficients = rng.b128s(5);
  // Cells start out random, which shows that the function adds to them and does not overwrite.
  // There are 4 * 10 rows, and row 10k + j belongs to X^k times monomial j.
  std::vector<LaneCells> cells(40), want(40);
  for (size_t r = 0; r < 40; ++r)
    for (unsigned t = 0; t < 64; ++t) cells[r][t] = want[r][t] = rng.b128();
  const SlicedPoly p = random_sliced(rng, 3);
  xor_masked_cells(coefficients, 3, cells, p);
  for (unsigned k = 0; k < 4; ++k)
    for (unsigned j = 0; j < 10; ++j)
      for (unsigned t = 0; t < 64; ++t)
        if ((p.w[k][j] >> t) & 1) want[10 * k + j][t] += coefficients[3];
  EXPECT_EQ(cells, want);
  // A zero polynomial has no set bits, so the cells must keep their values whatever the
  // coefficient.
  xor_masked_cells(coefficients, 4, cells, SlicedPoly{});
  EXPECT_EQ(cells, want);
  EXPECT_ABORT(xor_masked_cells(coefficients, 5, cells, p), "ntt direct round: index out of range");
  // The last monomial of X^3 lands in row 39, so a table of 39 rows is one short.
  std::vector<LaneCells> short_table(39);
  EXPECT_ABORT(xor_masked_cells(coefficients, 0, short_table, p),
               "ntt direct round: index out of range");
}

TEST(NttDirectPrimitivesTest, PowerCellsSubstituteAsTheMonomialCells) {
  // With w0 = 1 + w1, the cells in powers of w1 give every lane's polynomial in X the value
  // the ten monomial cells give.
  test_support::Rng rng(4);
  const std::vector<B128> coefficients = rng.b128s(6);
  // Characteristic two turns w0 = 1 + w1 into a rule for every monomial: w0 w1 = w1 + w1^2, and
  // w0^3 = 1 + w1 + w1^2 + w1^3. Four powers therefore replace ten monomials, and 16 cell rows
  // replace 40.
  const B128 t1 = rng.b128(), t0 = t1 + B128::one();
  const B128 monomials[10] = {B128::one(), t0,           t1,           t0 * t0,      t0 * t1,
                              t1 * t1,     t0 * t0 * t0, t0 * t0 * t1, t0 * t1 * t1, t1 * t1 * t1};
  const B128 powers[4] = {B128::one(), t1, t1 * t1, t1 * t1 * t1};
  std::vector<LaneCells> cells(40), power_cells(16);
  for (unsigned i = 0; i < 6; ++i) {
    SlicedPoly p = random_sliced(rng, i % 4);
    // Sets w0^3 at X^2 in every lane. It spreads over all four powers of w1, so the widest
    // substitution is exercised whatever the random draws were.
    if (i == 5) p.w[2][6] = ~uint64_t{0};
    xor_masked_cells(coefficients, i, cells, p);
    xor_w1_cells(coefficients, i, power_cells, p);
  }
  for (unsigned k = 0; k < 4; ++k)
    for (unsigned t = 0; t < 64; ++t) {
      // Both sums are taken at the same t1, one over ten monomials and one over four powers. The
      // cells themselves cannot be compared, because the two tables split the value differently.
      B128 want, got;
      for (unsigned j = 0; j < 10; ++j) want += cells[10 * k + j][t] * monomials[j];
      for (unsigned e = 0; e < 4; ++e) got += power_cells[4 * k + e][t] * powers[e];
      ASSERT_EQ(got, want) << k << " " << t;
    }
  EXPECT_ABORT(xor_w1_cells(coefficients, 6, power_cells, SlicedPoly::one()),
               "ntt direct round: index out of range");
  std::vector<LaneCells> short_table(15);
  // w1^3 at X^3 belongs in row 4 * 3 + 3 = 15, just past a table of 15 rows.
  SlicedPoly top;
  top.w[3][9] = 1;
  EXPECT_ABORT(xor_w1_cells(coefficients, 0, short_table, top),
               "ntt direct round: index out of range");
}

TEST(NttDirectPrimitivesTest, PowerFormCommutesWithSumsAndProducts) {
  test_support::Rng rng(5);
  for (const auto& [da, db] : {std::pair{1u, 2u}, {0u, 3u}, {2u, 1u}, {1u, 1u}}) {
    const SlicedPoly x = random_sliced(rng, da), y = random_sliced(rng, db);
    // Substituting before or after multiplying must agree, which lets a computation stay in the
    // power form from loading to the last product.
    EXPECT_EQ(to_powers(x) * to_powers(y), to_powers(packed_pair_product(x, y))) << da << db;
    EXPECT_EQ(to_powers(x) + to_powers(y), to_powers(xor_vec20(x, y))) << da << db;
  }
  LaneMasks l;
  for (uint64_t& m : l.m) m = rng.next();
  EXPECT_EQ(PowerPoly::load(l), to_powers(SlicedPoly::load(l)));
  EXPECT_EQ(PowerPoly::one(), to_powers(SlicedPoly::one()));
  const PowerPoly y = to_powers(random_sliced(rng, 3));
  EXPECT_EQ(PowerPoly::one() * y, y);
  // Word 2 is w1^2 in this form, so the square would need w1^4, for which there is no word.
  PowerPoly sq;
  sq.w[0][2] = 1;
  EXPECT_ABORT(sq * sq, "ntt direct round: packed product degree above 3");
}

// set has to be the index the table was made with, since the parameters come from the registry
// while the column map, coefficients and offsets come from the compiled table. Callers check for a
// null kernel before using it.
std::unique_ptr<ChipletKernel> kernel_of(size_t set, const test::NttSourceTable& t) {
  const CompiledConstraints& c = t.compiled;
  return ntt_kernel_builder(NTT_REGISTERED_PARAMS[set], SourceColumnMap(c.column_sources),
                            c.root_coefficients, c.root_term_offsets);
}

TEST(NttDirectDecisionTest, SourceKindsDecideTheDirectPath) {
  using namespace source_tag;
  const auto t = ntt_table(1, test::NttRows::Random, 64, NttPacking::B32, 5);
  const auto k = kernel_of(1, *t);
  ASSERT_NE(k, nullptr);
  // The record gives the source ids bound to each role, so the cases below can edit a particular
  // bit or value column. That needs the concrete kernel type.
  const NttKernelRecord& rec = static_cast<const NttKernel&>(*k).record();
  SumcheckState st(t->compiled.problem);
  // Copied before the fold, which changes the states held by st; the second copy then shows the
  // same sources with one round pending.
  const std::vector<SourceState> round0(st.sources().begin(), st.sources().end());
  st.fold(test_support::Rng(6).b128());
  const std::vector<SourceState> round1(st.sources().begin(), st.sources().end());
  const uint64_t bit = rec.binding.quotient_bits[3], wrap = rec.binding.diff_mod.wrap;
  const uint64_t value = rec.column_map[0], inverse = rec.column_map[6];

  struct Case {
    const char* what;
    uint64_t mode;
    bool folded;
    uint64_t id;  // the source edited, or none
    std::function<void(SourceState&)> edit;
    bool want;
  };
  // Marks cases without an edit. It is never used as an index, because the edit is tested first.
  const uint64_t none = ~uint64_t{0};
  // Mode 0 needs the sources as committed and mode 1 needs them folded exactly once; mode 2 is
  // refused for both. Each later case changes one source and shows which kinds end the direct
  // path, while a next-row B32 value column still allows it.
  const Case cases[] = {
      {"round 0 as committed", 0, false, none, {}, true},
      {"round 1 as committed", 1, false, none, {}, false},
      {"round 2", 2, false, none, {}, false},
      {"round 0 on folded sources", 0, true, none, {}, false},
      {"round 1 on folded sources", 1, true, none, {}, true},
      {"round 2 on folded sources", 2, true, none, {}, false},
      {"a dense bit", 0, false, bit, [](SourceState& s) { s.tag = DENSE; }, false},
      {"a B64 bit", 0, false, bit, [](SourceState& s) { s.tag = EXPAND_BIT + 3; }, false},
      {"a next-row bit", 0, false, wrap, [](SourceState& s) { s.tag = EXPAND_BIT_NEXT_ROW + 2; },
       false},
      {"a dense value column", 0, false, value, [](SourceState& s) { s.tag = DENSE; }, false},
      {"a B32 inverse", 0, false, inverse, [](SourceState& s) { s.tag = COLUMN + 3; }, false},
      {"a next-row B32 value", 0, false, value, [](SourceState& s) { s.tag = COLUMN_NEXT_ROW + 3; },
       true},
      {"a lazy bit at offset 1", 1, true, bit, [](SourceState& s) { s.shift = 1; }, false},
      {"a lazy bit with two pending rounds", 1, true, wrap, [](SourceState& s) { s.folds = 2; },
       false},
      {"a lazy B64 bit", 1, true, bit, [](SourceState& s) { s.tag = LAZY_BIT + 3; }, false},
      {"a lazy value column", 1, true, value, [](SourceState& s) { s.tag = LAZY_VALUES; }, false},
  };
  for (const Case& c : cases) {
    // Every case edits its own copy, so no change carries over to the next one.
    std::vector<SourceState> s = c.folded ? round1 : round0;
    if (c.edit) c.edit(s[c.id]);
    EXPECT_EQ(k->supports_direct_round(c.mode, s), c.want) << c.what;
  }
  // A B64-packed bit area never takes it; a source list too short for the binding aborts.
  const auto wide = ntt_table(1, test::NttRows::Random, 64, NttPacking::B64, 5);
  const auto kw = kernel_of(1, *wide);
  ASSERT_NE(kw, nullptr);
  EXPECT_FALSE(kw->supports_direct_round(0, SumcheckState(wide->compiled.problem).sources()));
  // Cutting the list at the first left-hand bit makes that very id the first one out of range.
  EXPECT_ABORT(k->supports_direct_round(0, std::span(round0).first(rec.binding.lhs_bits[0])),
               "ntt kernel: source out of range");
}

// Sum over the pairs y < pairs of the eq weight of y times the kernel's block values at points
// first .. np - 1, the rows read through the engine's own pair reader.
std::vector<B128> eq_weighted_block_path(const ChipletKernel& k,
                                         std::span<const SourceState> sources,
                                         std::span<const B128> tensor, const SourceState& eq,
                                         uint64_t pairs, uint64_t first, uint64_t np) {
  std::vector<LaneRow> points4;
  for (uint64_t b = 0; b < np; ++b) points4.push_back(LaneRow::broadcast(round_point(b)));
  const std::unique_ptr<KernelRoundState> state = k.new_round_state();
  std::vector<B128> sum(np);
  // Pairs go through the kernel four at a time, one per lane. With 65 pairs the last group fills
  // lane 0 alone; the other lanes keep their initial values and are left out of the sum below.
  for (uint64_t x0 = 0; x0 < pairs; x0 += 4) {
    // Sized for all sources, although only those the kernel names are filled, because it looks
    // rows up by source id.
    std::vector<PairRow> rows(sources.size());
    for (uint32_t f : k.source_indices())
      for (unsigned j = 0; j < 4 && x0 + j < pairs; ++j) {
        // Pair y consists of entries 2y and 2y + 1, so x0 = 4 with j = 1 reads entries 10 and 11.
        const auto [lo, hi] = read_pair(sources, tensor, f, 2 * (x0 + j));
        rows[f].lo.lane[j] = lo;
        rows[f].hi.lane[j] = hi;
      }
    std::vector<LaneRow> out(np);
    k.evaluate_round(rows, points4, np, out, first, *state);
    for (unsigned j = 0; j < 4 && x0 + j < pairs; ++j) {
      // Adding the two halves removes the factor of the current round's variable, since (1 + r) +
      // r = 1 in characteristic two. What remains is the weight of y over the other coordinates.
      const auto [e0, e1] = read_pair(std::span(&eq, 1), {}, 0, 2 * (x0 + j));
      for (uint64_t b = first; b < np; ++b) sum[b] += (e0 + e1) * out[b].lane[j];
    }
  }
  return sum;
}

TEST(NttDirectRoundTest, DirectRoundsEqualTheEqWeightedBlockPath) {
  enum class R0 { Random, Zero, One };
  struct Case {
    size_t set;
    test::NttRows kind;
    uint64_t mode;
    uint64_t pairs;
    uint64_t parallelism;
    bool one_coordinate;
    R0 r0;
  };
  // The pair counts probe the 64-lane slices: one lane, one full slice, one lane more, and 200 = 3
  // * 64 + 8. Varying the parallelism checks that splitting the work leaves the sum unchanged.
  const Case cases[] = {
      {0, test::NttRows::Honest, 0, 64, 0, false, R0::Random},
      {1, test::NttRows::Corrupted, 0, 65, 3, false, R0::Random},
      {0, test::NttRows::Random, 0, 1, 1, true, R0::Random},
      {1, test::NttRows::Honest, 0, 200, 16, false, R0::Random},
      {0, test::NttRows::Corrupted, 0, 200, 1, true, R0::Random},
      {0, test::NttRows::Random, 1, 65, 3, false, R0::Random},
      {1, test::NttRows::Honest, 1, 64, 0, false, R0::Zero},
      {0, test::NttRows::Honest, 1, 200, 16, true, R0::One},
      {1, test::NttRows::Random, 1, 1, 1, false, R0::Random},
      {1, test::NttRows::Corrupted, 1, 200, 3, false, R0::One},
      {0, test::NttRows::Corrupted, 1, 64, 1, false, R0::Zero},
  };
  constexpr uint64_t np = 8;
  uint64_t seed = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "set " << c.set << " kind " << int(c.kind) << " mode "
                                    << c.mode << " pairs " << c.pairs << " parallelism "
                                    << c.parallelism << " r0 " << int(c.r0));
    // Rows for the pairs read, rounded up to a power of two.
    uint64_t rows = 8;
    while (rows < (c.mode == 0 ? 2 : 4) * 4 * ((c.pairs + 3) / 4)) rows *= 2;
    // With 65 pairs the groups of four cover 68. Round 0 reads two rows per pair, 136 in all and
    // so a table of 256; round 1 reads four, 272 in all and so 512.
    const auto t = ntt_table(c.set, c.kind, rows, NttPacking::B32, seed++);
    const auto k = kernel_of(c.set, *t);
    ASSERT_NE(k, nullptr);
    SumcheckState st(t->compiled.problem);
    // Round 1 needs one pending fold. The challenges zero and one are the edge cases in which one
    // of the two fold weights vanishes.
    if (c.mode == 1)
      st.fold(c.r0 == R0::Zero  ? B128::zero()
              : c.r0 == R0::One ? B128::one()
                                : test_support::Rng(seed).b128());
    const std::span<const SourceState> sources = st.sources();
    ASSERT_TRUE(k->supports_direct_round(c.mode, sources));
    SourceState eq = sources[*st.eq_source()];
    // eq is a copy, so shortening its point leaves the sumcheck state alone, and both paths
    // receive the same shortened source.
    if (c.one_coordinate) eq.point.resize(1);
    // Round 0 starts at point index 2 and round 1 at index 1. Entries below first stay zero in
    // both results, so the whole vectors can be compared.
    const uint64_t first = c.mode == 0 ? 2 : 1;
    std::vector<B128> points;
    for (uint64_t b = first; b < np; ++b) points.push_back(round_point(b));
    std::vector<B128> acc(np);
    k->direct_round(c.mode, sources, eq, st.pending_tensor(), c.pairs, points, c.parallelism, acc,
                    np);
    const std::vector<B128> want =
        eq_weighted_block_path(*k, sources, st.pending_tensor(), eq, c.pairs, first, np);
    EXPECT_EQ(acc, want);
    // Two all-zero results would also be equal, so at least one value has to be nonzero for the
    // comparison to mean anything.
    bool nonzero = false;
    for (const B128& v : acc) nonzero |= !v.is_zero();
    EXPECT_TRUE(nonzero);
    if (c.mode == 1 && c.pairs != 200) {
      // Fold weights that do not sum to ONE take the ten-monomial cells.
      test_support::Rng rng(seed);
      // A challenge r gives weights 1 + r and r, which is what the shorter power form relies on.
      // Two independent random weights do not satisfy that.
      const std::vector<B128> tensor = {rng.b128(), rng.b128()};
      std::vector<B128> other(np);
      k->direct_round(1, sources, eq, tensor, c.pairs, points, c.parallelism, other, np);
      EXPECT_EQ(other, eq_weighted_block_path(*k, sources, tensor, eq, c.pairs, first, np));
      // The result must change along with the weights, which shows that the tensor passed in is
      // the one used.
      EXPECT_NE(other, acc);
    }
    if (c.mode == 1) {
      EXPECT_ABORT(k->direct_round(1, sources, eq, std::span(st.pending_tensor()).first(1),
                                   c.pairs, points, c.parallelism, acc, np),
                   "ntt kernel: pending tensor shorter than two entries");
    }
    // Starts from the finished values, so any write made in the unsupported mode 2 would show as a
    // difference.
    std::vector<B128> untouched = acc;
    k->direct_round(2, sources, eq, st.pending_tensor(), c.pairs, points, c.parallelism,
                    untouched, np);
    EXPECT_EQ(untouched, acc);
  }
}

}  // namespace
}  // namespace zintra
