// The round polynomial: the sums over all row pairs (on the calling thread or in chunks on
// the pool), then, for a zerocheck, the eq part at 0 derived from the claim, both parts
// extended to every round point and the round variable's eq factor applied last.
#include <algorithm>

#include "core/abort.h"
#include "core/parallel.h"
#include "field/basis.h"
#include "field/canonical.h"
#include "sumcheck/internal/round_eval.h"
#include "sumcheck/interpolation.h"

namespace zintra {
namespace {

// Pairs up to which a round stays on the calling thread: about 2^21 units of work, a unit
// being an entry read or a term factor, at least 16 pairs and at most 1024 (at least 64 while
// reading is what a pair costs). A pair reads 2^pending entries of each source (its folds still
// pending) and multiplies out every eq-term factor.
uint64_t sequential_limit(const SumcheckState& st) {
  const uint64_t round = std::min<uint64_t>(st.round(), 40);
  const uint64_t pending = st.round() <= st.delayed_rounds() ? round : 0;
  const uint64_t reads = uint64_t{st.sources().size()} << pending;
  const uint64_t factors = st.flat_eq_terms().factors.size();
  const uint64_t work = std::max<uint64_t>({1, reads, factors});
  const uint64_t floor = factors > reads ? 16 : 64;
  return std::min<uint64_t>(std::max<uint64_t>((uint64_t{1} << 21) / work, floor), 1024);
}

std::vector<B128> sum_over_pairs(const SumcheckState& st, uint64_t pairs, uint64_t skip,
                                 bool direct, size_t acc_len) {
  const size_t nsrc = st.sources().size();
  if (st.threads() < 2 || pairs <= sequential_limit(st)) {
    std::vector<PairRow> block(nsrc);
    std::vector<LaneRow> point(nsrc);
    const RangeMode mode = round_mode(st, skip, direct);
    KernelStates states;
    prepare_kernel_states(st, mode, states);
    return evaluate_round_range(st, 0, pairs, mode, block.data(), point.data(), states);
  }
  uint64_t chunks = std::min<uint64_t>(pairs, 4 * st.threads());
  uint64_t size = (pairs + chunks - 1) / chunks;
  // A zerocheck evaluates four pairs at the cost of one left over: whole blocks per chunk.
  if (st.eq_source()) {
    size = (size + 3) / 4 * 4;
    chunks = (pairs + size - 1) / size;
  }
  std::vector<RoundScratch> scratch(st.threads());
  std::vector<std::vector<B128>> results(chunks);
  parallel_for(0, chunks, 1, [&](size_t lo, size_t hi) {
    for (size_t c = lo; c < hi; ++c)
      results[c] = evaluate_round_chunk(st, scratch, c, size, pairs, skip, direct, acc_len);
  });
  std::vector<B128> acc(acc_len);
  for (const auto& r : results) {
    check(r.size() <= acc_len, "sumcheck chunk result longer than the accumulator");
    for (size_t j = 0; j < r.size(); ++j) acc[j] += r[j];
  }
  return acc;
}

// sum_t values[t] * weights[t] over the first min(count, |weights|) entries.
B128 extend_value(std::span<const B128> values, const std::vector<B128>& weights, uint64_t count) {
  B128 acc;
  const size_t m = std::min<size_t>(count, weights.size());
  for (size_t t = 0; t < m; ++t) acc += values[t] * weights[t];
  return acc;
}

}  // namespace

std::vector<B128> SumcheckState::round_poly(B128 u) const {
  const uint64_t pairs = current_len_ / 2;
  B128 r0;
  if (eq_source_) {
    check(*eq_source_ < sources_.size(), "sumcheck eq source index out of bounds");
    const SourceState& e = sources_[*eq_source_];
    if (e.tag != source_tag::SCALED_EQ) unreachable("sc02");
    if (e.point.empty()) unreachable("sc04");
    r0 = e.point[0];
  }
  const uint64_t skip = round_ == 0 ? 2 : (eq_source_ && r0 == B128::one()) ? 0 : 1;
  // The kernels run direct rounds only when every one of them takes this round.
  bool direct = eq_source_ && skip != 0 && current_len_ >= 2 && !kernels_.empty();
  for (size_t k = 0; direct && k < kernels_.size(); ++k)
    direct = kernels_[k]->supports_direct_round(round_, sources_);
  const uint64_t n = all_base_points_;
  const size_t acc_len = eq_source_ ? 2 * n : degree_ + 1;
  std::vector<B128> acc = sum_over_pairs(*this, pairs, skip, direct, acc_len);

  std::vector<B128> out;
  if (!eq_source_) {
    out = std::move(acc);
  } else {
    const uint64_t b = eq_base_points_;
    std::span<B128> q(acc.data(), n);
    std::span<const B128> o(acc.data() + n, n);
    if (direct) {
      check(skip <= b && b <= degree_ + 1 && b <= n, "sumcheck direct round slice out of bounds");
      const std::span<const B128> at(points_.data() + skip, b - skip);
      for (const auto& k : kernels_)
        k->direct_round(round_, sources_, sources_[*eq_source_], pending_tensor_, pairs, at,
                        threads_, q.first(b), b);
    }
    if (skip == 1) {
      // u = g(0) + g(1) solved for q(0), with eq_0(0) = 1 + r0 and eq_0(1) = r0.
      q[0] = (u + r0 * q[1] + o[0] + o[1]) * inv(r0 + B128::one());
    }
    out.resize(degree_ + 1);
    for (uint64_t i = 0; i <= degree_; ++i) {
      B128 eq_value, other_value;
      if (i < b) {
        eq_value = q[i];
      } else {
        check(i - b < eq_weights_.size(), "sumcheck eq weight index out of bounds");
        eq_value = extend_value(q, eq_weights_[i - b], b);
      }
      if (i < n) {
        other_value = o[i];
      } else {
        check(i - n < all_weights_.size(), "sumcheck weight index out of bounds");
        other_value = extend_value(o, all_weights_[i - n], n);
      }
      const B128 p = points_[i];
      const B128 eq0 = (r0 + B128::one()) * (p + B128::one()) + r0 * p;
      out[i] = eq0 * eq_value + other_value;
    }
  }
  if (round_ > 0) {
    check(out.size() >= 2, "sumcheck round polynomial has fewer than two values");
    out[0] = u + out[1];
  }
  for (B128& v : out) v = to_canonical(v);
  return out;
}

}  // namespace zintra
