// Combinations of combinations, evaluated once per combination reached, against naive
// recursion on random shared DAGs and against closed forms on chains too deep to recurse.
#include "multilinear/combination_value.h"

#include <gtest/gtest.h>

#include <vector>

#include "support/expect_abort.h"
#include "support/random.h"

namespace zintra {
namespace {

using test_support::Rng;

// Positions below `leaves` are leaves with a value; the others are combinations.
struct Dag {
  uint64_t leaves = 0;
  std::vector<B128> leaf_values;
  std::vector<std::vector<uint64_t>> indices;  // by position; empty for a leaf
  std::vector<std::vector<B128>> coeffs;
  uint64_t leaf_reads = 0;

  uint64_t size() const { return indices.size(); }
  void add(std::vector<uint64_t> idx, std::vector<B128> c) {
    indices.push_back(std::move(idx));
    coeffs.push_back(std::move(c));
  }
  B128 value(uint64_t top) {
    return combination_value<B128>(
        top, [&](uint64_t g) { return g >= leaves; },
        [&](uint64_t g) {
          return CombinationParts{indices[g], coeffs[g]};
        },
        [&](uint64_t g) {
          ++leaf_reads;
          return leaf_values[g];
        });
  }
  // What combinations were evaluated as before: every part read again at every use.
  B128 naive(uint64_t g) const {
    if (g < leaves) return leaf_values[g];
    B128 acc;
    for (size_t i = 0; i < indices[g].size(); ++i) acc += coeffs[g][i] * naive(indices[g][i]);
    return acc;
  }
};

Dag leaves_of(Rng& rng, uint64_t n) {
  Dag d;
  d.leaves = n;
  d.leaf_values = rng.b128s(n);
  for (uint64_t i = 0; i < n; ++i) d.add({}, {});
  return d;
}

// Random DAGs whose combinations lean on the latest few, so parts are shared many times over
// and chains run deep; some coefficients are one, some parts repeat within a combination.
TEST(CombinationValue, EqualsNaiveRecursionOnRandomSharedDags) {
  for (uint64_t seed = 1; seed <= 40; ++seed) {
    SCOPED_TRACE(seed);
    Rng rng(seed);
    Dag d = leaves_of(rng, 1 + rng.below(4));
    const uint64_t combos = 1 + rng.below(18);
    for (uint64_t c = 0; c < combos; ++c) {
      std::vector<uint64_t> idx(rng.below(4));
      std::vector<B128> co;
      for (uint64_t& g : idx) {
        const uint64_t n = d.size();
        g = rng.below(3) == 0 ? rng.below(n) : n - 1 - rng.below(std::min<uint64_t>(n, 3));
        co.push_back(rng.below(3) == 0 ? B128::one() : rng.b128());
      }
      d.add(std::move(idx), std::move(co));
    }
    for (uint64_t g = d.leaves; g < d.size(); ++g) {
      d.leaf_reads = 0;
      EXPECT_EQ(d.value(g), d.naive(g)) << "combination " << g;
      uint64_t edges = 0;
      for (uint64_t c = d.leaves; c <= g; ++c) edges += d.indices[c].size();
      EXPECT_LE(d.leaf_reads, edges) << "combination " << g;
    }
  }
}

// Chains where every combination names the one before two or three times: naive recursion
// reads the leaf 2^64 or 3^64 times, the walk once per edge into it.
TEST(CombinationValue, DeepSharedChainsCostOneReadPerEdge) {
  for (const size_t width : {2u, 3u}) {
    SCOPED_TRACE(width);
    Rng rng(width);
    Dag d = leaves_of(rng, 1);
    B128 want = d.leaf_values[0];
    for (int level = 0; level < 64; ++level) {
      std::vector<B128> co = rng.b128s(width);
      B128 sum;
      for (const B128& c : co) sum += c;
      want = sum * want;
      d.add(std::vector<uint64_t>(width, d.size() - 1), std::move(co));
    }
    EXPECT_EQ(d.value(d.size() - 1), want);
    EXPECT_EQ(d.leaf_reads, width);
  }
}

TEST(CombinationValue, RefusesPartsAtOrAfterTheirCombination) {
  Rng rng(9);
  Dag d = leaves_of(rng, 2);
  d.add({0, 1}, {B128::one(), B128::one()});
  d.add({2, 3}, {B128::one(), B128::one()});  // names itself
  EXPECT_ABORT(d.value(3), "combination names a position at or after its own");
  d.indices[3] = {2, 2};
  d.coeffs[3] = {B128::one()};  // one coefficient for two parts
  EXPECT_ABORT(d.value(3), "combination with fewer coefficients than parts");
}

}  // namespace
}  // namespace zintra
