// ProblemTerms: appends terms to a SumcheckProblem exactly as SumcheckProblem::add_term does
// (a source not listed yet is appended, a listed one is reused by the sameness rules of
// same_source, the first listed match winning), but finds listed sources through an index
// by kind and data instead of comparing against every listed source. A table's zerocheck
// lists thousands of sources before its boundary, blind and LogUp terms are added.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "field/b128.h"
#include "multilinear/poly_variant.h"
#include "sumcheck/problem.h"

namespace zintra {

class ProblemTerms {
 public:
  // Indexes the problem's listed sources; the problem must gain sources only through this
  // object while it is in use.
  explicit ProblemTerms(SumcheckProblem& problem);

  void add_term(B128 coeff, std::vector<PolyVariant> sources);
  SumcheckProblem& problem() { return problem_; }

 private:
  struct Key {
    uint64_t tag;
    const void* data;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    size_t operator()(const Key& k) const;
  };
  static Key key_of(const PolyVariant& v);
  void index(uint64_t position);

  SumcheckProblem& problem_;
  // Listed positions in ascending order per key; sources that never match are left out.
  std::unordered_map<Key, std::vector<uint64_t>, KeyHash> listed_;
};

}  // namespace zintra
