// Source states, block reads, folds and the state set-up, checked against the entry rules.
#include "sumcheck/internal/state.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "core/abort.h"
#include "field/canonical.h"
#include "multilinear/poly_variant.h"
#include "prove_checks.h"
#include "sumcheck/internal/round_eval.h"
#include "support/expect_abort.h"
#include "support/pool_sizes.h"
#include "support/sumcheck_reference.h"
#include "support/wipe_watch.h"

namespace zintra {
namespace {

using sumcheck_ref::RandomOptions;
using sumcheck_ref::Rng;
using sumcheck_ref::Storage;

std::vector<B128> entries(const SumcheckState& st, size_t f, uint64_t count) {
  std::vector<B128> v;
  for (uint64_t j = 0; j < count; ++j)
    v.push_back(source_entry(st.sources(), st.pending_tensor(), f, j));
  return v;
}

// Five value sources of 8 rows over `v` and, with `eq`, the eq source 5.
SumcheckProblem value_sources(const std::vector<B128>& v, bool eq) {
  SumcheckProblem p;
  p.num_vars = 3;
  for (int i = 0; i < 5; ++i) p.sources.push_back(PolyVariant::Values(v));
  if (eq) {
    p.sources.push_back(PolyVariant::ScaledEq(B128::one(), std::vector<B128>(3, B128(2, 3))));
    p.eq_source = 5;
  }
  return p;
}

// A run of eq terms is linear when every term is the same shared factors times at most one
// factor of its own; its own factors then need no values at points 2 and above.
TEST(SumcheckState, LinearRunsAreMarkedByTheirFactors) {
  constexpr uint32_t NONE = TermRun::NO_FACTOR;
  struct Case {
    const char* name;
    std::vector<std::vector<uint32_t>> terms;  // sources 0 .. 4, the eq source is 5
    bool linear;
    std::vector<uint32_t> common, single, point_sources;
  };
  const Case cases[] = {
      {"packing", {{0, 1}, {0, 2}, {0, 3}}, true, {0}, {1, 2, 3}, {0}},
      {"term of shared factors only", {{1, 0}, {0}}, true, {0}, {1, NONE}, {0}},
      {"no shared factor", {{1}, {2}}, true, {}, {1, 2}, {}},
      {"two shared factors", {{0, 4, 1}, {4, 0, 2}}, true, {0, 4}, {1, 2}, {0, 4}},
      {"two own factors", {{0, 1, 2}, {0, 3}}, false, {}, {}, {0, 1, 2, 3}},
      {"squared shared factor", {{0, 0}, {0, 1}}, false, {}, {}, {0, 1}},
      {"squared own factor", {{0, 1, 1}, {0, 2}}, false, {}, {}, {0, 1, 2}},
      {"other factors", {{0, 1}, {2, 3}}, false, {}, {}, {0, 1, 2, 3}},
      {"one term", {{0, 1}}, false, {}, {}, {0, 1}},
  };
  std::vector<B128> v(8);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SumcheckProblem p = value_sources(v, true);
    for (const auto& t : c.terms) {
      SumcheckTerm term{B128(7, 1), {}};
      for (uint32_t f : t) term.source_indices.push_back(f);
      term.source_indices.push_back(5);
      p.terms.push_back(term);
    }
    p.term_groups = {{0, c.terms.size(), B128(3, 9)}};
    const SumcheckState st(p);
    ASSERT_EQ(st.eq_term_runs().size(), 1u);
    const TermRun& run = st.eq_term_runs()[0];
    EXPECT_EQ(run.linear, c.linear);
    EXPECT_EQ(st.linear_runs(), c.linear ? 1u : 0u);
    std::vector<uint32_t> common = run.common;
    std::sort(common.begin(), common.end());
    EXPECT_EQ(common, c.common);
    EXPECT_EQ(run.single, c.single);
    EXPECT_EQ(st.point_sources(), c.point_sources);
  }
}

// Every round: block reads and pair reads equal the entry rules, the range sums do not
// depend on how the pairs are split, and every fold is p(2x) + r (p(2x) + p(2x + 1)).
TEST(SumcheckState, ReadsAndFoldsFollowTheEntryRules) {
  for (uint64_t seed = 1; seed <= 12; ++seed) {
    SCOPED_TRACE(seed);
    Rng rng(seed);
    Storage storage;
    RandomOptions o;
    o.num_vars = 4 + seed % 3;
    o.eq = seed % 2 == 1;
    const SumcheckProblem p = sumcheck_ref::random_problem(rng, o, storage);
    SumcheckState st(p);
    const size_t nsrc = st.sources().size();
    for (uint64_t k = 0; k < p.num_vars; ++k) {
      const uint64_t len = st.current_len();
      std::vector<std::vector<B128>> before(nsrc);
      for (size_t f = 0; f < nsrc; ++f) before[f] = entries(st, f, len);
      std::vector<PairRow> block(nsrc);
      for (uint64_t x0 = 0; x0 + 4 <= len / 2; x0 += 4) {
        for (size_t f = 0; f < nsrc; ++f) read_source_block(st, f, x0, block.data());
        for (size_t f = 0; f < nsrc; ++f)
          for (size_t j = 0; j < 4; ++j) {
            EXPECT_EQ(block[f].lo.lane[j], before[f][2 * (x0 + j)]) << "round " << k;
            EXPECT_EQ(block[f].hi.lane[j], before[f][2 * (x0 + j) + 1]) << "round " << k;
          }
      }
      for (size_t f = 0; f < nsrc; ++f)
        for (uint64_t x = 0; x < len / 2; ++x) {
          const auto [a, b] = read_pair(st.sources(), st.pending_tensor(), f, 2 * x);
          EXPECT_EQ(a, before[f][2 * x]);
          EXPECT_EQ(b, before[f][2 * x + 1]);
        }

      // Blocks and single pairs give the same sums (point 0 of a later plain round is left
      // to the claim by the blocks).
      const uint64_t skip = k == 0 ? 2 : 1;
      const RangeMode mode = round_mode(st, skip, false);
      std::vector<LaneRow> point(nsrc);
      const auto whole = evaluate_round_range(st, 0, len / 2, mode, block.data(), point.data());
      std::vector<B128> by_pair(whole.size());
      for (uint64_t x = 0; x < len / 2; ++x) {
        const auto one = evaluate_round_range(st, x, x + 1, mode, block.data(), point.data());
        for (size_t i = 0; i < one.size(); ++i) by_pair[i] += one[i];
      }
      for (size_t i = (!st.eq_source() && k > 0) ? 1 : 0; i < whole.size(); ++i)
        EXPECT_EQ(whole[i], by_pair[i]) << "round " << k << " value " << i;

      const B128 r = rng.b128();
      st.fold(r);
      EXPECT_EQ(st.current_len(), len / 2);
      EXPECT_EQ(st.round(), k + 1);
      EXPECT_EQ(st.delayed_count(), std::min(k + 1, st.delayed_rounds()));
      for (size_t f = 0; f < nsrc; ++f) {
        if (st.sources()[f].tag == source_tag::LINEAR_COMBINATION) continue;
        const auto after = entries(st, f, len / 2);
        for (uint64_t x = 0; x < len / 2; ++x) {
          const B128 a = before[f][2 * x], b = before[f][2 * x + 1];
          EXPECT_EQ(after[x], a + r * (a + b)) << "source " << f << " round " << k;
        }
      }
    }
  }
}

TEST(SumcheckState, LazyFormsAndTheirMaterialisation) {
  // A next-row value list folds lazily for delayed_rounds rounds and is materialised at fold
  // delayed_rounds + 1.
  Rng rng(3);
  std::vector<B128> v(64);
  for (B128& e : v) e = rng.b128();
  SumcheckProblem p;
  p.num_vars = 6;
  p.delayed_rounds = 2;
  p.add_term(B128::one(), {PolyVariant::ValuesNextRow(v)});
  SumcheckState st(p);
  const B128 r0 = rng.b128();
  st.fold(r0);
  EXPECT_EQ(st.sources()[0].tag, source_tag::LAZY_VALUES);
  EXPECT_EQ(st.sources()[0].shift, 1u);
  EXPECT_EQ(st.pending_tensor(), (std::vector<B128>{r0 + B128::one(), r0}));
  // Entry 31 reads positions 63 and 0 (the wrap).
  EXPECT_EQ(source_entry(st.sources(), st.pending_tensor(), 0, 31),
            (r0 + B128::one()) * v[63] + r0 * v[0]);
  st.fold(rng.b128());
  EXPECT_EQ(st.sources()[0].folds, 2u);
  EXPECT_EQ(st.pending_tensor().size(), 4u);
  st.fold(rng.b128());
  EXPECT_EQ(st.sources()[0].tag, source_tag::DENSE);
  EXPECT_EQ(st.sources()[0].dense.size(), 8u);
  EXPECT_EQ(st.pending_tensor().size(), 4u);
}

TEST(SumcheckState, SourceEdgeCases) {
  uint32_t col[4] = {1, 2, 3, 4};
  SumcheckProblem p;
  p.num_vars = 2;
  p.add_term(B128::one(), {PolyVariant::ScaledEq(B128(5, 0), {}), PolyVariant::BitXor({}),
                           PolyVariant::LastRowAdjust(2, B128(6, 0)),
                           PolyVariant::ColumnNextRow(ColumnType::B32, col, 4)});
  p.sources.push_back(PolyVariant::LinearCombination({}, {}));
  SumcheckState st(p);
  const auto pair = [&](size_t f, uint64_t x) {
    return read_pair(st.sources(), st.pending_tensor(), f, 2 * x);
  };
  EXPECT_EQ(st.sources()[0].len(), 1u);
  EXPECT_EQ(pair(0, 1), std::make_pair(B128(5, 0), B128(5, 0)));
  EXPECT_EQ(st.sources()[1].len(), 0u);
  EXPECT_EQ(pair(1, 1), std::make_pair(B128::zero(), B128::zero()));
  EXPECT_EQ(pair(2, 0), std::make_pair(B128::one(), B128::one()));
  EXPECT_EQ(pair(2, 1), std::make_pair(B128::one(), B128(7, 0)));  // last-row value 1 + c
  const auto lift = [](uint32_t e) {
    return PolyVariant::Column(ColumnType::B32, &e, 1).value_at(0);
  };
  EXPECT_EQ(pair(3, 0), std::make_pair(lift(2), lift(3)));
  EXPECT_EQ(pair(3, 1), std::make_pair(lift(4), lift(1)));
  EXPECT_EQ(pair(4, 0), std::make_pair(B128::zero(), B128::zero()));
  // The empty XOR and the combination survive folding; the eq source keeps its scale.
  st.fold(B128(9, 0));
  st.fold(B128(10, 0));
  const auto finals = st.final_evals();
  EXPECT_EQ(finals[0], B128(5, 0));
  EXPECT_EQ(finals[1], B128::zero());
  EXPECT_EQ(finals[4], B128::zero());
  EXPECT_TRUE(SumcheckState(SumcheckProblem{}).final_evals().empty());
}

TEST(SumcheckState, SetUpShapes) {
  EXPECT_EQ(default_delayed_rounds(0), 2u);
  EXPECT_EQ(default_delayed_rounds(12), 2u);
  EXPECT_EQ(default_delayed_rounds(13), 3u);
  EXPECT_EQ(default_delayed_rounds(22), 6u);
  EXPECT_EQ(default_delayed_rounds(23), 7u);
  EXPECT_EQ(default_delayed_rounds(30), 14u);
  // Wide tables materialise their groups' lists later: {n, members, base, expected}.
  const uint64_t wide[][4] = {
      {12, 8960, 2, 5},  // SHA-256, 1,024 blocks at 16 rounds a row: 70 MiB of lists at fold 2
      {12, 8192, 2, 4},  // exactly 2^20 entries at fold 4
      {12, 8193, 2, 5},    {14, 2656, 4, 5},     {15, 3224, 5, 5},     {11, 896, 2, 2},
      {12, 0, 2, 2},       {12, 1u << 30, 2, 5},  // never past runs of 64 rows at that fold
      {4, 1u << 30, 2, 3},                        // nor to the last fold
      {9, 2656, 2, 2},     {16, 896, 6, 6},      {22, 1u << 30, 6, 6}, {30, 1u << 30, 14, 14}};
  for (const auto& c : wide)
    EXPECT_EQ(wide_delayed_rounds(c[0], c[1], c[2]), c[3]) << c[0] << " " << c[1] << " " << c[2];

  const SumcheckState empty{SumcheckProblem{}};
  EXPECT_EQ(empty.degree(), 1u);
  EXPECT_EQ(empty.points(), (std::vector<B128>{B128::zero(), B128::one()}));
  EXPECT_EQ(empty.eq_base_points(), 2u);
  EXPECT_EQ(empty.all_base_points(), 2u);
  EXPECT_TRUE(empty.eq_weights().empty() && empty.all_weights().empty());

  // Six eq terms; groups [0, 2) with coefficient 1 and [2, 5) with gamma; position 3 carries
  // exactly gamma. Terms 6 and 7 do not end with the eq source.
  Rng rng(4);
  std::vector<B128> v(8);
  uint8_t bits[8] = {}, other_bits[8] = {};
  const auto eq = PolyVariant::ScaledEq(B128::one(), std::vector<B128>(3, B128(2, 3)));
  const auto val = PolyVariant::Values(v);
  const auto bit = PolyVariant::Column(ColumnType::Bit, bits, 8);
  const B128 gamma = rng.b128();
  SumcheckProblem p;
  p.num_vars = 3;
  std::vector<B128> coeffs;
  for (int t = 0; t < 6; ++t) {
    const B128 c = t == 3 ? gamma : (t >= 2 && t < 5 ? gamma * rng.b128() : rng.b128());
    coeffs.push_back(c);
    p.add_term(c,
               t == 1 ? std::vector<PolyVariant>{bit, val, eq} : std::vector<PolyVariant>{val, eq});
  }
  p.add_term(B128::one(), {eq, val, val});
  p.add_term(B128::one(), {PolyVariant::Column(ColumnType::Bit, other_bits, 8)});
  p.terms.pop_back();  // the second bit column is named only inside the combination
  p.sources.push_back(PolyVariant::LinearCombination({3}, {B128(3, 0)}));
  p.add_term(B128::one(), {val});
  p.terms.back().source_indices = {4};
  p.eq_source = 1;
  p.term_groups = {{0, 2, B128::one()}, {2, 5, gamma}};
  std::vector<B128> unnamed(8);
  p.sources.push_back(PolyVariant::Values(unnamed));  // 5: read only by a kernel below
  const SumcheckState st(p);
  ASSERT_EQ(st.eq_terms().size(), 6u);
  ASSERT_EQ(st.other_terms().size(), 2u);
  EXPECT_EQ(st.bit_eq_terms(), (std::vector<uint64_t>{1}));
  EXPECT_EQ(st.plain_eq_terms(), (std::vector<uint64_t>{0, 2, 3, 4, 5}));
  ASSERT_EQ(st.eq_term_runs().size(), 3u);
  const uint64_t starts[] = {0, 2, 5}, ends[] = {2, 5, 6};
  const uint8_t flags[] = {0, 1, 0};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(st.eq_term_runs()[i].start, starts[i]);
    EXPECT_EQ(st.eq_term_runs()[i].end, ends[i]);
    EXPECT_EQ(st.eq_term_runs()[i].coeff.flag, flags[i]);
  }
  EXPECT_EQ(st.eq_term_runs()[1].coeff.coeff.lane[2], gamma);
  const B128 gamma_inv = inv(gamma);
  for (int t : {2, 4}) {
    EXPECT_EQ(st.eq_term_coeffs()[t].flag, 1);
    EXPECT_EQ(st.eq_term_coeffs()[t].coeff.lane[0], coeffs[t] * gamma_inv);
  }
  EXPECT_EQ(st.eq_term_coeffs()[3].flag, 0);
  EXPECT_EQ(st.eq_term_coeffs()[5].coeff.lane[0], coeffs[5]);
  EXPECT_EQ(st.degree(), 3u);
  EXPECT_EQ(st.eq_base_points(), 3u);
  EXPECT_EQ(st.all_base_points(), 4u);
  // The bit column is named only inside the combination: live, but not a generic source.
  EXPECT_EQ(st.generic_sources(), (std::vector<uint32_t>{0, 1, 2, 4}));
  EXPECT_EQ(st.generic_live().ungrouped, (std::vector<uint64_t>{0, 1, 2, 3, 4}));
  EXPECT_EQ(st.term_sources(), (std::vector<uint32_t>{0, 1, 2, 4}));

