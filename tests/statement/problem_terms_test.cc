/*
 * Checks that ProblemTerms builds the same problem as SumcheckProblem::add_term, which serves as
 * the reference. Each trial fills two equal problems with starting sources, feeds both the same
 * random terms, and then compares the source lists field by field and the terms by coefficient and
 * index list. source_pool supplies sources that differ in small ways, so a match that is too loose
 * or too strict changes the indices.
 */
#include "statement/problem_terms.h"

#include <gtest/gtest.h>

#include "support/random.h"
#include "support/source_data.h"

namespace zintra {
namespace {

using PV = PolyVariant;

using Data = test_support::SourceData;

// Sources of every kind, with near twins that are and are not the same source.
std::vector<PV> source_pool(const Data& d) {
  return {
      PV::Column(ColumnType::B32, d.col32, 8),
      PV::Column(ColumnType::B32, d.col32, 4),
      PV::ColumnNextRow(ColumnType::B32, d.col32, 8),
      PV::Column(ColumnType::B128, d.v1.data(), 8),
      PV::Values(d.v1),
      PV::Values(d.v2),
      PV::ValuesNextRow(d.v1),
      PV::ScaledEq(B128(3, 4), {B128(1, 2), B128(5, 6)}),
      PV::ScaledEq(B128(3, 5), {B128(1, 2), B128(5, 6)}),
      PV::ScaledEq(B128(3, 4), {B128(1, 2)}),
      PV::ExpandBit(ColumnType::B8, 3, d.col8, 8),
      PV::ExpandBit(ColumnType::B16, 3, d.col16, 8),
      PV::ExpandBit(ColumnType::B16, 9, d.col16, 8),
      PV::ExpandBit(ColumnType::B32, 9, d.col32, 8),
      PV::ExpandBitNextRow(ColumnType::B8, 1, d.col8, 8),
      PV::BitXor({{d.bits, 8}, {d.col8, 8}}),
      PV::BitXor({{d.col8, 8}, {d.bits, 8}}),
      PV::LastRowAdjust(3, B128::one()),
      PV::LastRowAdjust(4, B128(7, 0)),
      PV::Gathered(ColumnType::B8, d.col8, 8, {d.idx, 8}),
      PV::Gathered(ColumnType::B8, d.col8, 4, {d.idx, 2}),
      PV::Gathered(ColumnType::B8, d.col8, 8, {d.idx + 1, 7}),
      PV::Strided(ColumnType::B16, 1, 2, 8, d.col16, 8),
      PV::Strided(ColumnType::B16, 1, 3, 8, d.col16, 8),
      PV::Rotated(ColumnType::Bit, 5, d.bits, 8),
      PV::Rotated(ColumnType::Bit, 6, d.bits, 8),
      PV::LinearCombination({0}, {B128::one()}),
  };
}

// Compares the fields one by one so that a failure names the field that differs. For columns only
// the number of entries is checked.
void expect_same_fields(const PV& a, const PV& b) {
  EXPECT_EQ(a.tag, b.tag);
  EXPECT_EQ(a.data, b.data);
  EXPECT_EQ(a.count, b.count);
  EXPECT_EQ(a.indices, b.indices);
  EXPECT_EQ(a.indices_count, b.indices_count);
  EXPECT_EQ(a.bit, b.bit);
  EXPECT_EQ(a.offset, b.offset);
  EXPECT_EQ(a.stride, b.stride);
  EXPECT_EQ(a.n, b.n);
  EXPECT_EQ(a.scale, b.scale);
  EXPECT_EQ(a.point, b.point);
  EXPECT_EQ(a.columns.size(), b.columns.size());
  EXPECT_EQ(a.combination_indices, b.combination_indices);
}

// Random terms over the pool, added to a problem that already lists sources (combinations
// among them), give the sources, index lists and coefficients SumcheckProblem::add_term
// gives.
TEST(ProblemTerms, MatchesAddTerm) {
  const Data d;
  const std::vector<PV> pool = source_pool(d);
  test_support::Rng rng(5);
  for (int trial = 0; trial < 20; ++trial) {
    SumcheckProblem expected;
    // Draws are made with replacement, so the starting list may already hold duplicates. It has 0
    // to 5 sources depending on the trial.
    for (int i = 0; i < trial % 6; ++i) expected.sources.push_back(pool[rng() % pool.size()]);
    SumcheckProblem got = expected;
    // Must come after the copy, so that the helper starts from a problem whose sources are already
    // in place. Its results are read back from got.
    ProblemTerms terms(got);
    for (int t = 0; t < 30; ++t) {
      std::vector<PV> factors;
      // A term has 0 to 3 factors, so the empty product is covered too. Thirty terms average about
      // 45 draws from 27 entries, which makes repeated sources common both within a trial and now
      // and then within one term.
      for (uint64_t k = rng() % 4; k > 0; --k) factors.push_back(pool[rng() % pool.size()]);
      // Drawn once and handed to both sides; a second draw would give the two problems different
      // coefficients.
      const B128 coeff = rng.b128();
      expected.add_term(coeff, factors);
      terms.add_term(coeff, factors);
    }
    // Stops the test on a size mismatch, because the loop below indexes both lists with one
    // counter.
    ASSERT_EQ(got.sources.size(), expected.sources.size()) << "trial " << trial;
    for (size_t i = 0; i < got.sources.size(); ++i) {
      SCOPED_TRACE(testing::Message() << "trial " << trial << " source " << i);
      expect_same_fields(got.sources[i], expected.sources[i]);
    }
    ASSERT_EQ(got.terms.size(), expected.terms.size());
    for (size_t t = 0; t < got.terms.size(); ++t) {
      EXPECT_EQ(got.terms[t].coeff, expected.terms[t].coeff);
      EXPECT_EQ(got.terms[t].source_indices, expected.terms[t].source_indices);
    }
  }
}

}  // namespace
}  // namespace zintra
