/*
 * Adds terms to a sumcheck problem while letting equal sources share one entry. The constructor
 * lists the sources already present, and add_term looks each given source up by key, confirms a
 * match with same_source, and otherwise appends and lists it.
 */
#include "statement/problem_terms.h"

#include <functional>

namespace zintra {

// The key only narrows the search; same_source decides among the sources filed under it.
ProblemTerms::Key ProblemTerms::key_of(const PolyVariant& v) {
  // Sources of these kinds match without comparing their data.
  const bool by_fields = v.tag == PolyVariant::TAG_SCALED_EQ || v.tag == PolyVariant::TAG_BIT_XOR ||
                         v.tag == PolyVariant::TAG_LAST_ROW_ADJUST;
  return {v.tag, by_fields ? nullptr : v.data};
}

size_t ProblemTerms::KeyHash::operator()(const Key& k) const {
  return std::hash<const void*>()(k.data) * 31 + std::hash<uint64_t>()(k.tag);
}

void ProblemTerms::index(uint64_t position) {
  const PolyVariant& v = problem_.sources[position];
  // A combination is never the same source as another.
  if (v.tag == PolyVariant::TAG_LINEAR_COMBINATION) return;
  listed_[key_of(v)].push_back(position);
}

ProblemTerms::ProblemTerms(SumcheckProblem& problem) : problem_(problem) {
  for (uint64_t i = 0; i < problem.sources.size(); ++i) index(i);
}

void ProblemTerms::add_term(B128 coeff, std::vector<PolyVariant> given) {
  SumcheckTerm term{coeff, {}};
  term.source_indices.reserve(given.size());
  for (PolyVariant& s : given) {
    // The list's size doubles as the mark for no match and as the index a new source will get.
    uint64_t position = problem_.sources.size();
    if (const auto it = listed_.find(key_of(s)); it != listed_.end()) {
      for (const uint64_t i : it->second) {
        if (same_source(problem_.sources[i], s)) {
          position = i;
          break;
        }
      }
    }
    if (position == problem_.sources.size()) {
      problem_.sources.push_back(std::move(s));
      // Must follow the push, since index reads the stored source. A repeat later in the same term
      // can then find it.
      index(position);
    }
    term.source_indices.push_back(position);
  }
  problem_.terms.push_back(std::move(term));
}

}  // namespace zintra
