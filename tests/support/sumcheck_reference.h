// Brute-force sumcheck reference: every source as a dense B128 table read through
// PolyVariant::value_at, round polynomials and folds by their definitions. Also builds random
// problems over every source kind, owning the column data they borrow.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <vector>

#include "field/b128.h"
#include "sumcheck/problem.h"
#include "support/random.h"

namespace zintra::sumcheck_ref {

using Rng = test_support::Rng;

// The values of every source of `problem` on its 2^num_vars rows (combinations included).
std::vector<std::vector<B128>> dense_sources(const SumcheckProblem& problem);

// Entry x of the fold at r: t[2x] + r (t[2x] + t[2x + 1]).
std::vector<B128> fold_table(std::span<const B128> table, B128 r);

// The multilinear extension of a table of 2^k entries at a k-coordinate point.
B128 multilinear_eval(std::span<const B128> table, std::span<const B128> point);

// Values (internal) of sum_t coeff_t prod_f f(X, x) summed over x, at round points 0 .. count-1.
std::vector<B128> round_values(const std::vector<std::vector<B128>>& tables,
                               const std::vector<SumcheckTerm>& terms, size_t count);

// The composite sum_t coeff_t prod_f f(row) on every row of the tables.
std::vector<B128> composite_rows(const std::vector<std::vector<B128>>& tables,
                                 const std::vector<SumcheckTerm>& terms);

// A whole sumcheck by definition along the given challenges.
struct ReferenceRun {
  std::vector<std::vector<B128>> rounds;  // internal values at the round points
  std::vector<B128> final_evals;
  B128 final_value;  // the composite of the final evaluations (internal)
};
ReferenceRun run_reference(const SumcheckProblem& problem, std::span<const B128> challenges);

// Column data that random problems borrow; element addresses stay fixed.
struct Storage {
  std::deque<std::vector<uint8_t>> bytes;
  std::deque<std::vector<uint64_t>> words;
  std::deque<std::vector<B128>> elements;
};

struct RandomOptions {
  uint64_t num_vars = 4;
  bool eq = true;         // a zerocheck whose eq-term composite vanishes on every row
  size_t max_degree = 4;  // factors per term, eq factor included
  size_t terms = 5;
  bool groups = true;       // batch the eq terms into term groups
  bool other_terms = true;  // terms that do not end with the eq source
};

// A random problem over every source kind: next-row wrap, strided positions past the data,
// last-row and XOR sources, combinations of combinations, an eq point longer than num_vars,
// repeated sources and term groups.
SumcheckProblem random_problem(Rng& rng, const RandomOptions& options, Storage& storage);

// Appends the term c * w * eq, w a value list, that makes the problem's eq-term composite
// vanish on every row: a true zerocheck.
void balance_zerocheck(SumcheckProblem& p, Rng& rng, Storage& storage);

struct PackedOptions {
  uint64_t num_vars = 5;
  std::optional<uint64_t> delayed_rounds;
  bool shared = true;     // the bit sources of a column borrow one address (they group)
  bool full_b64 = false;  // all 64 bits of the B64 column, shuffled, and one repeat
};

// A zerocheck dominated by bit sources (plain and next-row) of one B8, B16, B32 and B64
// column each; every column repeats a bit in both forms. The same seed gives the same problem with
// `shared` on or off; only the addresses differ, so with it off no bit sources group.
SumcheckProblem packed_problem(Rng& rng, const PackedOptions& options, Storage& storage);

}  // namespace zintra::sumcheck_ref