  // A kernel covering position 3 splits the gamma run around it; position 3 keeps its own
  // coefficient, and the kernel's unnamed source is live for the kernels only.
  const SumcheckState cov(p, sumcheck_test::cover_kernels({{3, 4}}, {5}));
  EXPECT_EQ(cov.covered(), (std::vector<uint8_t>{0, 0, 0, 1, 0, 0}));
  ASSERT_EQ(cov.eq_term_runs().size(), 4u);
  const uint64_t cov_starts[] = {0, 2, 4, 5}, cov_ends[] = {2, 3, 5, 6};
  const uint8_t cov_flags[] = {0, 1, 1, 0};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(cov.eq_term_runs()[i].start, cov_starts[i]);
    EXPECT_EQ(cov.eq_term_runs()[i].end, cov_ends[i]);
    EXPECT_EQ(cov.eq_term_runs()[i].coeff.flag, cov_flags[i]);
  }
  for (int t : {2, 4}) EXPECT_EQ(cov.eq_term_coeffs()[t].coeff.lane[0], coeffs[t] * gamma_inv);
  EXPECT_EQ(cov.eq_term_coeffs()[3].flag, 1);
  EXPECT_EQ(cov.eq_term_coeffs()[3].coeff.lane[0], gamma);
  EXPECT_EQ(cov.generic_live().ungrouped, (std::vector<uint64_t>{0, 1, 2, 3, 4}));
  EXPECT_EQ(cov.all_live().ungrouped, (std::vector<uint64_t>{0, 1, 2, 3, 4, 5}));
  EXPECT_THROW(SumcheckState(p, sumcheck_test::cover_kernels({{0, 0}}, {6})), Abort);
}

