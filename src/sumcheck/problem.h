// SumcheckProblem: a claim handed to the sumcheck engine, a sum of product terms over
// multilinear sources, optionally times an eq source (a zerocheck). SumcheckOutput is what
// the driver returns.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/result.h"
#include "core/wiping.h"
#include "field/b128.h"
#include "multilinear/poly_variant.h"

namespace zintra {

struct SumcheckTerm {
  B128 coeff;                            // internal basis
  std::vector<uint64_t> source_indices;  // one per factor, into SumcheckProblem::sources
};

// Batching group of the constraint terms of one root: terms [first, end), whose
// coefficients already carry the group coefficient.
struct TermGroup {
  uint64_t first = 0;
  uint64_t end = 0;
  B128 coeff;
};

struct SumcheckProblem {
  std::optional<uint64_t> eq_source;       // index of the zerocheck's ScaledEq source
  std::optional<uint64_t> delayed_rounds;  // explicit delayed-fold round count
  std::vector<SumcheckTerm> terms;
  std::vector<PolyVariant> sources;  // distinct sources, in order of first use
  std::vector<TermGroup> term_groups;
  uint64_t num_vars = 0;
  // Rounds send at least this many values (points 1 .. d) even when every term is shorter,
  // so the count a verifier and the pad expect does not hang on the terms a table happens to
  // lower to.
  uint64_t min_degree = 0;

  // Appends the term coeff * prod(sources), adding each source not already listed (by the
  // sameness rules of same_source) and releasing the ones that are.
  void add_term(B128 coeff, std::vector<PolyVariant> sources);
};

struct SumcheckOutput {
  B128 final_value;                            // canonical
  std::vector<std::vector<B128>> round_polys;  // canonical, values at points 1 .. N - 1
  std::vector<B128> challenges;                // internal
  WipedVector<B128> final_evals;               // internal, one per source, unmasked
};

// True when `s` is the same source as the listed entry `listed`: same kind and width and
// equal identifying fields, data compared by address and length, never by content.
bool same_source(const PolyVariant& listed, const PolyVariant& s);

// The problem's polynomial where its sources take the values `finals` (internal, one per
// source): the sum over the terms of coeff times the product of their sources' values. A term
// index past `finals` aborts.
B128 problem_value(const SumcheckProblem& problem, std::span<const B128> finals);

// The problem rules the driver applies before proving: "sm02" for a delayed-rounds count
// outside [2, num_vars], then "sm03" for an eq source that is out of range, not a ScaledEq,
// or shorter than num_vars coordinates.
Status check_problem_rules(const SumcheckProblem& problem);

}  // namespace zintra
