/*
 * Expands each bus endpoint into product terms of a sumcheck problem, one term per key source, so
 * that h (gamma + key) + s is never built as a column of its own. Endpoints, h columns and
 * generated columns are paired purely by position, and the running powers of alpha and beta depend
 * on that walk order. The returned indices let the caller find each h source in the problem again.
 */
#include "logup/embed.h"

#include "core/abort.h"
#include "field/basis.h"
#include "logup/bus_columns.h"

namespace zintra {

Result<std::vector<uint64_t>> embed_logup_into_v_poly(SumcheckProblem& problem,
                                                     const LogUpTerms& in) {
  ProblemTerms terms(problem);
  return embed_logup_into_v_poly(terms, in);
}

Result<std::vector<uint64_t>> embed_logup_into_v_poly(ProblemTerms& problem,
                                                     const LogUpTerms& in) {
  check(in.prep && in.prep->column_ranges.size() == in.endpoints.size(),
        "LogUp prep disagrees with the bus endpoints");
  const std::vector<PolyVariant> h_sources =
      ranges_to_value_sources(in.prep->h_values, in.prep->column_ranges);
  const PolyVariant& eq = *in.eq;
  const B128 gamma = in.challenges->gamma, beta = in.challenges->beta;
  // Runs on across endpoints without a reset, so the generated columns must be listed in endpoint
  // order, then in source order.
  size_t generated = 0;
  std::vector<uint64_t> out;
  B128 a = in.first_coefficient;
  for (size_t j = 0; j < in.endpoints.size(); ++j) {
    const PermutationCheck& e = in.endpoints[j];
    const PolyVariant& h = h_sources[j];
    if (e.spec.kind == BusKind::Permutation) {
      problem.add_term(a, {h});
    } else {
      ZINTRA_TRY_ASSIGN(const std::vector<B128>* r,
                        lookup_point(in.challenges->lookup_points, e.bus_id,
                                     "lookup bus r_bus absent in embed_logup_into_v_poly"));
      check(r->size() >= in.num_vars, "r_bus shorter than the table");
      // With num_vars = 3 and five coordinates, the eq source takes r_0 to r_2 and lookup_pad
      // gives (1 + r_3)(1 + r_4), the eq weight of the rows where h is read as zero padding.
      std::vector<B128> head(r->begin(), r->begin() + static_cast<ptrdiff_t>(in.num_vars));
      problem.add_term(a * lookup_pad(*r, in.num_vars),
                       {h, PolyVariant::ScaledEq(B128::one(), std::move(head))});
    }
    // Read while the claim term is still the last one, since its first factor is h; the selector
    // terms added below start with another source.
    out.push_back(problem.problem().terms.back().source_indices[0]);
    problem.add_term(a * gamma, {h, eq});
    // For sources Column, Constant 7, Column the coefficients are 1, beta and beta^2: the constant
    // adds beta * 7 here and still uses up a power.
    B128 c = B128::one(), constants;
    auto column = [&](uint64_t i) {
      check(i < in.sources.size(), "bus source index outside the table's sources");
      problem.add_term(a * c, {h, in.sources[i], eq});
      c *= beta;
    };
    for (const BusSource& bs : e.spec.sources) {
      const SourceKind& s = bs.source;
      if (const auto* col = s.as<SourceKind::Column>()) {
        column(col->col);
      } else if (const auto* phase = s.as<SourceKind::PhaseColumn>()) {
        column(phase->col);
      } else if (const auto* cols = s.as<SourceKind::Columns>()) {
        for (const uint64_t i : cols->cols) column(i);
      } else if (const auto* k = s.as<SourceKind::Constant>()) {
        constants += c * to_internal(k->value);
        c *= beta;
      } else {
        check(generated < in.generated.size(), "generated bus source without a column");
        problem.add_term(a * c, {h, PolyVariant::Values(in.generated[generated++]), eq});
        c *= beta;
      }
    }
    if (!constants.is_zero()) problem.add_term(a * constants, {h, eq});
    if (e.spec.selector) {
      check(*e.spec.selector < in.sources.size(), "selector index outside the table's sources");
      problem.add_term(a, {in.sources[*e.spec.selector], eq});
    } else {
      // No selector means weight 1, so s contributes eq alone.
      problem.add_term(a, {eq});
    }
    if (e.spec.recv_selector) {
      check(*e.spec.recv_selector < in.sources.size(),
            "selector index outside the table's sources");
      problem.add_term(a, {in.sources[*e.spec.recv_selector], eq});
    }
    a *= in.alpha;
  }
  return out;
}

}  // namespace zintra
