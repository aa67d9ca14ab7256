/*
 * Unrolls a sumcheck's claim recursion into a flat list of wire terms. Each challenge gives a row
 * of Lagrange values; the products of their entries at point 0 carry earlier claims through later
 * rounds, and the wire terms are then emitted with those products as factors.
 */
#include "reduction/outer_statement.h"

#include <algorithm>
#include <array>

#include "core/abort.h"
#include "field/basis.h"
#include "sumcheck/interpolation.h"

namespace zintra {

namespace {

// L_0(r) .. L_a(r): the Lagrange basis over the round points 0 .. a at r.
std::vector<B128> lagrange_row(B128 r, uint32_t a) {
  std::vector<B128> unit(size_t{a} + 1, B128::zero());
  std::vector<B128> row(unit.size());
  // Evaluating the values that are 1 at point j and 0 elsewhere yields L_j(r); clearing the entry
  // afterwards lets one vector serve every j.
  for (size_t j = 0; j < unit.size(); ++j) {
    unit[j] = to_canonical(B128::one());
    row[j] = evaluate_round_poly(unit, r);
    unit[j] = B128::zero();
  }
  return row;
}

}  // namespace

std::vector<OuterTerm> round_basis_rows(std::span<const OuterTerm> initial_terms,
                                        std::span<const std::vector<uint32_t>> round_wires,
                                        uint32_t round_count, std::span<const B128> challenges,
                                        uint32_t a) {
  check(a != UINT32_MAX, "round_basis_rows: round degree overflows");
  const size_t m = challenges.size();
  // Challenges past round_count add no wire terms but still scale everything through suffix.
  const size_t processed = std::min<size_t>(m, round_count);
  check(round_wires.size() >= processed, "round_basis_rows: fewer wire lists than rounds");

  std::vector<std::vector<B128>> basis(m);
  for (size_t k = 0; k < m; ++k) basis[k] = lagrange_row(challenges[k], a);
  // suffix[k] = product of L_0(r_j) over j >= k.
  std::vector<B128> suffix(m + 1, B128::one());
  // With two challenges, suffix[0] = L_0(r_0)·L_0(r_1) scales the initial terms, suffix[1] =
  // L_0(r_1) round 0's wires, and suffix[2] = 1 round 1's.
  for (size_t k = m; k-- > 0;) suffix[k] = suffix[k + 1] * basis[k][0];

  size_t total = initial_terms.size();
  for (size_t i = 0; i < processed; ++i) {
    const size_t l = round_wires[i].size();
    // w[0] is read unconditionally below, and basis[i][j + 1] stays within its a + 1 entries only
    // while l <= a.
    check(l != 0 && l <= a, "round_basis_rows: round wire list is empty or longer than the degree");
    total += l + 1;
  }
  std::vector<OuterTerm> out;
  out.reserve(total);
  for (const OuterTerm& t : initial_terms) out.push_back({t.key, t.coefficient * suffix[0]});
  for (size_t i = 0; i < processed; ++i) {
    const std::vector<uint32_t>& w = round_wires[i];
    const B128 p = suffix[i + 1];
    // The value at 0 is the incoming claim plus the value at 1 (subtraction is addition in
    // characteristic 2), so w[0] appears twice: here with L_0, and below with L_1.
    out.push_back({WireKey::pad(w[0]), p * basis[i][0]});
    for (size_t j = 0; j < w.size(); ++j) out.push_back({WireKey::pad(w[j]), p * basis[i][j + 1]});
  }
  return out;
}

}  // namespace zintra