TEST(SumcheckState, RefusesBitXorSlicesOfDifferentLengths) {
  // Both slices cover the 4 rows, but folds read every slice over the first one's 8 entries.
  const std::vector<uint8_t> eight = {1, 0, 1, 1, 0, 0, 1, 0}, four = {1, 1, 0, 1};
  for (const auto& slices : {std::vector<std::span<const uint8_t>>{eight, four},
                             std::vector<std::span<const uint8_t>>{four, eight}}) {
    PolyVariant xor_source;  // assembled by hand, past the constructor's own check
    xor_source.tag = PolyVariant::TAG_BIT_XOR;
    xor_source.columns = slices;
    SumcheckProblem p;
    p.num_vars = 2;
    p.add_term(B128::one(), {xor_source});
    EXPECT_ABORT(SumcheckState{p}, "sumcheck BitXor source with slices of different lengths");
  }
  SumcheckProblem p;
  p.num_vars = 2;
  p.add_term(B128::one(), {PolyVariant::BitXor({eight, eight})});
  EXPECT_NO_THROW(SumcheckState{p});
}

// Many sources, some of them bad: the set-up reports the first bad one's error, whatever the
// pool.
TEST(SumcheckState, LargeProblemsReportTheFirstBadSource) {
  std::vector<B128> v(4);
  const std::vector<uint8_t> eight(8), four(4);
  PolyVariant bad_xor;  // assembled by hand, past the constructor's own check
  bad_xor.tag = PolyVariant::TAG_BIT_XOR;
  bad_xor.columns = {eight, four};
  PolyVariant bad_last = PolyVariant::LastRowAdjust(1, B128::one());
  bad_last.n = 64;
  const char* const XOR_TEXT = "sumcheck BitXor source with slices of different lengths";
  const char* const LAST_TEXT = "sumcheck last-row source of 64 or more variables";
  std::vector<B128> three(3), eight_values(8);
  const PolyVariant short_values = PolyVariant::Values(three);
  const PolyVariant odd_values = PolyVariant::Values({eight_values.data(), 6});
  const char* const SHORT_TEXT = "sumcheck source shorter than 2^num_vars rows";
  const char* const ODD_TEXT = "sumcheck source length is not a power of two";
  struct Row {
    std::vector<std::pair<size_t, const PolyVariant*>> bad;
    const char* text;  // nullptr: builds
  };
  const Row rows[] = {
      {{}, nullptr},
      {{{1900, &bad_last}}, LAST_TEXT},
      {{{700, &bad_xor}, {1900, &bad_last}}, XOR_TEXT},
      {{{300, &bad_last}, {301, &bad_xor}}, LAST_TEXT},
      {{{4095, &bad_xor}}, XOR_TEXT},
      // A source that cannot be made, even in a later run, before an earlier source too short;
      // of the short sources the first.
      {{{100, &short_values}, {1900, &bad_xor}}, XOR_TEXT},
      {{{600, &short_values}, {1500, &odd_values}}, SHORT_TEXT},
      {{{600, &odd_values}, {1500, &short_values}}, ODD_TEXT},
  };
  for (const Row& row : rows) {
    SumcheckProblem p;
    p.num_vars = 2;
    for (size_t f = 0; f < 4096; ++f) p.sources.push_back(PolyVariant::Values(v));
    for (const auto& [f, source] : row.bad) p.sources[f] = *source;
    p.terms.push_back({B128::one(), {0}});
    test_support::for_each_pool_size([&](size_t) {
      if (row.text == nullptr) {
        EXPECT_NO_THROW(SumcheckState{p});
      } else {
        EXPECT_ABORT(SumcheckState{p}, row.text);
      }
    });
  }
}

