// Checks shared by the sumcheck tests: a run against the brute-force reference, a verifier
// replay, and runs under a pool of a given size compared field by field.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <optional>

#include "core/parallel.h"
#include "field/basis.h"
#include "sumcheck/interpolation.h"
#include "sumcheck/prove.h"
#include "support/cover_kernel.h"
#include "support/sumcheck_reference.h"

namespace zintra::sumcheck_test {

inline Transcript prefixed(uint64_t tag) {
  Transcript t;
  t.absorb_u64("test_prefix", tag);
  return t;
}

inline std::array<uint8_t, 16> digest(Transcript t) { return t.squeeze("digest"); }

// Sum of the problem's polynomial over the hypercube (the unmasked claim).
inline B128 claimed_sum(const SumcheckProblem& p) {
  B128 s;
  for (const B128& v : sumcheck_ref::composite_rows(sumcheck_ref::dense_sources(p), p.terms))
    s += v;
  return s;
}

// A verifier: from the output and the starting sum, on a fresh transcript with the same
// prefix, every challenge and the final value follow; returns the replayed transcript.
inline Transcript replay(const SumcheckOutput& out, B128 start, Transcript t) {
  B128 claim = start;
  for (size_t k = 0; k < out.round_polys.size(); ++k) {
    const auto& w = out.round_polys[k];
    std::vector<B128> values{to_canonical(claim + to_internal(w.at(0)))};
    values.insert(values.end(), w.begin(), w.end());
    t.absorb_element_vec("round_poly", values);
    const B128 r = t.challenge("challenge_r");
    EXPECT_EQ(r, out.challenges[k]) << "round " << k;
    claim = evaluate_round_poly(values, r);
  }
  EXPECT_EQ(to_canonical(claim), out.final_value);
  t.absorb_element("final_val", out.final_value);
  return t;
}

// Checks a run against the reference along its own challenges; masked runs subtract pad.
inline void expect_matches_reference(const SumcheckProblem& p, const SumcheckOutput& out,
                                     const std::vector<B128>* pad_entries) {
  const auto ref = sumcheck_ref::run_reference(p, out.challenges);
  ASSERT_EQ(out.round_polys.size(), p.num_vars);
  size_t used = 0;
  B128 u = claimed_sum(p);
  for (size_t k = 0; k < p.num_vars; ++k) {
    const std::vector<B128>& g = ref.rounds[k];
    ASSERT_EQ(out.round_polys[k].size() + 1, g.size());
    EXPECT_EQ(g[0] + g[1], u) << "sum rule, round " << k;
    for (size_t i = 1; i < g.size(); ++i) {
      B128 v = to_internal(out.round_polys[k][i - 1]);
      if (pad_entries) v += (*pad_entries)[used++];
      EXPECT_EQ(v, g[i]) << "round " << k << " point " << i;
    }
    std::vector<B128> canon;
    for (const B128& x : g) canon.push_back(to_canonical(x));
    u = evaluate_round_poly(canon, out.challenges[k]);
  }
  EXPECT_EQ(std::vector<B128>(out.final_evals.begin(), out.final_evals.end()), ref.final_evals);
  const auto dense = sumcheck_ref::dense_sources(p);
  for (size_t f = 0; f < dense.size(); ++f)
    EXPECT_EQ(out.final_evals[f], sumcheck_ref::multilinear_eval(dense[f], out.challenges))
        << "source " << f;
  if (!pad_entries) {
    EXPECT_EQ(out.final_value, to_canonical(ref.final_value));
  }
}

// Output and transcript of one run under a pool of `threads`.
// Output and transcript digest of one run under a pool of `threads`; `make_kernels` gives the
// kernels of the run.
template <class MakeKernels>
std::pair<SumcheckOutput, std::array<uint8_t, 16>> run_in(size_t threads, const SumcheckProblem& p,
                                                          MakeKernels make_kernels) {
  std::optional<SumcheckOutput> out;
  std::array<uint8_t, 16> d{};
  with_pool_threads(threads, [&] {
    Transcript t = prefixed(7);
    auto r = prove_sumcheck(p, t, make_kernels(), nullptr, nullptr, B128::zero());
    ASSERT_TRUE(r.ok());
    out = std::move(r).value();
    d = digest(t);
  });
  return {std::move(*out), d};
}

inline void expect_same(const SumcheckOutput& a, const SumcheckOutput& b) {
  EXPECT_EQ(a.final_value, b.final_value);
  EXPECT_EQ(a.round_polys, b.round_polys);
  EXPECT_EQ(a.challenges, b.challenges);
  EXPECT_EQ(a.final_evals, b.final_evals);
}

inline std::pair<SumcheckOutput, std::array<uint8_t, 16>> run_in(size_t threads,
                                                                 const SumcheckProblem& p) {
  return run_in(threads, p, [] { return KernelList{}; });
}

using test::CoverKernel;

inline KernelList cover_kernels(std::vector<TermRange> ranges, std::vector<uint32_t> ids = {}) {
  KernelList list;
  for (const TermRange& r : ranges) list.push_back(std::make_unique<CoverKernel>(r, ids));
  return list;
}

}  // namespace zintra::sumcheck_test
