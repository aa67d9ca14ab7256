#include "sumcheck/problem.h"

#include "core/abort.h"
#include "core/parallel.h"

namespace zintra {

bool same_source(const PolyVariant& listed, const PolyVariant& s) {
  const uint64_t t = listed.tag;
  if (s.tag != t) return false;
  const bool same_data = listed.data == s.data && listed.count == s.count;
  switch (t) {
    case PolyVariant::TAG_VALUES:
    case PolyVariant::TAG_VALUES_NEXT_ROW:
      return same_data;
    case PolyVariant::TAG_SCALED_EQ:
      return listed.scale == s.scale && listed.point == s.point;
    case PolyVariant::TAG_BIT_XOR: {
      if (listed.columns.size() != s.columns.size()) return false;
      for (size_t i = 0; i < s.columns.size(); ++i)
        if (listed.columns[i].data() != s.columns[i].data() ||
            listed.columns[i].size() != s.columns[i].size())
          return false;
      return true;
    }
    case PolyVariant::TAG_LAST_ROW_ADJUST:
      // Every one of a problem's last-row sources is built with the same parameters.
      return true;
    case PolyVariant::TAG_LINEAR_COMBINATION:
      return false;
    default:
      break;
  }
  if (t >= 3 && t <= 6) return t != 3 && same_data && listed.bit == s.bit;  // B8 never merges
  if (t >= 39 && t <= 42) return same_data && listed.bit == s.bit;
  if (t >= 9 && t <= 14) return listed.data == s.data && listed.indices == s.indices;
  if (t >= 15 && t <= 20)
    return listed.offset == s.offset && listed.stride == s.stride && listed.length == s.length &&
           listed.data == s.data;
  if (t >= 21 && t <= 26) return listed.offset == s.offset && listed.data == s.data;
  // Column and ColumnNextRow; a B128 column (tags 32, 38) never merges.
  if ((t >= 27 && t <= 31) || (t >= 33 && t <= 37)) return same_data;
  return false;
}

void SumcheckProblem::add_term(B128 coeff, std::vector<PolyVariant> given) {
  SumcheckTerm term{coeff, {}};
  term.source_indices.reserve(given.size());
  for (PolyVariant& s : given) {
    size_t index = sources.size();
    for (size_t i = 0; i < sources.size(); ++i) {
      if (same_source(sources[i], s)) {
        index = i;
        break;
      }
    }
    if (index == sources.size()) sources.push_back(std::move(s));
    term.source_indices.push_back(index);
  }
  terms.push_back(std::move(term));
}

// Terms per run of the value's sum: a wide table's thousands of terms are summed on the pool
// while its workers still wait for the next loop, instead of on the caller alone. Field
// addition is exact in any order, so the value is the same on every pool size.
constexpr size_t VALUE_TERM_RUN = 256;

B128 problem_value(const SumcheckProblem& problem, std::span<const B128> finals) {
  const std::vector<SumcheckTerm>& terms = problem.terms;
  return parallel_reduce(
      0, terms.size(), VALUE_TERM_RUN, B128{},
      [&](size_t lo, size_t hi) {
        B128 f;
        for (size_t i = lo; i < hi; ++i) {
          B128 p = terms[i].coeff;
          for (const uint64_t j : terms[i].source_indices) {
            check(j < finals.size(), "sumcheck term index out of bounds");
            p *= finals[j];
          }
          f += p;
        }
        return f;
      },
      [](B128 a, B128 b) { return a + b; });
}

Status check_problem_rules(const SumcheckProblem& p) {
  if (p.delayed_rounds && (*p.delayed_rounds < 2 || *p.delayed_rounds > p.num_vars))
    return ProverError::protocol("sumcheck", "sm02");
  if (p.eq_source) {
    const uint64_t e = *p.eq_source;
    if (e >= p.sources.size() || p.sources[e].tag != PolyVariant::TAG_SCALED_EQ ||
        p.sources[e].point.size() < p.num_vars)
      return ProverError::protocol("sumcheck", "sm03");
  }
  return {};
}

}  // namespace zintra