// Every part of two states' set-up, field by field.
void expect_same_state(const SumcheckState& a, const SumcheckState& b) {
  ASSERT_EQ(a.sources().size(), b.sources().size());
  for (size_t f = 0; f < a.sources().size(); ++f) {
    SCOPED_TRACE(testing::Message() << "source " << f);
    const SourceState& x = a.sources()[f];
    const SourceState& y = b.sources()[f];
    EXPECT_EQ(x.tag, y.tag);
    EXPECT_EQ(x.data, y.data);
    EXPECT_EQ(x.data_len, y.data_len);
    EXPECT_EQ(x.index, y.index);
    EXPECT_EQ(x.index_len, y.index_len);
    EXPECT_EQ(x.offset, y.offset);
    EXPECT_EQ(x.stride, y.stride);
    EXPECT_EQ(x.strided_len, y.strided_len);
    EXPECT_EQ(x.bit, y.bit);
    EXPECT_EQ(x.scale, y.scale);
    EXPECT_EQ(x.rows, y.rows);
    EXPECT_EQ(x.point, y.point);
    EXPECT_EQ(x.slices.size(), y.slices.size());
    EXPECT_TRUE(std::equal(x.lc_indices.begin(), x.lc_indices.end(), y.lc_indices.begin(),
                           y.lc_indices.end()));
    EXPECT_TRUE(
        std::equal(x.lc_coeffs.begin(), x.lc_coeffs.end(), y.lc_coeffs.begin(), y.lc_coeffs.end()));
    ASSERT_EQ(x.lc_lanes.size(), y.lc_lanes.size());
    for (size_t i = 0; i < x.lc_lanes.size(); ++i)
      for (int l = 0; l < 4; ++l) EXPECT_EQ(x.lc_lanes[i].lane[l], y.lc_lanes[i].lane[l]);
  }
  auto same_flat = [](const FlatTerms& x, const FlatTerms& y) {
    EXPECT_EQ(x.factors, y.factors);
    EXPECT_EQ(x.start, y.start);
    EXPECT_EQ(x.coeffs, y.coeffs);
  };
  auto same_lanes = [](const std::vector<LaneCoeff>& x, const std::vector<LaneCoeff>& y) {
    ASSERT_EQ(x.size(), y.size());
    for (size_t i = 0; i < x.size(); ++i) {
      EXPECT_EQ(x[i].flag, y[i].flag);
      for (int l = 0; l < 4; ++l) EXPECT_EQ(x[i].coeff.lane[l], y[i].coeff.lane[l]);
    }
  };
  same_flat(a.eq_terms(), b.eq_terms());
  same_flat(a.other_terms(), b.other_terms());
  same_flat(a.flat_terms(), b.flat_terms());
  same_lanes(a.eq_term_coeffs(), b.eq_term_coeffs());
  same_lanes(a.other_term_coeffs(), b.other_term_coeffs());
  same_lanes(a.term_coeffs(), b.term_coeffs());
  EXPECT_EQ(a.plain_eq_terms(), b.plain_eq_terms());
  EXPECT_EQ(a.bit_eq_terms(), b.bit_eq_terms());
  ASSERT_EQ(a.eq_term_runs().size(), b.eq_term_runs().size());
  for (size_t i = 0; i < a.eq_term_runs().size(); ++i) {
    const TermRun& x = a.eq_term_runs()[i];
    const TermRun& y = b.eq_term_runs()[i];
    EXPECT_EQ(x.start, y.start);
    EXPECT_EQ(x.end, y.end);
    EXPECT_EQ(x.coeff.flag, y.coeff.flag);
    EXPECT_EQ(x.coeff.coeff.lane[0], y.coeff.coeff.lane[0]);
    EXPECT_EQ(x.linear, y.linear);
    EXPECT_EQ(x.common, y.common);
    EXPECT_EQ(x.single, y.single);
  }
  ASSERT_EQ(a.bit_groups().size(), b.bit_groups().size());
  for (size_t g = 0; g < a.bit_groups().size(); ++g) {
    const BitGroup& x = a.bit_groups()[g];
    const BitGroup& y = b.bit_groups()[g];
    EXPECT_EQ(x.members, y.members);
    EXPECT_EQ(x.bits, y.bits);
    EXPECT_EQ(x.bit_mask, y.bit_mask);
    EXPECT_EQ(x.position_of_bit, y.position_of_bit);
    EXPECT_EQ(x.width, y.width);
  }
  EXPECT_EQ(a.in_group(), b.in_group());
  EXPECT_EQ(a.folded_sources(), b.folded_sources());
  EXPECT_EQ(a.ungrouped_sources(), b.ungrouped_sources());
  EXPECT_EQ(a.covered(), b.covered());
  EXPECT_EQ(a.generic_sources(), b.generic_sources());
  EXPECT_EQ(a.point_sources(), b.point_sources());
  EXPECT_EQ(a.linear_runs(), b.linear_runs());
  EXPECT_EQ(a.term_sources(), b.term_sources());
  EXPECT_EQ(a.generic_live().ungrouped, b.generic_live().ungrouped);
  EXPECT_EQ(a.generic_live().group_flags, b.generic_live().group_flags);
  EXPECT_EQ(a.all_live().ungrouped, b.all_live().ungrouped);
  EXPECT_EQ(a.all_live().group_flags, b.all_live().group_flags);
  EXPECT_EQ(a.degree(), b.degree());
  EXPECT_EQ(a.eq_base_points(), b.eq_base_points());
  EXPECT_EQ(a.all_base_points(), b.all_base_points());
  EXPECT_EQ(a.eq_weights(), b.eq_weights());
  EXPECT_EQ(a.all_weights(), b.all_weights());
}

