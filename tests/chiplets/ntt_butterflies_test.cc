/*
 * Checks the NTT building blocks (twiddle tables, parameter constants, Barrett multiplication and
 * butterfly schedules) against plain modular arithmetic. run_forward and run_inverse replay the
 * generated butterfly lists in order on 256 coefficients, so a schedule is judged by what it
 * computes: evaluations at powers of zeta one way, the starting polynomial the other. The q = 3329
 * set stops after seven layers and the q = 8380417 set after eight, which is why their expected
 * outputs differ in form.
 */
#include "chiplets/ntt/butterflies.h"

#include <gtest/gtest.h>

#include <set>
#include <utility>
#include <vector>

#include "support/expect_abort.h"
#include "support/random.h"
#include "testkit/ntt_poly.h"

namespace zintra {
namespace {

using test::Poly;

const NttParams KEM = NTT_REGISTERED_PARAMS[0];
const NttParams DSA = NTT_REGISTERED_PARAMS[1];

TEST(NttButterfliesTest, TwiddleTablesKnownAnswers) {
  const std::vector<uint32_t> kem = ntt_zetas(KEM);
  ASSERT_EQ(kem.size(), 128u);
  const std::vector<uint32_t> kem_head = {1,    1729, 2580, 3289, 2642, 630,  1897, 848,
                                          1062, 1919, 193,  797,  2786, 3260, 569,  1746};
  EXPECT_EQ(std::vector<uint32_t>(kem.begin(), kem.begin() + 16), kem_head);
  EXPECT_EQ(kem[127], 2154u);
  const std::vector<uint32_t> dsa = ntt_zetas(DSA);
  ASSERT_EQ(dsa.size(), 256u);
  const std::vector<uint32_t> dsa_head = {1,       4808194, 3765607, 3761513,
                                          5178923, 5496691, 5234739, 5178987};
  EXPECT_EQ(std::vector<uint32_t>(dsa.begin(), dsa.begin() + 8), dsa_head);
  EXPECT_EQ(dsa[255], 7648983u);
  // Entry i is zeta raised to i with its log_n bits reversed. Index 1 is therefore zeta^64 = 1729
  // with seven bits and zeta^128 = 4808194 with eight.
  for (const NttParams& p : {KEM, DSA}) {
    const std::vector<uint32_t> t = ntt_zetas(p);
    for (uint64_t i = 0; i < t.size(); ++i)
      EXPECT_EQ(t[i], test::mod_pow(p.zeta, test::bit_reverse(i, p.log_n), p.q)) << i;
  }
}

TEST(NttButterfliesTest, RegisteredParametersAreConsistent) {
  for (const NttParams& p : NTT_REGISTERED_PARAMS) {
    // The Barrett constant is floor(2^64 / q); the numerator needs 65 bits, hence the 128-bit
    // type.
    EXPECT_EQ(p.barrett, static_cast<uint64_t>((static_cast<unsigned __int128>(1) << 64) / p.q));
    // n_inv inverts 2^log_n, not the 256 coefficients: for q = 3329 it undoes the factor 128 left
    // by seven layers.
    EXPECT_EQ(test::mod_mul(static_cast<uint32_t>(p.n_inv),
                            test::mod_pow(2, p.log_n, p.q), p.q), 1u);
    // zeta^(2^log_n) = -1 makes the order of zeta exactly 2^(log_n + 1), which is 256 for seven
    // layers and 512 for eight.
    EXPECT_EQ(test::mod_pow(p.zeta, uint64_t{1} << p.log_n, p.q), p.q - 1);
  }
}

TEST(NttButterfliesTest, BarrettMultiplicationIsExact) {
  test_support::Rng rng(23);
  for (const NttParams& p : {KEM, DSA}) {
    // For q = 3329 these are 0, 1, 3328, 1664 and 1665. The pair (q - 1, q - 1) gives the largest
    // product reduced inputs can have, and its residue is 1.
    const std::vector<uint32_t> edges = {0, 1, p.q - 1, p.q / 2, p.q / 2 + 1};
    for (uint32_t x : edges)
      for (uint32_t y : edges)
        EXPECT_EQ(modmul_barrett(x, y, p.q, p.barrett), test::mod_mul(x, y, p.q)) << x << " " << y;
    for (int i = 0; i < 20000; ++i) {
      const uint32_t x = static_cast<uint32_t>(rng.below(p.q));
      const uint32_t y = static_cast<uint32_t>(rng.below(p.q));
      ASSERT_EQ(modmul_barrett(x, y, p.q, p.barrett), test::mod_mul(x, y, p.q)) << x << " " << y;
    }
  }
}

Poly random_poly(test_support::Rng& rng, uint32_t q) {
  Poly f{};
  for (uint32_t& c : f) c = static_cast<uint32_t>(rng.below(q));
  return f;
}

// The twiddle is applied before the sum and difference. Both inputs are read into locals first,
// because the write to f[b.a] would otherwise spoil the difference.
Poly run_forward(const NttParams& p, Poly f) {
  for (const Butterfly& b : forward_ntt_butterflies(p)) {
    const uint32_t t = test::mod_mul(b.twiddle, f[b.b], p.q);
    const uint32_t a = f[b.a];
    f[b.a] = test::mod_add(a, t, p.q);
    f[b.b] = test::mod_sub(a, t, p.q);
  }
  return f;
}

// Here the twiddle comes after the subtraction. Undoing (x + zy, x - zy) gives (2x, 2y), so every
// layer leaves a factor 2, and the closing pass over all coefficients removes 2^log_n at once.
Poly run_inverse(const NttParams& p, Poly f) {
  for (const Butterfly& b : inverse_ntt_butterflies(p)) {
    const uint32_t a = f[b.a];
    f[b.a] = test::mod_add(a, f[b.b], p.q);
    f[b.b] = test::mod_mul(b.twiddle, test::mod_sub(a, f[b.b], p.q), p.q);
  }
  for (uint32_t& c : f) c = test::mod_mul(c, static_cast<uint32_t>(p.n_inv), p.q);
  return f;
}

TEST(NttButterfliesTest, ForwardTransformEvaluatesAtTheRoots) {
  test_support::Rng rng(5);
  // q = 8380417: out[i] = f(zeta^(2 bitrev8(i) + 1)).
  const Poly f = random_poly(rng, DSA.q);
  const Poly out = run_forward(DSA, f);
  for (uint64_t i = 0; i < 256; ++i) {
    // Neighbouring outputs sit at opposite points: i = 0 uses zeta^1 and i = 1 uses zeta^257 =
    // -zeta.
    const uint32_t x = test::mod_pow(DSA.zeta, 2 * test::bit_reverse(i, 8) + 1, DSA.q);
    ASSERT_EQ(out[i], test::evaluate(f.data(), 256, x, DSA.q)) << i;
  }
  EXPECT_EQ(run_inverse(DSA, out), f);
  // q = 3329: (out[2i], out[2i+1]) = f mod (X^2 - gamma_i), gamma_i = zeta^(2 bitrev7(i) + 1).
  const Poly g = random_poly(rng, KEM.q);
  const Poly kout = run_forward(KEM, g);
  for (uint64_t i = 0; i < 128; ++i) {
    const uint32_t gamma = test::mod_pow(KEM.zeta, 2 * test::bit_reverse(i, 7) + 1, KEM.q);
    // Even and odd parts evaluated at gamma give the remainder's two coefficients.
    uint32_t even[128], odd[128];
    // g = even(X^2) + X odd(X^2), and modulo X^2 - gamma each X^2 becomes gamma, so the remainder
    // is even(gamma) + odd(gamma) X.
    for (int j = 0; j < 128; ++j) {
      even[j] = g[2 * j];
      odd[j] = g[2 * j + 1];
    }
    ASSERT_EQ(kout[2 * i], test::evaluate(even, 128, gamma, KEM.q)) << i;
    ASSERT_EQ(kout[2 * i + 1], test::evaluate(odd, 128, gamma, KEM.q)) << i;
  }
  EXPECT_EQ(run_inverse(KEM, kout), g);
}

TEST(NttButterfliesTest, ButterflyOrder) {
  const std::vector<Butterfly> fwd = forward_ntt_butterflies(DSA);
  ASSERT_EQ(fwd.size(), 1024u);
  const std::vector<uint32_t> dsa = ntt_zetas(DSA);
  EXPECT_EQ(fwd[0], (Butterfly{0, 128, 4808194}));
  // The eighth layer starts at 7 * 128 = 896, with distance 1 and the upper half of the table,
  // entries 128 to 255.
  EXPECT_EQ(fwd[896], (Butterfly{0, 1, dsa[128]}));
  EXPECT_EQ(fwd[1023], (Butterfly{254, 255, dsa[255]}));
  const std::vector<Butterfly> kem_fwd = forward_ntt_butterflies(KEM);
  ASSERT_EQ(kem_fwd.size(), 896u);
  EXPECT_EQ(kem_fwd[895].b - kem_fwd[895].a, 2u);
  const std::vector<Butterfly> kem_inv = inverse_ntt_butterflies(KEM);
  ASSERT_EQ(kem_inv.size(), 896u);
  // The inverse list reads the table downwards and negated: 3329 - 2154 = 1175 comes from entry
  // 127, and the last layer uses minus entry 1.
  EXPECT_EQ(kem_inv[0], (Butterfly{0, 2, 1175}));
  for (uint64_t i = 768; i < 896; ++i) EXPECT_EQ(kem_inv[i], (Butterfly{i - 768, i - 640, 3329 - 1729}));
  // Every layer touches each index exactly once.
  for (const std::vector<Butterfly>* list :
       {&fwd, &kem_fwd, &kem_inv}) {
    // Since the pairs of a layer are disjoint, its 128 butterflies do not depend on one another;
    // only the order of layers matters.
    for (size_t layer = 0; layer * 128 < list->size(); ++layer) {
      std::set<uint64_t> seen;
      for (size_t i = layer * 128; i < layer * 128 + 128; ++i) {
        EXPECT_TRUE(seen.insert((*list)[i].a).second);
        EXPECT_TRUE(seen.insert((*list)[i].b).second);
      }
      EXPECT_EQ(seen.size(), 256u);
    }
  }
}

TEST(NttButterfliesTest, StepRows) {
  struct Case {
    NttStep step;
    size_t rows;
    NttRow first;
    NttRow last;
  };
  const uint32_t z1 = ntt_zetas(DSA)[1];
  const uint32_t n_inv = static_cast<uint32_t>(DSA.n_inv);
  // A forward step has 8 * 128 = 1024 rows. An inverse step appends 256 rows, one per coefficient,
  // that carry n_inv as their twiddle, which makes 1280.
  const std::vector<Case> cases = {
      {{std::nullopt, 1, 2, false, false}, 1024, {0, 128, z1, 0, 0, 0, 1, 1, 1, 1}, {}},
      {{std::nullopt, 1, 2, true, false}, 1280, {0, 1, 8380417 - ntt_zetas(DSA)[255], 1, 0, 0, 1, 1, 1, 1},
       {255, 255, n_inv, 0, 1, 0, 0, 1, 1, 0}},
      {{3, 1, 2, true, true}, 1280, {0, 1, 8380417 - ntt_zetas(DSA)[255], 1, 0, 0, 1, 1, 1, 1},
       {255, 255, n_inv, 0, 0, 1, 1, 1, 1, 0}},
  };
  for (const Case& c : cases) {
    const std::vector<NttRow> rows = ntt_butterflies(DSA, c.step);
    ASSERT_EQ(rows.size(), c.rows);
    EXPECT_EQ(rows.front(), c.first);
    // The forward case leaves its last row blank, so only inverse steps compare it. Row 1024 is
    // the first scaling row, at position 0.
    if (c.step.inverse) {
      EXPECT_EQ(rows.back(), c.last);
      EXPECT_EQ(rows[1024].pos1, 0u);
      EXPECT_EQ(rows[1024].sel_in1, c.step.addend ? 1 : 0);
    }
  }
}

TEST(NttButterfliesTest, OutOfRangeParametersAbort) {
  // The distance starts at 128 and reaches 1 in the eighth layer; a ninth would halve it to 0 and
  // pair an index with itself.
  NttParams nine = DSA;
  nine.log_n = 9;
  EXPECT_ABORT(forward_ntt_butterflies(nine), "assertion failed: step != 0");
  EXPECT_ABORT(inverse_ntt_butterflies(nine), "assertion failed: step != 0");
  NttParams zero = DSA;
  zero.q = 0;
  EXPECT_ABORT(ntt_zetas(zero), "ntt_zetas: q must be non-zero");
  // One layer: a single butterfly per index pair (i, i + 128), twiddle zeta^1... = table[1].
  NttParams one = DSA;
  one.log_n = 1;
  one.zeta = 8380416;  // -1: a square root of -1 is not needed for the row order
  const std::vector<Butterfly> bf = forward_ntt_butterflies(one);
  ASSERT_EQ(bf.size(), 128u);
  EXPECT_EQ(bf[0], (Butterfly{0, 128, 8380416}));
}

}  // namespace
}  // namespace zintra
