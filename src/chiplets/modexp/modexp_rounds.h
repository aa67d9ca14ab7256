// The modexp kernel's round evaluation written once over a lane-product policy, instantiated
// by each instruction-set file with products it can inline (and by the portable file with the
// dispatched ones). Included only by the modexp kernel's own files.
//
// A policy L gives `static LaneRow mul(const LaneRow&, const LaneRow&)`, a sum of products
// `L::Dot` with `add(a, b)` and `sum()`, and `static void split(const B128* v, LaneRow& lo,
// LaneRow& hi)`: the four pairs (v[2j], v[2j + 1]) of eight consecutive entries. Every path
// gives the same field values.
#pragma once

#include <algorithm>
#include <array>
#include <span>
#include <utility>

#include "chiplets/modexp/modexp_kernel.h"
#include "core/abort.h"

namespace zintra::modexp_detail {

// The paths' tables, for the dispatch point.
extern const ModexpOps PORTABLE_OPS;
#if defined(__x86_64__)
extern const ModexpOps AVX2_OPS;
#endif
#if defined(__aarch64__)
extern const ModexpOps NEON_OPS;
#endif

// The policies' split without instruction-set code.
inline void split_pairs(const B128* v, LaneRow& lo, LaneRow& hi) {
  lo = LaneRow{{v[0], v[2], v[4], v[6]}};
  hi = LaneRow{{v[1], v[3], v[5], v[7]}};
}

// Rows by position of `sources`: a dense list, or one half of the block's pairs read in place
// through the source ids.
struct DenseRows {
  const LaneRow* rows;
  const LaneRow& operator[](uint32_t pos) const { return rows[pos]; }
};
struct PairHalfRows {
  const PairRow* pairs;
  const uint32_t* ids;
  bool hi;
  const LaneRow& operator[](uint32_t pos) const {
    return hi ? pairs[ids[pos]].hi : pairs[ids[pos]].lo;
  }
};

// Sum over the constraints of alpha_i C_i on the rows.
template <class L, class Rows>
LaneRow composite_on(const ModexpKernel& k, Rows rows, std::span<LaneRow> digit_factors);

template <class L>
LaneRow composite(const ModexpKernel& k, std::span<const LaneRow> rows,
                  std::span<LaneRow> digit_factors) {
  check(rows.size() == k.sources.size(), "modexp composite: rows do not fit the kernel");
  return composite_on<L>(k, DenseRows{rows.data()}, digit_factors);
}

template <class L, class Rows>
LaneRow composite_on(const ModexpKernel& k, Rows rows, std::span<LaneRow> digit_factors) {
  check(k.alphas.size() == MODEXP_CONSTRAINTS && digit_factors.size() >= 32 &&
            k.exp_factors.size() >= 70,
        "modexp composite: rows, coefficients or scratch do not fit the kernel");
  // Each constraint value meets its coefficient in one unreduced sum, reduced once.
  typename L::Dot dot;
  const B128* alpha = k.alphas.data();
  const B128* const alpha_end = alpha + k.alphas.size();
  const auto add = [&](const LaneRow& c) {
    check(alpha != alpha_end, "modexp composite: more constraints than coefficients");
    dot.add(LaneRow::broadcast(*alpha++), c);
  };
  const auto mul = [](const LaneRow& a, const LaneRow& b) { return L::mul(a, b); };
  const auto sq = [](const LaneRow& x) { return L::mul(x, x); };
  const auto r = [&](uint32_t pos) -> const LaneRow& { return rows[pos]; };
  const LaneRow& one = k.one;
  const auto& F = k.exp_factors;
  // D[i] + D[i-1] (1 + B[2i] f(2i)) (1 + B[2i+1] f(2i+1)), D[-1] = 1, for i < steps.
  const auto chain = [&](const IdList& d, const IdList& bits, auto&& f, uint64_t steps) {
    LaneRow prev = one;
    for (uint64_t i = 0; i < steps; ++i) {
      const LaneRow lo = one + mul(r(bits[2 * i]), f(2 * i));
      const LaneRow hi = one + mul(r(bits[2 * i + 1]), f(2 * i + 1));
      add(r(d[i]) + mul(mul(prev, lo), hi));
      prev = r(d[i]);
    }
  };
  const auto power = [&](uint64_t t) -> const LaneRow& { return F[t]; };

  const LaneRow bl = r(k.block_last);
  const LaneRow in_block = one + bl;
  add(sq(r(k.borrow_in)) + r(k.borrow_in));
  add(sq(r(k.borrow_mid)) + r(k.borrow_mid));
  for (uint32_t id : k.carry_top_high_bits) add(r(id));

  const auto& cur = k.numbers_cur;
  const auto& nxt = k.numbers_next;
  const LaneRow chain_last = r(k.chain_last);
  const LaneRow first = r(k.first_row);
  const LaneRow square_last = r(k.square_last);
  for (uint64_t i = 0; i < 64; ++i) {
    const LaneRow& e = r(cur[BASE][i]);
    const LaneRow& res = r(cur[RESULT][i]);
    add(r(nxt[BASE][i]) + e);
    add(r(nxt[MODULUS][i]) + r(cur[MODULUS][i]));
    for (unsigned n : {MULTIPLICAND, MULTIPLIER, RESULT, SLACK}) {
      add(mul(in_block, r(nxt[n][i]) + r(cur[n][i])));
    }
    add(mul(chain_last, r(nxt[MULTIPLICAND][i]) + res));
    add(mul(chain_last, r(nxt[MULTIPLIER][i]) + res + mul(square_last, res + e)));
    add(mul(first, r(cur[MULTIPLICAND][i]) + e));
    add(mul(first, r(cur[MULTIPLIER][i]) + e));
  }
  {
    LaneRow sum{};
    for (uint64_t p = 0; p < 32; ++p) {
      sum += mul(r(k.phase[p]),
                 r(cur[MULTIPLICAND][2 * p]) + mul(k.shift32, r(cur[MULTIPLICAND][2 * p + 1])));
    }
    add(r(k.digit_word) + sum);
  }
  constexpr unsigned WORD_NUMBER[6] = {RESULT, RESULT, SLACK, SLACK, MODULUS, MODULUS};
  for (unsigned m = 0; m < 6; ++m) {
    LaneRow sum{};
    for (uint64_t p = 0; p < 32; ++p) {
      sum += mul(r(k.phase[p]), r(cur[WORD_NUMBER[m]][2 * p + m % 2]));
    }
    add(r(k.limb_pair_words[m]) + sum);
  }

  for (const ModexpSide& s : k.sides) {
    chain(s.digit_chain, s.digit_bits, power, 32);
    add(r(s.digit_squares[0]) + sq(r(s.digit_chain[31])));
    for (uint64_t t = 1; t < 31; ++t) add(r(s.digit_squares[t]) + sq(r(s.digit_squares[t - 1])));
    digit_factors[0] = r(s.digit_chain[31]) + one;
    for (uint64_t t = 1; t < 32; ++t) digit_factors[t] = r(s.digit_squares[t - 1]) + one;
    const auto factor = [&](uint64_t t) -> const LaneRow& { return digit_factors[t]; };
    for (uint64_t c = 0; c < 64; ++c) {
      LaneRow prev = one;
      for (uint64_t i = 0; i < 16; ++i) {
        const LaneRow lo = one + mul(r(s.operand_bits[32 * c + 2 * i]), factor(2 * i));
        const LaneRow hi = one + mul(r(s.operand_bits[32 * c + 2 * i + 1]), factor(2 * i + 1));
        const LaneRow& d = r(s.partial_products[16 * c + i]);
        add(d + mul(mul(prev, lo), hi));
        prev = d;
      }
    }
    for (uint64_t j = 0; j < 64; ++j) {
      if (j < 62) {
        const LaneRow& low2 = r(s.low_windows_cur[j + 2]);
        add(r(s.low_windows_next[j]) +
            mul(mul(in_block, low2) + bl, r(s.partial_product_ends_next[j])));
        add(r(s.high_windows_next[j]) + mul(in_block, r(s.high_windows_cur[j + 2])) +
            mul(bl, low2));
      } else {
        add(r(s.low_windows_next[j]) + r(s.partial_product_ends_next[j]));
        add(r(s.high_windows_next[j]) + one);
      }
    }
    const auto& cc = s.carries_cur;
    const auto& cn = s.carries_next;
    add(mul(in_block, r(cn[0]) + r(cc[3])));
    add(mul(bl, r(cn[1]) + r(cc[3])));
    add(mul(bl, r(cn[0]) + one));
    add(mul(in_block, r(cn[1]) + r(cc[5])));
    add(mul(bl, r(cc[5]) + one));
    const std::array<std::pair<uint64_t, uint32_t>, 4> words = {
        std::pair{s.carry_low_even_word, cc[2]}, std::pair{s.carry_low_odd_word, cc[3]},
        std::pair{s.carry_high_even_word, cc[4]}, std::pair{s.carry_high_odd_word, cc[5]}};
    for (const auto& [w, e] : words) {
      const IdList& bits = k.carry_bits[w];
      chain(k.carry_chains[w], bits, power, 34);
      add(r(e) + mul(mul(r(k.carry_chains[w][33]), one + mul(r(bits[68]), F[68])),
                     one + mul(r(bits[69]), F[69])));
      LaneRow prev = r(e);
      for (uint64_t t = 0; t < 16; ++t) {
        const LaneRow& y = r(k.carry_shifts[w][t]);
        add(y + sq(sq(prev)));
        prev = y;
      }
    }
    const LaneRow p0 = s.side == 0 ? one : r(k.limb_pair_chains[0][15]);
    const LaneRow p1 = s.side == 0 ? one : r(k.limb_pair_chains[1][15]);
    const auto shifted = [&](uint64_t w) -> const LaneRow& { return r(k.carry_shifts[w][15]); };
    add(mul(mul(r(s.low_windows_cur[0]), r(cc[0])), p0) +
        mul(r(k.product_limb_chains[0][15]), shifted(s.carry_low_even_word)));
    add(mul(mul(r(s.low_windows_cur[1]), r(cc[2])), p1) +
        mul(r(k.product_limb_chains[1][15]), shifted(s.carry_low_odd_word)));
    add(mul(r(s.high_windows_cur[0]), r(cc[1])) +
        mul(r(k.product_limb_chains[2][15]), shifted(s.carry_high_even_word)));
    add(mul(r(s.high_windows_cur[1]), r(cc[4])) +
        mul(r(k.product_limb_chains[3][15]), shifted(s.carry_high_odd_word)));
  }

  for (unsigned i = 0; i < 4; ++i)
    chain(k.product_limb_chains[i], k.product_limb_bits[i], power, 16);
  for (unsigned i = 0; i < 6; ++i) chain(k.limb_pair_chains[i], k.limb_pair_bits[i], power, 16);
  const auto Lc = [&](unsigned i) -> const LaneRow& { return r(k.limb_pair_chains[i][15]); };
  const LaneRow bin = r(k.borrow_in);
  const LaneRow bmid = r(k.borrow_mid);
  const LaneRow bin_next = r(k.borrow_in_next);
  add(mul(mul(Lc(0), Lc(2)), one + mul(bin, k.g_plus_one)) +
      mul(Lc(4), one + mul(bmid, k.g2e32_plus_one)));
  add(mul(mul(Lc(1), Lc(3)), one + mul(bmid, k.g_plus_one)) +
      mul(Lc(5), one + mul(mul(in_block, bin_next), k.g2e32_plus_one)));
  add(mul(bl, bin_next + one));
  check(alpha == alpha_end, "modexp composite: constraint count");
  return dot.sum();
}

// The state's rows at round point w from the block's pairs: copies at w = 0 and 1; at w = 2
// lo + (lo + hi) P_2 with the deltas lo + hi kept; at odd w the delta added (P_w + P_(w-1) =
// 1); at even w >= 4 the delta times P_w + P_(w-1). Points are visited in increasing order.
template <class L>
void rows_at(const ModexpKernel& k, std::span<const PairRow> pairs, std::span<const LaneRow> points,
             uint64_t w, ModexpRoundState& st) {
  const std::span<const uint32_t> ids = k.sources;
  check(ids.size() <= st.rows.size() && ids.size() <= st.deltas.size(),
        "modexp kernel round state smaller than its sources");
  LaneRow* rows = st.rows.data();
  LaneRow* deltas = st.deltas.data();
  const size_t n = ids.size();
  if (w < 2) {
    for (size_t p = 0; p < n; ++p) {
      check(ids[p] < pairs.size(), "modexp kernel source outside the pairs");
      rows[p] = w == 0 ? pairs[ids[p]].lo : pairs[ids[p]].hi;
    }
    return;
  }
  check(w < points.size(), "modexp kernel round point outside the point table");
  if (w == 2) {
    const LaneRow step = points[1] + points[2];
    for (size_t p = 0; p < n; ++p) {
      check(ids[p] < pairs.size(), "modexp kernel source outside the pairs");
      const PairRow& pair = pairs[ids[p]];
      deltas[p] = pair.lo + pair.hi;
      rows[p] = pair.hi + L::mul(deltas[p], step);
    }
  } else if (w & 1) {
    for (size_t p = 0; p < n; ++p) rows[p] += deltas[p];
  } else {
    const LaneRow step = points[w - 1] + points[w];
    for (size_t p = 0; p < n; ++p) rows[p] += L::mul(deltas[p], step);
  }
}

template <class L>
void evaluate(const ModexpKernel& k, std::span<const PairRow> pairs,
              std::span<const LaneRow> points, uint64_t num_points, std::span<LaneRow> out,
              uint64_t skip, ModexpRoundState& st) {
  const uint64_t end = std::min<uint64_t>(num_points, out.size());
  for (uint64_t w = skip; w < end; ++w) {
    // The rows at a point >= 3 continue from the point before, so a call starting above 2
    // builds its first row from point 2 up.
    if (w >= 3 && w == skip)
      for (uint64_t v = 2; v < w; ++v) rows_at<L>(k, pairs, points, v, st);
    if (w < 2) {
      // Points 0 and 1 read the pairs' halves in place (every id checked once per call).
      for (uint32_t id : k.sources)
        check(id < pairs.size(), "modexp kernel source outside the pairs");
      out[w] += composite_on<L>(k, PairHalfRows{pairs.data(), k.sources.data(), w == 1},
                                st.digit_factors);
      continue;
    }
    rows_at<L>(k, pairs, points, w, st);
    out[w] += composite<L>(k, st.rows, st.digit_factors);
  }
}

// One block of a direct round: the rows of every source at the first point straight from the
// lists (lanes past the last pair zero, as their weights), then point by point the composite
// weighted by the pairs' eq weights.
template <class L>
void direct_block(const ModexpKernel& k, const ModexpDirectJob& job, uint64_t block, uint64_t w0,
                  uint64_t w1, ModexpDirectScratch& s, LaneRow* values) {
  const size_t n = k.sources.size();
  check(job.sources.size() == n && w0 < w1 && w0 >= job.first &&
            w1 - job.first <= job.points.size() && job.weights.size() >= job.num_pairs,
        "modexp direct block outside its job");
  const uint64_t x0 = 4 * block;
  check(x0 < job.num_pairs, "modexp direct block outside its job");
  const uint64_t count = std::min<uint64_t>(4, job.num_pairs - x0);
  if (s.rows.size() != n) s.rows.assign(n, LaneRow{});
  const bool many = w1 - w0 > 1;
  if (many && s.deltas.size() != n) s.deltas.assign(n, LaneRow{});
  const B128 p0 = job.points[w0 - job.first];
  const bool at_lo = p0 == B128::zero();
  const bool at_hi = p0 == B128::one();
  const LaneRow step0 = LaneRow::broadcast(p0);
  LaneRow* const rows = s.rows.data();
  LaneRow* const deltas = s.deltas.data();
  const ModexpDirectSource* src = job.sources.data();
  constexpr size_t AHEAD = 8;
  for (size_t p = 0; p < n; ++p) {
    if (p + AHEAD < n) {
      const ModexpDirectSource& f = src[p + AHEAD];
      const B128* a = f.v + ((2 * x0 + f.shift) & f.mask);
      __builtin_prefetch(a);
      __builtin_prefetch(a + 4);
    }
    const ModexpDirectSource& d = src[p];
    LaneRow lo{}, hi{};
    if (count == 4 && 2 * x0 + 8 + d.shift <= d.mask + 1) {
      L::split(d.v + 2 * x0 + d.shift, lo, hi);
    } else {
      for (uint64_t j = 0; j < count; ++j) {
        const uint64_t e = 2 * (x0 + j) + d.shift;
        lo.lane[j] = d.v[e & d.mask];
        hi.lane[j] = d.v[(e + 1) & d.mask];
      }
    }
    const LaneRow delta = lo + hi;
    rows[p] = at_lo ? lo : at_hi ? hi : lo + L::mul(delta, step0);
    if (many) deltas[p] = delta;
  }
  LaneRow weight{};
  for (uint64_t j = 0; j < count; ++j) weight.lane[j] = job.weights[x0 + j];
  for (uint64_t w = w0; w < w1; ++w) {
    if (w > w0) {
      const B128 step = job.points[w - job.first] + job.points[w - 1 - job.first];
      if (step == B128::one()) {
        for (size_t p = 0; p < n; ++p) rows[p] += deltas[p];
      } else {
        const LaneRow step4 = LaneRow::broadcast(step);
        for (size_t p = 0; p < n; ++p) rows[p] += L::mul(deltas[p], step4);
      }
    }
    values[w - w0] += L::mul(weight, composite_on<L>(k, DenseRows{rows}, s.digit_factors));
  }
}

}  // namespace zintra::modexp_detail