// A wide problem of thousands of sources and terms, as a chiplet table gives: bit sources of a
// few columns in random order (a column's bits and repeats fall in many runs), combinations,
// value lists, eq terms with and without bit factors in term groups, a few other terms.
SumcheckProblem wide_problem(Rng& rng, Storage& storage, size_t nsrc, size_t nterms) {
  constexpr uint64_t ROWS = 8;
  SumcheckProblem p;
  p.num_vars = 3;
  std::vector<B128> point(3);
  for (B128& x : point) x = rng.b128();
  p.sources.push_back(PolyVariant::ScaledEq(rng.b128(), point));
  p.eq_source = 0;
  struct Packed {
    ColumnType type;
    uint64_t bits;
    const void* data;
  };
  std::vector<Packed> columns;
  const std::pair<ColumnType, uint64_t> widths[] = {{ColumnType::B8, 8},
                                                    {ColumnType::B16, 16},
                                                    {ColumnType::B32, 32},
                                                    {ColumnType::B32, 32},
                                                    {ColumnType::B64, 64}};
  for (const auto& [type, bits] : widths) {
    std::vector<uint64_t>& words = storage.words.emplace_back(ROWS);
    for (uint64_t& w : words) w = rng();
    columns.push_back({type, bits, words.data()});
  }
  std::vector<uint8_t>& bit_column = storage.bytes.emplace_back(ROWS);
  for (uint8_t& b : bit_column) b = rng() & 1;
  for (int k = 0; k < 8; ++k) {
    std::vector<B128>& values = storage.elements.emplace_back(ROWS);
    for (B128& x : values) x = rng.b128();
  }
  while (p.sources.size() < nsrc) {
    const uint64_t kind = rng.below(10);
    const Packed& c = columns[rng.below(columns.size())];
    const std::vector<B128>& values = storage.elements[rng.below(8)];
    if (kind < 4) {
      p.sources.push_back(PolyVariant::ExpandBit(c.type, rng.below(c.bits), c.data, ROWS));
    } else if (kind == 4) {
      p.sources.push_back(PolyVariant::ExpandBitNextRow(c.type, rng.below(c.bits), c.data, ROWS));
    } else if (kind < 8 && p.sources.size() > 1) {
      std::vector<uint64_t> indices(1 + rng.below(3));
      std::vector<B128> coeffs;
      for (uint64_t& i : indices) {
        i = 1 + rng.below(p.sources.size() - 1);
        coeffs.push_back(rng.b128());
      }
      p.sources.push_back(PolyVariant::LinearCombination(indices, coeffs));
    } else if (kind <= 8) {
      p.sources.push_back(PolyVariant::Values(values));
    } else {
      p.sources.push_back(PolyVariant::Column(ColumnType::Bit, bit_column.data(), ROWS));
    }
  }
  // Eq terms first, in groups of 1 to 40 terms with the coefficient one or a gamma that some
  // terms carry exactly; the other terms last.
  while (p.terms.size() < nterms) {
    const uint64_t first = p.terms.size();
    const uint64_t end = std::min<uint64_t>(nterms, first + 1 + rng.below(40));
    const B128 gamma = rng.below(3) == 0 ? B128::one() : rng.b128();
    for (uint64_t t = first; t < end; ++t) {
      std::vector<uint64_t> factors(1 + rng.below(3));
      for (uint64_t& f : factors) f = 1 + rng.below(nsrc - 1);
      factors.push_back(0);
      p.terms.push_back({rng.below(5) == 0 ? gamma : gamma * rng.b128(), factors});
    }
    p.term_groups.push_back({first, end, gamma});
  }
  for (int t = 0; t < 4; ++t) p.terms.push_back({rng.b128(), {1 + rng.below(nsrc - 1)}});
  return p;
}

