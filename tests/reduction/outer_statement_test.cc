// Round rows of the outer statement: on a sumcheck the engine masked with a pad, the linear
// form evaluated on the pad entries is the true final claim plus the published final value;
// its shape on small cases against independently computed Lagrange weights; the wire keys'
// bit layout.
#include "reduction/outer_statement.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "field/basis.h"
#include "field/canonical.h"
#include "sumcheck/interpolation.h"
#include "sumcheck/prove.h"
#include "support/expect_abort.h"
#include "support/sumcheck_reference.h"

namespace zintra {
namespace {

using sumcheck_ref::RandomOptions;
using sumcheck_ref::Rng;
using sumcheck_ref::Storage;

B128 evaluate_form(std::span<const OuterTerm> terms, std::span<const B128> pad) {
  B128 s;
  for (const OuterTerm& t : terms) {
    EXPECT_EQ(t.key.aux_flag(), 0);
    EXPECT_EQ(t.key.bits & 0xffffff00u, 0u);
    s += t.coefficient * pad[t.key.index()];
  }
  return s;
}

// The Lagrange weight of point j among points 0 .. a at r, from its definition.
B128 lagrange(uint32_t j, uint32_t a, B128 r) {
  B128 num = B128::one();
  B128 den = B128::one();
  for (uint32_t k = 0; k <= a; ++k) {
    if (k == j) continue;
    num *= r + round_point(k);
    den *= round_point(j) + round_point(k);
  }
  return num * inv(den);
}

TEST(RoundBasisRows, MaskedSumcheckChainsThePadToTheFinalClaim) {
  struct Case {
    uint64_t num_vars;
    size_t max_degree;
    bool eq;
  };
  const Case cases[] = {{1, 2, false}, {3, 3, true}, {5, 4, false}, {6, 5, true}};
  uint64_t seed = 40;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "n=" << c.num_vars << " degree=" << c.max_degree);
    Rng rng(seed++);
    Storage st;
    RandomOptions o;
    o.num_vars = c.num_vars;
    o.max_degree = c.max_degree;
    o.eq = c.eq;
    const SumcheckProblem p = sumcheck_ref::random_problem(rng, o, st);
    B128 true_claim;
    for (const B128& v : sumcheck_ref::composite_rows(sumcheck_ref::dense_sources(p), p.terms))
      true_claim += v;
    // Entries 0 and 1 mask the claim through two initial terms; the rounds start at 2.
    OneTimePad pad;
    for (int i = 0; i < 2 + 16 * 8; ++i) pad.entries.push_back(rng.b128());
    const std::vector<OuterTerm> initial = {{WireKey::pad(0), rng.b128()},
                                            {WireKey::pad(1), rng.b128()}};
    const B128 masked_claim = true_claim + initial[0].coefficient * pad.entries[0] +
                              initial[1].coefficient * pad.entries[1];
    pad.pos = 2;
    Transcript t;
    auto out = prove_sumcheck(p, t, nullptr, &pad, masked_claim);
    ASSERT_TRUE(out.ok()) << out.error().message();
    ASSERT_EQ(out->round_polys.size(), c.num_vars);
    const uint32_t a = static_cast<uint32_t>(out->round_polys[0].size());
    std::vector<std::vector<uint32_t>> wires(c.num_vars);
    uint32_t next = 2;
    for (auto& w : wires)
      for (uint32_t j = 0; j < a; ++j) w.push_back(next++);
    ASSERT_EQ(pad.pos, next);

    const auto terms = round_basis_rows(initial, wires, static_cast<uint32_t>(c.num_vars),
                                        out->challenges, a);
    EXPECT_EQ(terms.size(), 2 + c.num_vars * (a + 1));
    const std::vector<B128> entries(pad.entries.begin(), pad.entries.end());
    const B128 true_final = sumcheck_ref::run_reference(p, out->challenges).final_value;
    EXPECT_EQ(evaluate_form(terms, entries), true_final + to_internal(out->final_value));
  }
}

