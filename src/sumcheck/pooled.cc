/*
 * Proves several sumchecks of different sizes as one, with every table folded at the same
 * challenges. Each round adds up the tables' three values, masks the sum if a pad is given,
 * absorbs it and draws the challenge that folds the live tables. A table whose variables run out
 * is reduced to a constant claim, which then takes part in the remaining rounds through the factor
 * 1 + X. Each table's own claim follows its unmasked values, while a separate masked claim follows
 * what was sent.
 */
#include "sumcheck/pooled.h"

#include <memory>
#include <optional>

#include "core/abort.h"
#include "core/parallel.h"
#include "field/basis.h"
#include "sumcheck/internal/state.h"
#include "sumcheck/interpolation.h"
#include "sumcheck/pooled_products.h"
#include "sumcheck/prove.h"

namespace zintra {
namespace {

// Live tables compute their rounds side by side while one still has 2^this rows or more.
constexpr uint64_t SIDE_BY_SIDE_VARS = 10;

// Exactly one of state and products is set during setup, and code that picks a path tests products
// first. Once finished is set, the table computes no more rounds and only its scale changes.
struct Table {
  std::unique_ptr<SumcheckState> state;     // the generic engine, or
  std::unique_ptr<ProductRounds> products;  // the two-factor product path
  B128 claim;                               // running claim passed to round_poly
  std::optional<WipedVector<B128>> slot;    // this round's values, unmasked
  std::optional<PooledTableClaims> finished;
};

// A finished table's claims from its sources' final values.
PooledTableClaims final_claims(bool lead_present, const SumcheckProblem& problem,
                               std::span<const B128> finals) {
  // Evaluates the problem's sum of products at the final point. With terms over sources {0, 1} and
  // {2, 3}, value is c0 f0 f1 + c1 f2 f3, tail_eval is f3, and head_eval is f1 if the lead term is
  // present.
  constexpr std::string_view INDEX = "pooled table final claim index out of bounds";
  check(!problem.terms.empty(), INDEX);
  auto final_at = [&](uint64_t j) {
    check(j < finals.size(), INDEX);
    return finals[j];
  };
  PooledTableClaims c;
  for (const SumcheckTerm& t : problem.terms) {
    B128 p = B128::one();
    for (uint64_t j : t.source_indices) p *= final_at(j);
    if (t.coeff != B128::one()) p *= t.coeff;
    c.value += p;
  }
  if (lead_present) {
    const auto& first = problem.terms.front().source_indices;
    check(first.size() >= 2, INDEX);
    c.head_eval = final_at(first[1]);
  }
  const auto& last = problem.terms.back().source_indices;
  check(last.size() >= 2, INDEX);
  c.tail_eval = final_at(last[1]);
  // No padding round has passed yet; later rounds multiply their 1 + r factors into this.
  c.scale = B128::one();
  return c;
}

// The cancellation error once a table's round or fold has stopped on it.
Status stop_status(std::span<const Table> tables) {
  // A stopped round or fold may leave its results incomplete, so callers test this before they use
  // those results.
  for (const Table& t : tables)
    if (t.products ? t.products->stopped() : t.state && t.state->cancel_points().stopped())
      return ProverError::cancelled();
  return {};
}

PooledTableClaims table_final_claims(bool lead_present, const SumcheckProblem& problem, Table& t) {
  return final_claims(lead_present, problem,
                      t.products ? t.products->final_evals() : t.state->final_evals());
}

}  // namespace

// Same reduction for a caller that holds its own generic state, which must already be folded over
// all its variables.
PooledTableClaims pooled_table_final_claims(bool lead_present, const SumcheckProblem& problem,
                                            const SumcheckState& state) {
  return final_claims(lead_present, problem, state.final_evals());
}

Result<PooledSumcheckOutput> prove_pooled_sumcheck(uint64_t rounds,
                                                   std::span<const SumcheckProblem> problems,
                                                   const std::vector<bool>& lead_present,
                                                   Transcript& transcript, CancelFlag cancel,
                                                   OneTimePad* pad, B128 claim) {
  check(lead_present.size() >= problems.size(),
        "pooled sumcheck needs one evaluation table per problem");
  std::vector<Table> tables(problems.size());
  for (size_t j = 0; j < problems.size(); ++j) {
    if (ProductRounds::fits(problems[j]))
      tables[j].products = std::make_unique<ProductRounds>(problems[j], cancel);
    else
      tables[j].state = std::make_unique<SumcheckState>(problems[j], KernelList{}, cancel);
    // A table without variables has no round to play, so its claims are taken before the loop and
    // it contributes as a constant from round 0.
    if (problems[j].num_vars == 0)
      tables[j].finished = table_final_claims(lead_present[j], problems[j], tables[j]);
  }
  PooledSumcheckOutput out;
  out.round_polys.reserve(rounds);
  out.challenges.reserve(rounds);
  B128 masked_claim = claim;
  // The factor 1 + X is 1 at point 0 and 0 at point 1, so this is the only one of its three values
  // that needs computing.
  const B128 e = round_point(2) + B128::one();  // (1 + X) at point 2
  for (uint64_t k = 0; k < rounds; ++k) {
    if (cancel_requested(cancel)) return ProverError::cancelled();
    // The live tables' round values; side by side while some table still has many rows.
    auto table_round = [&](size_t j) {
      Table& t = tables[j];
      if (!t.finished)
        t.slot = t.products ? t.products->round_poly(t.claim) : t.state->round_poly(t.claim);
    };
    size_t live = 0;
    bool wide = false;
    for (size_t j = 0; j < tables.size(); ++j) {
      if (tables[j].finished) continue;
      ++live;
      // Round k leaves 2^(num_vars - k) rows, so a table of 14 variables counts as wide in rounds
      // 0 to 4. One wide table is enough, provided at least two are live.
      wide = wide || problems[j].num_vars >= k + SIDE_BY_SIDE_VARS;
    }
    if (live >= 2 && wide) {
      // Each index touches only its own table, so the tasks share no mutable state; the sums are
      // formed after they have all finished.
      parallel_for(0, tables.size(), 1, [&](size_t lo, size_t hi) {
        for (size_t j = lo; j < hi; ++j) table_round(j);
      });
    } else {
      for (size_t j = 0; j < tables.size(); ++j) table_round(j);
    }
    // Must come before the slots are read, so that a cancelled round is reported as such and never
    // reaches the transcript.
    ZINTRA_TRY(stop_status(tables));
    std::array<B128, 3> s{};
    for (Table& t : tables) {
      if (t.finished) {
        const B128 p = t.finished->value * t.finished->scale;
        // s[1] gets nothing, because 1 + X vanishes at point 1.
        s[0] += p;
        s[2] += p * e;
      } else {
        if (t.slot->size() != 3)
          return ProverError::invariant_violation("pooled eval round is not of degree 2");
        for (size_t i = 0; i < 3; ++i) s[i] += to_internal((*t.slot)[i]);
      }
    }
    std::array<B128, 3> sent;
    for (size_t i = 0; i < 3; ++i) sent[i] = to_canonical(s[i]);
    if (pad != nullptr) {
      // Masking replaces the values before they are absorbed, so the challenge depends on the
      // masked polynomial.
      ZINTRA_TRY_ASSIGN(const std::vector<B128> m, mask_round_values(sent, *pad, masked_claim));
      std::copy(m.begin(), m.end(), sent.begin());
    }
    transcript.absorb_element_vec("round_poly", sent);
    const B128 r = draw_round_challenge(transcript);
    out.challenges.push_back(r);
    // The masked claim has to follow the values as sent; the slots hold unmasked ones and would
    // give a different claim.
    if (pad != nullptr) masked_claim = evaluate_round_poly(sent, r);
    // The value at point 0 is left out of the stored proof, since in a sumcheck it follows from
    // the claim and the value at point 1. The transcript still absorbs all three.
    out.round_polys.push_back({sent[1], sent[2]});

    const B128 q = r + B128::one();
    for (size_t j = 0; j < tables.size(); ++j) {
      Table& t = tables[j];
      if (t.finished) {
        // Binds this round's variable in 1 + X. With three rounds, a one-variable table ends with
        // scale (1 + r_1)(1 + r_2), counting rounds from 0.
        t.finished->scale *= q;
        continue;
      }
      if (!t.slot) return ProverError::invariant_violation("live pooled table sent no round");
      // Needs the slot, so it runs before the reset below; the new claim is what the next
      // round_poly call receives.
      t.claim = evaluate_round_poly(*t.slot, r);
      if (t.products)
        t.products->fold(r);
      else
        t.state->fold(r);
      ZINTRA_TRY(stop_status(tables));
      // After the fold of round k, k + 1 variables are bound, so the final evaluations can be read
      // now.
      if (problems[j].num_vars == k + 1)
        t.finished = table_final_claims(lead_present[j], problems[j], t);
      t.slot.reset();
    }
  }
  B128 pooled_sum;
  out.table_claims.reserve(tables.size());
  for (const Table& t : tables) {
    // Reached when a problem has more variables than rounds, which leaves its table without final
    // claims.
    if (!t.finished)
      return ProverError::invariant_violation("pooled table outlives the pool's variables");
    pooled_sum += t.finished->value * t.finished->scale;
    out.table_claims.push_back(*t.finished);
  }
  // With a pad the final value is the masked claim at the last challenge, while pooled_sum keeps
  // the unmasked total. Without one, both are the same sum in different bases.
  const B128 f = pad != nullptr ? masked_claim : pooled_sum;
  out.pooled_sum = pooled_sum;
  out.final_value = to_canonical(f);
  transcript.absorb_element("final_val", out.final_value);
  return out;
}

}  // namespace zintra