// A wide set-up made in runs on the pool equals the one made on one thread, part for part, and
// so do its rounds, folds and final values.
TEST(SumcheckState, WideSetUpIsTheSameOnEveryPool) {
  struct Case {
    const char* name;
    size_t sources, terms;
    std::vector<TermRange> covered;
  };
  const Case cases[] = {
      {"wide", 4500, 2600, {{700, 1300}}},
      {"many sources, few terms", 5000, 300, {}},
      {"few sources, many terms", 600, 4100, {{0, 513}, {2000, 2001}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rng rng(77);
    Storage storage;
    const SumcheckProblem p = wide_problem(rng, storage, c.sources, c.terms);
    const std::vector<uint32_t> kernel_sources = {5, 17, static_cast<uint32_t>(c.sources - 1)};
    const B128 r0 = rng.b128(), r1 = rng.b128(), r2 = rng.b128();
    std::unique_ptr<SumcheckState> serial;
    std::vector<WipedVector<B128>> serial_rounds;
    WipedVector<B128> serial_finals;
    test_support::for_each_pool_size([&](size_t threads) {
      auto st = std::make_unique<SumcheckState>(
          p, sumcheck_test::cover_kernels(c.covered, kernel_sources));
      EXPECT_FALSE(st->bit_groups().empty());
      std::vector<WipedVector<B128>> rounds;
      rounds.push_back(st->round_poly(B128::zero()));
      st->fold(r0);
      rounds.push_back(st->round_poly(r0));
      st->fold(r1);
      rounds.push_back(st->round_poly(r1));
      st->fold(r2);
      const WipedVector<B128> finals = st->final_evals();
      if (threads == 1) {
        serial = std::make_unique<SumcheckState>(
            p, sumcheck_test::cover_kernels(c.covered, kernel_sources));
        serial_rounds = rounds;
        serial_finals = finals;
        return;
      }
      const SumcheckState fresh(p, sumcheck_test::cover_kernels(c.covered, kernel_sources));
      expect_same_state(*serial, fresh);
      EXPECT_EQ(rounds, serial_rounds);
      EXPECT_EQ(finals, serial_finals);
    });
  }
}

TEST(SumcheckState, RefusesShortSources) {
  std::vector<B128> v(8);
  uint32_t col[6] = {};
  struct Row {
    const char* name;
    PolyVariant source;
    bool ok;
  };
  const Row rows[] = {
      {"values of 2^n rows", PolyVariant::Values(v), true},
      {"short values", PolyVariant::Values({v.data(), 3}), false},
      {"values of a length not a power of two", PolyVariant::Values({v.data(), 6}), false},
      {"column longer than 2^n", PolyVariant::Column(ColumnType::B32, col, 6), true},
      {"short column", PolyVariant::Column(ColumnType::B32, col, 3), false},
      {"next-row column of 6 rows", PolyVariant::ColumnNextRow(ColumnType::B32, col, 6), false},
      {"rotated over 6 rows", PolyVariant::Rotated(ColumnType::B32, 1, col, 6), false},
      {"short strided", PolyVariant::Strided(ColumnType::B32, 0, 1, 3, col, 6), false},
      {"empty xor", PolyVariant::BitXor({}), true},
      {"eq without coordinates", PolyVariant::ScaledEq(B128::one(), {}), true},
      {"last-row source of fewer rows", PolyVariant::LastRowAdjust(1, B128::one()), false},
      {"last-row source of 2^n rows", PolyVariant::LastRowAdjust(2, B128::one()), true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SumcheckProblem p;
    p.num_vars = 2;
    p.add_term(B128::one(), {row.source});
    if (row.ok) {
      EXPECT_NO_THROW(SumcheckState{p});
    } else {
      EXPECT_THROW(SumcheckState{p}, Abort);
    }
  }
}

}  // namespace
}  // namespace zintra

namespace zintra {
namespace {

// A scratch slot's block and point buffers (the sources' values) and its group accumulators
// are zeroed when the slot is released, after a round over packed bit groups used them.
TEST(RoundScratch, BuffersAndGroupAccumulatorsAreZeroedOnRelease) {
  Rng rng(23);
  Storage storage;
  const SumcheckProblem p = sumcheck_ref::packed_problem(rng, {}, storage);
  const SumcheckState st(p);
  ASSERT_FALSE(st.bit_groups().empty());
  const size_t nsrc = st.sources().size();
  const uint64_t pairs = st.current_len() / 2;
  const test_support::WipeWatch watch;
  uintptr_t block = 0, point = 0, table0 = 0, table1 = 0;
  {
    std::vector<RoundScratch> scratch(1);
    (void)evaluate_round_chunk(st, scratch, 0, pairs, pairs, 2, false, 2 * st.all_base_points());
    using test_support::address;
    block = address(scratch[0].block_buffer.data());
    point = address(scratch[0].point_buffer.data());
    table0 = address(scratch[0].group_acc.table0);
    table1 = address(scratch[0].group_acc.table1);
  }
  EXPECT_TRUE(watch.saw_zeroed(block, nsrc * sizeof(PairRow)));
  ASSERT_GT(st.point_entries(), 0u);
  EXPECT_TRUE(watch.saw_zeroed(point, st.point_entries() * sizeof(LaneRow)));
  EXPECT_TRUE(watch.saw_zeroed(table0, 64 * sizeof(LaneRow)));
  EXPECT_TRUE(watch.saw_zeroed(table1, 64 * sizeof(LaneRow)));
}

// The point buffer holds the sources whose values at points 2 and above the blocks take: none
// when every term is read at points 0 and 1 only, else through the last such source. (The
// reference sumchecks run every round through buffers sized so.)
TEST(RoundScratch, ThePointBufferEndsAtTheLastSourceReadAtPoints) {
  struct Case {
    const char* name;
    bool eq;                                   // source 5 is the eq source, last factor
    std::vector<std::vector<uint32_t>> terms;  // over sources 0 .. 4
    size_t entries;
  };
  const Case cases[] = {
      {"eq terms of one factor", true, {{1}, {3}}, 0},
      {"an eq term of two factors", true, {{0}, {2, 3}}, 4},
      {"an other term of one factor", true, {{1}, {}}, 0},
      {"no eq, degree one", false, {{4}, {2}}, 0},
      {"no eq, degree two", false, {{4}, {0, 2}}, 5},
  };
  std::vector<B128> v(8);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SumcheckProblem p = value_sources(v, c.eq);
    for (size_t t = 0; t < c.terms.size(); ++t) {
      SumcheckTerm term{B128(7, 1), {}};
      for (uint32_t f : c.terms[t]) term.source_indices.push_back(f);
      // An empty eq-case term stands for an other term of source 4.
      if (c.eq) term.source_indices.push_back(c.terms[t].empty() ? 4 : 5);
      p.terms.push_back(term);
    }
    EXPECT_EQ(SumcheckState(p).point_entries(), c.entries);
  }
}

TEST(RoundScratch, AFailedChunkPoisonsItsScratch) {
  // A gathered index past its data fails inside the block read, while the scratch is held.
  std::vector<B128> data(4);
  std::vector<uint64_t> index(16, 1);
  index[9] = 7;
  SumcheckProblem p;
  p.num_vars = 4;
  p.add_term(B128::one(), {PolyVariant::Gathered(ColumnType::B128, data.data(), 4, index)});
  const SumcheckState st(p);
  std::vector<RoundScratch> scratch(st.threads());
  EXPECT_THROW((void)evaluate_round_chunk(st, scratch, 0, 8, 8, 2, false, 2), Abort);
  // The scratch that chunk held stays poisoned.
  EXPECT_ABORT((void)evaluate_round_chunk(st, scratch, 0, 8, 8, 2, false, 2), "sc01");
  // A chunk past the pairs takes no scratch and returns zeros.
  EXPECT_EQ(evaluate_round_chunk(st, scratch, 1, 8, 8, 2, false, 2), WipedVector<B128>(2));
}

}  // namespace
}  // namespace zintra
