/*
 * Rebuilds the transcript and the arithmetic of the batched evaluation phase from published
 * values. replay_eval_batch draws the challenges, has batched_claim fold the tables' claims into
 * the starting claim, and chains the pooled rounds from there to end_claim. eval_final_value then
 * takes the replayed challenges and the masters to the value end_claim can be held against when
 * nothing is masked. Sent values and squeezed challenges are converted to the internal basis
 * before arithmetic, and the transcript calls must keep their order because later challenges
 * depend on what was absorbed before.
 */
#include "testkit/eval_replay.h"

#include "core/abort.h"
#include "core/little_endian.h"
#include "field/basis.h"
#include "field/felt16.h"

namespace zintra::test {
namespace {

// Bit i of x, lowest first, selects r[i] or its complement r[i] + 1, so x = 2 over two coordinates
// gives (r[0] + 1) r[1]; an empty r gives 1.
B128 eq_at(uint64_t x, std::span<const B128> r) {
  B128 e = B128::one();
  for (size_t i = 0; i < r.size(); ++i) e *= ((x >> i) & 1) ? r[i] : r[i] + B128::one();
  return e;
}

B128 power(B128 x, uint64_t n) {
  B128 p = B128::one();
  for (uint64_t i = 0; i < n; ++i) p *= x;
  return p;
}

bool bit_of(B128 v, uint64_t k) { return ((k < 64 ? v.lo >> k : v.hi >> (k - 64)) & 1) != 0; }

// The internal image of canonical basis element i.
B128 canonical_basis(uint64_t i) {
  return to_internal(i < 64 ? B128(uint64_t{1} << i, 0) : B128(0, uint64_t{1} << (i - 64)));
}

// sum_k m[k] T_k, T_k the canonical value holding bit k of each claim's canonical form at bit i.
B128 row_mix(std::span<const B128> claims, std::span<const B128> m) {
  // Bit k of claim i is bit i of T_k, so the sum is regrouped by claim: a claim i with bits 0 and
  // 3 set adds (m[0] + m[3]) times basis element i. Neither span may exceed 128 entries, the bits
  // of a B128.
  B128 out;
  for (size_t i = 0; i < claims.size(); ++i) {
    const B128 c = to_canonical(claims[i]);
    B128 s;
    for (uint64_t k = 0; k < m.size(); ++k)
      if (bit_of(c, k)) s += m[k];
    out += canonical_basis(i) * s;
  }
  return out;
}

std::vector<B128> row_mix_table(std::span<const B128> rmix) {
  std::vector<B128> m(uint64_t{1} << rmix.size());
  for (uint64_t k = 0; k < m.size(); ++k) m[k] = eq_at(k, rmix);
  return m;
}

void element_vec(ReplayTranscript& t, std::string_view label, std::span<const B128> v) {
  // The length goes in before the entries, so vectors of different lengths absorb differently.
  t.u64(label, v.size());
  for (B128 e : v) {
    uint8_t b[16];
    store_le(b, e.lo);
    store_le(b + 8, e.hi);
    t.raw(b);
  }
}

B128 squeeze_element(ReplayTranscript& t, std::string_view label) {
  const auto b = t.squeeze(label);
  return b128_from_bytes(b.data());
}

// The degree-2 polynomial through (0, v0), (1, v1), (2, v2) at r (points in the internal basis
// as the round points 0, 1 and the internal image of canonical 2).
B128 quadratic_at(B128 v0, B128 v1, B128 v2, B128 r) {
  const B128 x2 = to_internal(B128(2, 0));
  const B128 one = B128::one();
  auto inv = [](B128 a) {  // a^(2^128 - 2)
    B128 result = B128::one(), base = a;
    // Multiplies a^2, a^4, up to a^(2^127), whose exponents sum to 2^128 - 2; a zero input gives
    // zero.
    for (int i = 1; i < 128; ++i) {
      base = base * base;
      result *= base;
    }
    return result;
  };
  // Lagrange over the points 0, 1, x2.
  const B128 l0 = (r + one) * (r + x2) * inv(x2);        // (0 + 1)(0 + x2) = x2
  const B128 l1 = r * (r + x2) * inv(one + x2);          // 1 (1 + x2)
  const B128 l2 = r * (r + one) * inv(x2 * (x2 + one));  // x2 (x2 + 1)
  return l0 * v0 + l1 * v1 + l2 * v2;
}

}  // namespace

B128 batched_claim(std::span<const EvalTableView> tables, B128 eta, std::span<const B128> rho,
                   std::span<const B128> rmix) {
  const std::vector<B128> m = row_mix_table(rmix);
  B128 sum;
  for (const EvalTableView& v : tables) {
    const SlotLayout& l = *v.layout;
    const uint64_t gap = l.slot_num_vars() - l.table_num_vars;
    check(gap <= rho.size(), "eval replay: fewer block challenges than the height gap");
    // Next-row claims use powers of eta pool_positions above those of the current-row claims;
    // v.claimed holds the w current values first, then the w next ones.
    const B128 tail = power(eta, l.pool_positions);
    const uint64_t w = v.claimed.size() / 2;
    uint64_t pos = 0;
    for (uint64_t u = 0; u < l.plan.units.size(); ++u) {
      const B128 weight = power(eta, l.first_position + l.unit_position[u]) *
                          eq_at(l.unit_member[u], rho.first(gap));
      const uint64_t width = l.plan.units[u].width;
      check(pos + width <= w, "eval replay: claims shorter than the plan");
      B128 cur, next;
      if (l.plan.units[u].unit_class == UnitClass::Whole) {
        cur = v.claimed[pos];
        next = v.claimed[w + pos];
      } else {
        cur = row_mix(v.claimed.subspan(pos, width), m);
        next = row_mix(v.claimed.subspan(w + pos, width), m);
      }
      sum += weight * (cur + tail * next);
      pos += width;
    }
  }
  return sum;
}

EvalReplay replay_eval_batch(ReplayTranscript& t, std::span<const EvalTableView> tables,
                             uint64_t pool_num_vars, const SumcheckRecord& sumcheck,
                             std::span<const B128> masters, std::span<const B128> tensor_row) {
  EvalReplay out;
  t.u64("eval_batch_start", 0);
  out.eta = to_internal(squeeze_element(t, "eval_eta"));
  uint64_t gap = 0, rounds = pool_num_vars;
  bool packed = false;
  for (const EvalTableView& v : tables) {
    gap = std::max(gap, v.layout->slot_num_vars() - v.layout->table_num_vars);
    rounds = std::max(rounds, v.layout->slot_num_vars());
    packed |= v.layout->plan.has_packed_units();
  }
  for (uint64_t i = 0; i < gap; ++i) out.rho.push_back(to_internal(squeeze_element(t, "eval_rho")));
  // Seven challenges give 2^7 = 128 row weights, one per bit of a B128; without packed units none
  // is drawn and the transcript is left untouched.
  if (packed)
    for (int i = 0; i < 7; ++i) out.rmix.push_back(to_internal(squeeze_element(t, "eval_rmix")));
  out.start_claim = batched_claim(tables, out.eta, out.rho, out.rmix);
  check(sumcheck.round_polys.size() == rounds, "eval replay: round count");
  B128 running = out.start_claim;
  for (const auto& p : sumcheck.round_polys) {
    check(p.size() == 2, "eval replay: a pooled round sends two values");
    // A round sends its values at 1 and at x2. Its values at 0 and 1 must add up to the running
    // claim, and addition is its own inverse here, so v0 is the first sent value plus that claim.
    // The transcript takes all three.
    const B128 v0 = to_internal(p[0]) + running;
    element_vec(t, "round_poly", std::vector<B128>{to_canonical(v0), p[0], p[1]});
    const B128 r = to_internal(squeeze_element(t, "challenge_r"));
    out.point.push_back(r);
    running = quadratic_at(v0, to_internal(p[0]), to_internal(p[1]), r);
  }
  out.end_claim = running;
  t.element("final_val", sumcheck.final_value);
  element_vec(t, "eval_masters", masters);
  // A single master draws no lambda, and the transcript state then passes on unchanged.
  out.lambda = masters.size() >= 2 ? to_internal(squeeze_element(t, "eval_lambda")) : B128::one();
  element_vec(t, "tensor_q", tensor_row);
  t.u64("eval_batch_ldt", 0);
  return out;
}

B128 eval_final_value(std::span<const EvalTableView> tables, const EvalReplay& replay,
                      std::span<const B128> masters) {
  const std::vector<B128> m =
      replay.rmix.empty() ? std::vector<B128>{} : row_mix_table(replay.rmix);
  B128 sum;
  size_t next_master = 0;
  for (const EvalTableView& v : tables) {
    const SlotLayout& l = *v.layout;
    const uint64_t t = l.table_num_vars, slot = l.slot_num_vars(), rows = uint64_t{1} << t;
    const std::span<const B128> r = std::span(replay.point).first(slot);
    const B128 block = [&] {  // eq(r_t .. r_(slot-1), rho)
      B128 q = B128::one();
      for (uint64_t j = t; j < slot; ++j) {
        const B128 a = r[j], b = replay.rho[j - t];
        q *= a * b + (a + B128::one()) * (b + B128::one());
      }
      return q;
    }();
    const B128 tail = power(replay.eta, l.pool_positions);
    B128 e, tr;
    auto t0 = [&](uint64_t x) {
      const B128 d = to_canonical(eq_at(x, v.point));
      B128 s;
      for (uint64_t k = 0; k < m.size(); ++k)
        if (bit_of(d, k)) s += m[k];
      return s;
    };
    const bool packed = l.plan.has_packed_units();
    for (uint64_t x = 0; x < rows; ++x) {
      const B128 w = eq_at(x, r.first(t));
      // The next-row claim at row y reads row y + 1, so row x carries the weight of its cyclic
      // predecessor: with 4 rows, row 0 takes the weight of row 3.
      const uint64_t prev = (x + rows - 1) % rows;
      e += w * (eq_at(x, v.point) + tail * eq_at(prev, v.point));
      if (packed) tr += w * (t0(x) + tail * t0(prev));
    }
    // Masters are consumed in table order, a table's packed one before its whole one, so
    // next_master must advance in exactly this way.
    if (packed) sum += block * tr * to_internal(masters[next_master++]);
    sum += block * e * to_internal(masters[next_master++]);
  }
  return sum;
}

}  // namespace zintra::test
