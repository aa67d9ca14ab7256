// The value of a linear combination whose parts may be combinations themselves, as at one row
// or row pair. Combinations name only lower positions, so they form a DAG; every combination
// the walk reaches is evaluated once, in increasing position, however often it is named, and
// the cost is linear in the DAG's edges where naive recursion doubles with every level of
// sharing.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <unordered_set>
#include <vector>

#include "core/abort.h"
#include "field/b128.h"

namespace zintra {

// The parts of one combination: positions and their coefficients (at least as many).
struct CombinationParts {
  std::span<const uint64_t> indices;
  std::span<const B128> coeffs;
};

// Combination `top`'s value. is_combination(g) tells the kinds apart, parts(g) gives a
// combination's parts and leaf(g) reads any other position; Value supports
// `acc += coeff * value` with a B128 coefficient. A part at or above its combination aborts.
template <class Value, class IsCombination, class Parts, class Leaf>
Value combination_value(uint64_t top, IsCombination&& is_combination, Parts&& parts, Leaf&& leaf) {
  auto named = [&](uint64_t c) {
    const CombinationParts p = parts(c);
    check(p.coeffs.size() >= p.indices.size(), "combination with fewer coefficients than parts");
    for (uint64_t g : p.indices) check(g < c, "combination names a position at or after its own");
    return p;
  };
  const CombinationParts first = named(top);
  bool nested = false;
  for (uint64_t g : first.indices) nested = nested || is_combination(g);
  if (!nested) {  // the common case: a combination of plain sources
    Value acc{};
    for (size_t i = 0; i < first.indices.size(); ++i)
      acc += first.coeffs[i] * leaf(first.indices[i]);
    return acc;
  }
  std::vector<uint64_t> reached{top};
  std::unordered_set<uint64_t> seen{top};
  for (size_t k = 0; k < reached.size(); ++k)
    for (uint64_t g : named(reached[k]).indices)
      if (is_combination(g) && seen.insert(g).second) reached.push_back(g);
  std::sort(reached.begin(), reached.end());
  std::vector<Value> values(reached.size());
  for (size_t k = 0; k < reached.size(); ++k) {
    const CombinationParts p = parts(reached[k]);
    Value acc{};
    for (size_t i = 0; i < p.indices.size(); ++i) {
      const uint64_t g = p.indices[i];
      if (is_combination(g)) {
        // Lower than reached[k], so already evaluated.
        acc += p.coeffs[i] *
               values[std::lower_bound(reached.begin(), reached.end(), g) - reached.begin()];
      } else {
        acc += p.coeffs[i] * leaf(g);
      }
    }
    values[k] = acc;
  }
  return values.back();
}

}  // namespace zintra
