// A verifier's replay of one table proof, written from the record definitions apart from the
// prover: the LogUp claim record, "alpha", the "r_zerocheck" point, the rounds chained from the
// claims' sum with naive Lagrange steps, "final_val", the h-evaluation record and the claimed
// values, then the final value recomputed from the claimed values (roots, boundaries, whole
// blinds and the LogUp terms). For proofs without a pad.
#pragma once

#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "field/basis.h"
#include "proof/proof.h"
#include "statement/boundary.h"
#include "statement/bus.h"
#include "statement/constraint_ast.h"
#include "statement/ordered_bus.h"
#include "statement/statement_binding.h"
#include "support/ast_eval.h"
#include "support/field_reference.h"
#include "testkit/logup_replay.h"
#include "testkit/statement_replay.h"

namespace zintra::prover_test {

// What a verifier knows of a table.
struct TableView {
  const ConstraintAst* ast = nullptr;
  std::span<const BoundaryConstraint> boundaries;
  std::span<const PermutationCheck> endpoints;
  std::span<const std::optional<EmitRankPlan>> plans;
  std::span<const B128> public_inputs;  // canonical
  uint64_t num_vars = 0;
  uint64_t degree = 0;         // values per round
  uint64_t width = 0;          // W: the claimed values number 2W
  uint64_t virtual_width = 0;  // sources; the whole blinds follow them
  uint64_t blinds = 0;         // whole blind columns with terms (zero knowledge on)
  B128 gamma, beta;
  const RBusPoints* r_bus = nullptr;
};

// What the proof carries of it.
struct TableRecords {
  std::span<const NamedValue> claims;
  std::span<const NamedValue> h_evals;
  const SumcheckRecord* sumcheck = nullptr;
  std::span<const B128> claimed;  // internal
};

// The challenges the replay drew.
struct TableChallenges {
  B128 alpha;
  std::vector<B128> z, r;
};

inline B128 eq_at(std::span<const B128> a, std::span<const B128> b) {
  B128 e = B128::one();
  for (size_t i = 0; i < a.size(); ++i)
    e *= a[i] * b[i] + (a[i] + B128::one()) * (b[i] + B128::one());
  return e;
}

// The polynomial through (x_i, values_i), x_i the round points, at r.
inline B128 lagrange_at(std::span<const B128> values, B128 r) {
  B128 sum;
  for (size_t i = 0; i < values.size(); ++i) {
    const B128 xi = to_internal(B128(i, 0));
    B128 term = values[i];
    for (size_t j = 0; j < values.size(); ++j)
      if (j != i) {
        const B128 xj = to_internal(B128(j, 0));
        term = term * (r + xj) * ref::inv_ref(xi + xj);
      }
    sum += term;
  }
  return sum;
}

inline void absorb_vec(test::ReplayTranscript& t, std::string_view label,
                       std::span<const B128> values) {
  t.u64(label, values.size());
  for (const B128& v : values) {
    uint8_t b[16];
    std::memcpy(b, &v.lo, 8);
    std::memcpy(b + 8, &v.hi, 8);
    t.raw(std::span<const uint8_t>(b, 16));
  }
}

// "ok" or the first failed check.
inline std::string replay_table(test::ReplayTranscript& t, const TableView& v,
                                const TableRecords& p, TableChallenges& c) {
  if (p.claims.size() != v.endpoints.size() || p.h_evals.size() != v.endpoints.size())
    return "LogUp record count";
  test::replay_logup_claims(t, p.claims);
  c.alpha = t.challenge("alpha");
  for (uint64_t i = 0; i < v.num_vars; ++i) c.z.push_back(t.challenge("r_zerocheck"));
  if (p.sumcheck->round_polys.size() != v.num_vars) return "round count";
  B128 first = B128::one();
  const uint64_t powers = v.ast->roots.size() + v.boundaries.size() + v.blinds;
  for (uint64_t i = 0; i < powers; ++i) first *= c.alpha;
  B128 u, a_claim = first;
  for (const NamedValue& claim : p.claims) {
    u += a_claim * to_internal(claim.value);
    a_claim *= c.alpha;
  }
  for (const auto& stored : p.sumcheck->round_polys) {
    if (stored.size() != v.degree) return "round length";
    std::vector<B128> full{to_canonical(u + to_internal(stored[0]))};
    full.insert(full.end(), stored.begin(), stored.end());
    absorb_vec(t, "round_poly", full);
    c.r.push_back(t.challenge("challenge_r"));
    for (B128& e : full) e = to_internal(e);
    u = lagrange_at(full, c.r.back());
  }
  if (to_internal(p.sumcheck->final_value) != u) return "round chaining";
  t.element("final_val", p.sumcheck->final_value);
  test::replay_logup_h_evals(t, p.h_evals);
  const uint64_t w = v.width;
  if (p.claimed.size() != 2 * w) return "claimed value count";
  for (const B128& e : p.claimed) t.element("claimed_val", to_canonical(e));

  const std::vector<B128> roots = test::eval_ast_roots(*v.ast, [&](uint64_t col, bool next) {
    return to_canonical(p.claimed[(next ? w : 0) + col]);
  });
  B128 expected, a = B128::one();
  for (const B128& root : roots) {
    expected += a * to_internal(root);
    a *= c.alpha;
  }
  expected *= eq_at(c.z, c.r);
  for (const BoundaryConstraint& b : v.boundaries) {
    const B128 value = b.target.is_constant()
                           ? std::get<BoundaryTarget::Constant>(b.target.target).value
                           : v.public_inputs[std::get<BoundaryTarget::PublicInput>(b.target.target).index];
    std::vector<B128> bits;
    for (uint64_t i = 0; i < v.num_vars; ++i) bits.push_back(B128((b.row_idx >> i) & 1, 0));
    expected += a * eq_at(bits, c.r) * (p.claimed[b.col_idx] + to_internal(value));
    a *= c.alpha;
  }
  for (uint64_t j = 0; j < v.blinds; ++j) {
    expected += a * (p.claimed[v.virtual_width + j] + p.claimed[w + v.virtual_width + j]);
    a *= c.alpha;
  }
  if (!v.endpoints.empty()) {
    std::vector<B128> h;
    for (const NamedValue& e : p.h_evals) h.push_back(to_internal(e.value));
    const test::LogUpTableView view{v.endpoints, v.plans,  p.claimed.first(w), h,
                                    c.r,         eq_at(c.z, c.r), first,   c.alpha,
                                    v.gamma,     v.beta,   v.r_bus};
    expected += test::logup_terms_at_point(view);
  }
  if (expected != u) return "final value";
  return "ok";
}

}  // namespace zintra::prover_test