TEST(RoundBasisRows, ShapeOnSmallCases) {
  Rng rng(7);
  const B128 c0 = rng.b128();
  const std::vector<OuterTerm> initial = {{WireKey::pad(9), c0},
                                          {WireKey::product(3, WireKey::kC), B128::one()}};
  const std::vector<B128> r = rng.b128s(3);
  struct Case {
    const char* name;
    std::vector<std::vector<uint32_t>> wires;
    uint32_t round_count;
    size_t challenges;
    uint32_t a;
  };
  const std::vector<Case> cases = {
      {"no challenges", {{1, 2}}, 1, 0, 2},
      {"fewer rounds than challenges", {{1, 2}, {3, 4}, {5, 6}}, 1, 3, 2},
      {"one wire per round at degree one", {{1}, {2}, {3}}, 3, 3, 1},
      {"short wire list", {{1}, {2, 3, 4}}, 2, 2, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::span<const B128> ch(r.data(), c.challenges);
    const auto terms = round_basis_rows(initial, c.wires, c.round_count, ch, c.a);
    // Expected terms from the definition: suffix products of L_0, then per round the sum-rule
    // term on the first wire and one term per wire.
    std::vector<B128> suffix(c.challenges + 1, B128::one());
    for (size_t k = c.challenges; k-- > 0;) suffix[k] = suffix[k + 1] * lagrange(0, c.a, r[k]);
    std::vector<OuterTerm> expect;
    for (const OuterTerm& t : initial) expect.push_back({t.key, t.coefficient * suffix[0]});
    for (size_t i = 0; i < std::min<size_t>(c.round_count, c.challenges); ++i) {
      const auto& w = c.wires[i];
      expect.push_back({WireKey::pad(w[0]), suffix[i + 1] * lagrange(0, c.a, r[i])});
      for (uint32_t j = 0; j < w.size(); ++j)
        expect.push_back({WireKey::pad(w[j]), suffix[i + 1] * lagrange(j + 1, c.a, r[i])});
    }
    EXPECT_EQ(terms, expect);
  }
}

TEST(RoundBasisRows, ChallengeOnARoundPointSelectsItsValue) {
  // r = point 2 at degree 2: the round contributes its second value alone, and the claim
  // before it (point 2 is not 0) is dropped.
  const std::vector<OuterTerm> initial = {{WireKey::pad(0), B128::one()}};
  const std::vector<std::vector<uint32_t>> wires = {{5, 6}};
  const std::vector<B128> r = {round_point(2)};
  const auto terms = round_basis_rows(initial, wires, 1, r, 2);
  const std::vector<OuterTerm> expect = {{WireKey::pad(0), B128::zero()},
                                         {WireKey::pad(5), B128::zero()},
                                         {WireKey::pad(5), B128::zero()},
                                         {WireKey::pad(6), B128::one()}};
  EXPECT_EQ(terms, expect);
}

TEST(RoundBasisRows, BadRoundWiresAbort) {
  const std::vector<B128> r = {B128::one(), B128::one()};
  const std::vector<std::vector<uint32_t>> empty_round = {{1}, {}};
  const std::vector<std::vector<uint32_t>> long_round = {{1, 2, 3}};
  const std::vector<std::vector<uint32_t>> too_few = {{1}};
  EXPECT_ABORT(round_basis_rows({}, empty_round, 2, r, 2),
               "round_basis_rows: round wire list is empty or longer than the degree");
  EXPECT_ABORT(round_basis_rows({}, long_round, 1, r, 2),
               "round_basis_rows: round wire list is empty or longer than the degree");
  EXPECT_ABORT(round_basis_rows({}, too_few, 2, r, 2),
               "round_basis_rows: fewer wire lists than rounds");
  EXPECT_ABORT(round_basis_rows({}, too_few, 1, r, UINT32_MAX),
               "round_basis_rows: round degree overflows");
}

TEST(WireKey, BitLayout) {
  EXPECT_EQ(WireKey::pad(0x12345678).bits, 0x1234567800000000u);
  EXPECT_EQ(WireKey::product(0xfffffffe, WireKey::kA).bits, 0xfffffffe00000001u);
  EXPECT_EQ(WireKey::product(7, WireKey::kB).bits, 0x0000000700000101u);
  EXPECT_EQ(WireKey::product(7, WireKey::kC).bits, 0x0000000700000201u);
  // Readers ignore the reserved bits and a pad entry's component.
  const WireKey k{0x0000000900ab0201u};
  EXPECT_TRUE(k.is_product());
  EXPECT_EQ(k.component(), 2);
  EXPECT_EQ(k.index(), 9u);
}

}  // namespace
}  // namespace zintra
