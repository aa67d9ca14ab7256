// The LogUp terms of a table's zerocheck. For every endpoint j, with batching coefficient a_j
// (a_(j+1) = a_j alpha), the problem gets a claim term summing to a_j claim_j over the rows
// (h_j, or pad_j h_j B_j for a lookup bus, B_j the eq polynomial of r_bus's first n
// coordinates) and eq-weighted terms a_j E (h_j (gamma + key_j) + s_j), which vanish on every
// row exactly when h_j is the endpoint's LogUp column.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/result.h"
#include "field/b128.h"
#include "logup/h_tables.h"
#include "multilinear/poly_variant.h"
#include "proof/table_proof.h"
#include "statement/bus.h"
#include "statement/problem_terms.h"
#include "sumcheck/problem.h"

namespace zintra {

struct LogUpTerms {
  std::span<const PermutationCheck> endpoints;
  std::span<const PolyVariant> sources;
  const LogUpPrep* prep = nullptr;
  std::span<const std::vector<B128>> generated;  // build_bus_clock_columns of the table
  const PolyVariant* eq = nullptr;               // the zerocheck's ScaledEq source E
  B128 first_coefficient;                        // a_0
  B128 alpha;
  const BusChallenges* challenges = nullptr;
  uint64_t num_vars = 0;
};

// Appends every endpoint's terms and returns, per endpoint, the problem's index of its h source.
// ("LogUp", "lookup bus r_bus absent in embed_logup_into_v_poly") for a lookup bus without a
// point; the terms appended so far stay.
Result<std::vector<uint64_t>> embed_logup_into_v_poly(SumcheckProblem& problem,
                                                     const LogUpTerms& in);
// The same through the caller's term index of the problem.
Result<std::vector<uint64_t>> embed_logup_into_v_poly(ProblemTerms& problem,
                                                     const LogUpTerms& in);

}  // namespace zintra
