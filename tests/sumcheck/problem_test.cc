/*
 * Exercises how a sumcheck problem is put together, evaluated and validated. Adding a term
 * compares each of its sources with those already stored through the sameness rule, so the first
 * test pins that rule pair by pair and the second pins the index lists it leads to. The wide-value
 * test fills the term list directly and compares the library's sum with a plain loop. The last
 * test sets the optional fields on a small problem and checks which protocol error, if any, comes
 * back.
 */
#include "sumcheck/problem.h"

#include <gtest/gtest.h>

#include "core/abort.h"
#include "core/parallel.h"
#include "multilinear/poly_variant.h"
#include "support/source_data.h"

namespace zintra {
namespace {

using Data = test_support::SourceData;

// Each pair is checked twice: directly through same_source, then through add_term, which must
// store one source for a matching pair and two otherwise.
TEST(SumcheckProblem, SamenessTable) {
  Data d;
  using PV = PolyVariant;
  const auto b32 = [&](const void* p) { return PV::Column(ColumnType::B32, p, 8); };
  struct Row {
    const char* name;
    PV a, b;
    bool same;
  };
  // Sameness goes by address and parameters, not by contents: v1 and v2 stay apart. It is also not
  // plain equality. B128 columns and B8 bits do not match even themselves, while a B8 next-row bit
  // does. Last-row sources match despite different arguments, and gathered ones match on their two
  // addresses although the lengths differ (8 and 8 against 4 and 2). An eq point is compared by
  // value, including its length.
  const Row rows[] = {
      {"B32 column", b32(d.col32), b32(d.col32), true},
      {"B32 column, other length", b32(d.col32), PV::Column(ColumnType::B32, d.col32, 4), false},
      {"B128 column never merges", PV::Column(ColumnType::B128, d.v1.data(), 8),
       PV::Column(ColumnType::B128, d.v1.data(), 8), false},
      {"B128 next-row column never merges", PV::ColumnNextRow(ColumnType::B128, d.v1.data(), 8),
       PV::ColumnNextRow(ColumnType::B128, d.v1.data(), 8), false},
      {"column and its next row", b32(d.col32), PV::ColumnNextRow(ColumnType::B32, d.col32, 8),
       false},
      {"values by address", PV::Values(d.v1), PV::Values(d.v1), true},
      {"values with equal contents", PV::Values(d.v1), PV::Values(d.v2), false},
      {"scaled eq, equal point", PV::ScaledEq(B128(3, 4), {B128(1, 2), B128(5, 6)}),
       PV::ScaledEq(B128(3, 4), {B128(1, 2), B128(5, 6)}), true},
      {"scaled eq, other scale", PV::ScaledEq(B128(3, 4), {B128(1, 2)}),
       PV::ScaledEq(B128(3, 5), {B128(1, 2)}), false},
      {"scaled eq, longer point", PV::ScaledEq(B128(3, 4), {B128(1, 2)}),
       PV::ScaledEq(B128(3, 4), {B128(1, 2), B128(0, 0)}), false},
      {"B8 bit never merges", PV::ExpandBit(ColumnType::B8, 3, d.col8, 8),
       PV::ExpandBit(ColumnType::B8, 3, d.col8, 8), false},
      {"B16 bit", PV::ExpandBit(ColumnType::B16, 3, d.col16, 8),
       PV::ExpandBit(ColumnType::B16, 3, d.col16, 8), true},
      {"B16 bits 3 and 9", PV::ExpandBit(ColumnType::B16, 3, d.col16, 8),
       PV::ExpandBit(ColumnType::B16, 9, d.col16, 8), false},
      {"B8 next-row bit", PV::ExpandBitNextRow(ColumnType::B8, 1, d.col8, 8),
       PV::ExpandBitNextRow(ColumnType::B8, 1, d.col8, 8), true},
      {"xor, same slices", PV::BitXor({{d.bits, 8}, {d.col8, 8}}),
       PV::BitXor({{d.bits, 8}, {d.col8, 8}}), true},
      {"xor, slices reordered", PV::BitXor({{d.bits, 8}, {d.col8, 8}}),
       PV::BitXor({{d.col8, 8}, {d.bits, 8}}), false},
      {"two empty xors", PV::BitXor({}), PV::BitXor({}), true},
      {"last-row sources always", PV::LastRowAdjust(3, B128::one()),
       PV::LastRowAdjust(4, B128(7, 0)), true},
      {"gathered by addresses", PV::Gathered(ColumnType::B8, d.col8, 8, {d.idx, 8}),
       PV::Gathered(ColumnType::B8, d.col8, 4, {d.idx, 2}), true},
      {"gathered, other index list", PV::Gathered(ColumnType::B8, d.col8, 8, {d.idx, 8}),
       PV::Gathered(ColumnType::B8, d.col8, 8, {d.idx + 1, 7}), false},
      {"strided", PV::Strided(ColumnType::B16, 1, 2, 8, d.col16, 8),
       PV::Strided(ColumnType::B16, 1, 2, 8, d.col16, 8), true},
      {"strided, other stride", PV::Strided(ColumnType::B16, 1, 2, 8, d.col16, 8),
       PV::Strided(ColumnType::B16, 1, 3, 8, d.col16, 8), false},
      {"rotated", PV::Rotated(ColumnType::Bit, 5, d.bits, 8),
       PV::Rotated(ColumnType::Bit, 5, d.bits, 8), true},
      {"rotated, other offset", PV::Rotated(ColumnType::Bit, 5, d.bits, 8),
       PV::Rotated(ColumnType::Bit, 6, d.bits, 8), false},
      {"combinations never", PV::LinearCombination({0}, {B128::one()}),
       PV::LinearCombination({0}, {B128::one()}), false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(same_source(row.a, row.b), row.same);
    SumcheckProblem p;
    p.add_term(B128::one(), {row.a});
    // For the combination row only the direct comparison counts; its second operand is not added.
    if (row.b.tag != PolyVariant::TAG_LINEAR_COMBINATION) {
      p.add_term(B128(2, 0), {row.b});
      EXPECT_EQ(p.sources.size(), row.same ? 1u : 2u);
      // A merged source reuses index 0, as with v1 given twice; a separate one is appended and
      // gets index 1, as with v1 then v2.
      EXPECT_EQ(p.terms[1].source_indices[0], row.same ? 0u : 1u);
    }
  }
}

// Sources are numbered in order of first appearance across all terms, while each term's list keeps
// its own order and repeats.
TEST(SumcheckProblem, AddTermIndexLists) {
  Data d;
  SumcheckProblem p;
  const auto col = PolyVariant::Column(ColumnType::B32, d.col32, 8);
  const auto vals = PolyVariant::Values(d.v1);
  p.add_term(B128(5, 0), {col, col});  // a square: the index twice, the source once
  // Here vals is new and becomes source 1, and col is found again as source 0, so the list is 1,
  // 0, 1.
  p.add_term(B128(6, 0), {vals, col, vals});
  // A term without factors is kept, with its coefficient as its whole value, and adds no source.
  p.add_term(B128(7, 0), {});
  ASSERT_EQ(p.sources.size(), 2u);
  EXPECT_EQ(p.terms[0].source_indices, (std::vector<uint64_t>{0, 0}));
  EXPECT_EQ(p.terms[1].source_indices, (std::vector<uint64_t>{1, 0, 1}));
  EXPECT_TRUE(p.terms[2].source_indices.empty());
  EXPECT_EQ(p.terms[2].coeff, B128(7, 0));
}

// The value of a wide problem (thousands of terms, summed in runs on the pool) against the
// term-by-term sum, off the pools and on pools of one and four threads; a bad index in the
// last run still aborts.
TEST(SumcheckProblem, ValueOfAWideProblemIsTheTermByTermSum) {
  std::vector<B128> finals;
  for (uint64_t i = 0; i < 97; ++i) finals.push_back(B128(i * 0x9e3779b97f4a7c15u + 1, i ^ 0x55));
  // The terms are written straight into the problem and its source list stays empty: the indices
  // refer to positions in finals.
  SumcheckProblem p;
  uint64_t x = 7;
  // Factor counts cycle through 0, 1, 2 and 3, so constant terms are mixed in with products.
  for (uint64_t t = 0; t < 3001; ++t) {
    SumcheckTerm term{B128(t + 1, t * t), {}};
    for (uint64_t k = 0; k < t % 4; ++k) {
      // A linear congruential step that wraps modulo 2^64, giving the same indices on every run.
      // The next line takes the high bits because the low bits of such a generator repeat after
      // short periods.
      x = x * 6364136223846793005u + 1442695040888963407u;
      term.source_indices.push_back((x >> 33) % finals.size());
    }
    p.terms.push_back(std::move(term));
  }
  B128 naive;
  for (const SumcheckTerm& t : p.terms) {
    B128 prod = t.coeff;
    for (uint64_t j : t.source_indices) prod = prod * finals[j];
    naive = naive + prod;
  }
  // Exact equality is required: field addition has no rounding, so splitting the sum into runs
  // must not change it.
  EXPECT_EQ(problem_value(p, finals), naive);
  for (size_t threads : {1, 4}) {
    SCOPED_TRACE(threads);
    B128 pooled;
    with_pool_threads(threads, [&] { pooled = problem_value(p, finals); });
    EXPECT_EQ(pooled, naive);
  }
  // Valid indices are 0 to 96, so 97 is the first one out of range. The last term, t = 3000, had
  // no factors (3000 % 4 = 0), which makes this its only index.
  p.terms.back().source_indices.push_back(finals.size());
  with_pool_threads(4, [&] { EXPECT_THROW(problem_value(p, finals), Abort); });
}

// With two variables, 2 is the only explicit delayed-round count accepted: 1 and 3 both give sm02.
// An absent option passes.
TEST(SumcheckProblem, ProblemRules) {
  Data d;
  struct Row {
    const char* name;
    std::optional<uint64_t> delayed;
    std::optional<uint64_t> eq;
    // Length of the eq source's point. It may exceed num_vars (4 passes) but not fall below it (1
    // gives sm03).
    size_t eq_coords;
    const char* error;  // nullptr: passes
  };
  // The row with delayed 1 and eq index 5 breaks both rules and expects sm02, which fixes the
  // order of the checks.
  const Row rows[] = {
      {"defaults", std::nullopt, std::nullopt, 2, nullptr},
      {"delayed 1", 1, std::nullopt, 2, "sm02"},
      {"delayed 2 with 2 variables", 2, std::nullopt, 2, nullptr},
      {"delayed 3 with 2 variables", 3, std::nullopt, 2, "sm02"},
      {"delayed checked before eq", 1, 5, 2, "sm02"},
      {"eq index equal to source count", std::nullopt, 2, 2, "sm03"},
      {"eq source not a ScaledEq", std::nullopt, 0, 2, "sm03"},
      {"eq point too short", std::nullopt, 1, 1, "sm03"},
      {"eq point longer than num_vars", std::nullopt, 1, 4, nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SumcheckProblem p;
    p.num_vars = 2;
    // This order matters to the table: the value list becomes source 0 and the ScaledEq source 1,
    // so eq index 0 has the wrong kind and 2 is one past the end.
    p.add_term(B128::one(),
               {PolyVariant::Values(d.v1),
                PolyVariant::ScaledEq(B128::one(), std::vector<B128>(row.eq_coords, B128(9, 9)))});
    p.delayed_rounds = row.delayed;
    p.eq_source = row.eq;
    const Status s = check_problem_rules(p);
    if (row.error == nullptr) {
      EXPECT_TRUE(s.ok());
    } else {
      // An assertion rather than an expectation, so that the error is not read from a status that
      // passed.
      ASSERT_FALSE(s.ok());
      EXPECT_TRUE(s.error().is_protocol("sumcheck", row.error));
    }
  }
}

}  // namespace
}  // namespace zintra
