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

// Rounds split by what they cost: a round's work is counted in units of about one entry read
// or one four-lane product, and it goes to the pool in chunks of at least CHUNK_WORK units
// when it has that twice over (and at most CHUNKS_PER_THREAD chunks per thread).
constexpr uint64_t CHUNK_WORK = uint64_t{1} << 15;
// Threads take a round's chunks as they free up, so a round ends up to one chunk after the
// first thread finds none left. At four chunks a thread, the SHA-256 chiplet's first rounds at
// 1,024 blocks (about 6 ms each on 16 threads) ended with 13 of the 15 workers idle for 0.7 ms
// on average, and asleep when the next loop came.
constexpr uint64_t CHUNKS_PER_THREAD = 32;
// Kernel parts a round's blocks need in all before they are split.
constexpr uint64_t MIN_SPLIT_PARTS = 4;

// Units of one row pair in this mode: every source read (2^pending entries each while folds
// are pending), and every eq-term factor at each eq point evaluated (the kernels' covered
// terms counted like the generic ones while they join the blocks), every other-term factor
// at each point.
uint64_t pair_work(const SumcheckState& st, const RangeMode& mode) {
  const uint64_t round = std::min<uint64_t>(st.round(), 40);
  const uint64_t pending = st.round() <= st.delayed_rounds() ? round : 0;
  uint64_t read = mode.live.size();
  const std::span<const BitGroup> groups = st.bit_groups();
  for (size_t g = 0; g < groups.size(); ++g)
    if (!mode.groups_flagged || (g < mode.group_flags.size() && mode.group_flags[g]))
      read += groups[g].members.size();
  const uint64_t reads = read << pending;
  auto factors = [](const FlatTerms& t) { return uint64_t{t.factors.size()} + t.size(); };
  if (!st.eq_source()) return reads + factors(st.flat_terms()) * (st.degree() + 1);
  const FlatTerms& eq = st.flat_eq_terms();
  uint64_t generic = 0;
  for (const TermRun& run : st.eq_term_runs())
    if (run.end <= eq.size())
      generic += eq.start[run.end] - eq.start[run.start] + (run.end - run.start);
  const uint64_t eq_factors = mode.kernels_on ? factors(eq) : generic;
  const uint64_t b = st.eq_base_points();
  const uint64_t eq_points = b > mode.skip ? b - mode.skip : 0;
  return reads + eq_factors * eq_points + factors(st.flat_other_terms()) * st.all_base_points();
}

// Pairs a chunk should hold whole: a zerocheck evaluates four pairs at the cost of one left
// over, and a packed group read in a delayed round converts 64 rows at a time, which the next
// blocks of the same chunk reuse.
uint64_t chunk_unit(const SumcheckState& st) {
  const uint64_t r = st.round();
  const bool planes = r >= 1 && r <= 2 && r <= st.delayed_rounds() && !st.bit_groups().empty();
  return planes ? 32 >> r : 4;
}

WipedVector<B128> sum_over_pairs(const SumcheckState& st, uint64_t pairs, uint64_t skip,
                                 bool direct, size_t acc_len) {
  const std::span<RoundScratch> scratch = st.round_scratch();
  const RangeMode mode = round_mode(st, skip, direct);
  const RoundSplit split = plan_round_split(st, mode, pairs);
  if (split.blocks != 0) return evaluate_round_split(st, scratch, pairs, mode, split);
  const RoundSchedule plan = schedule_round(st, mode, pairs);
  if (plan.chunks == 1)
    return evaluate_round_chunk(st, scratch, 0, pairs, pairs, skip, direct, acc_len);
  std::vector<WipedVector<B128>> results(plan.chunks);
  parallel_for(0, plan.chunks, 1, [&](size_t lo, size_t hi) {
    for (size_t c = lo; c < hi; ++c)
      results[c] = evaluate_round_chunk(st, scratch, c, plan.size, pairs, skip, direct, acc_len);
  });
  WipedVector<B128> acc(acc_len);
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

// One chunk of all pairs when the round is too small to share, else chunks of whole units,
// at least CHUNK_WORK units each, at most CHUNKS_PER_THREAD per thread; whole blocks instead of
// whole plane windows when the windows would leave threads idle.
RoundSchedule schedule_round(const SumcheckState& st, const RangeMode& mode, uint64_t pairs) {
  RoundSchedule one{1, pairs};
  if (st.threads() < 2 || pairs < 2) return one;
  const uint64_t work = pair_work(st, mode);
  const uint64_t total = work > UINT64_MAX / pairs ? UINT64_MAX : work * pairs;
  if (total < 2 * CHUNK_WORK) return one;
  const uint64_t most = std::min<uint64_t>(total / CHUNK_WORK, CHUNKS_PER_THREAD * st.threads());
  uint64_t unit = chunk_unit(st);
  if (unit > 4 && (pairs + unit - 1) / unit < std::min<uint64_t>(most, st.threads())) unit = 4;
  const uint64_t units = (pairs + unit - 1) / unit;
  const uint64_t chunks = std::min(units, most);
  if (chunks < 2) return one;
  const uint64_t size = (units + chunks - 1) / chunks * unit;
  return RoundSchedule{(pairs + size - 1) / size, size};
}

// Split when the blocks are at most half the threads (the round's last blocks, each on one
// thread, would leave most threads idle) and a kernel in them comes in parts: about three
// tasks per thread, of consecutive parts, so that a thread the system slows or a pool larger
// than the cores leaves little of the round behind. Only after the delayed folds, when every
// folded source is dense and reads alone cheaply, and from half a chunk's work: a wide table's
// last two rounds (a block of two pairs, then of one) otherwise ran whole on the job thread,
// about 0.3 ms each at 16 threads, while the others waited.
RoundSplit plan_round_split(const SumcheckState& st, const RangeMode& mode, uint64_t pairs) {
  const uint64_t threads = st.threads();
  const uint64_t blocks = (pairs + 3) / 4;
  if (threads < 2 || !mode.kernels_on || !st.eq_source() || pairs == 0 || 2 * blocks > threads ||
      st.round() <= st.delayed_rounds())
    return {};
  // Kernels all of one part keep their blocks whole, and fewer parts in all are one block's
  // work in one task or two of very unequal size (the SHA-256 kernel's at R = 1: its round
  // and its block terms), which only adds reads.
  uint64_t parts = 0;
  for (const auto& k : st.kernels()) parts += k->round_parts();
  if (parts <= st.kernels().size() || parts < MIN_SPLIT_PARTS) return {};
  const uint64_t work = pair_work(st, mode);
  if (work > UINT64_MAX / pairs || work * pairs < CHUNK_WORK / 2) return {};
  return RoundSplit{blocks, std::min(parts, (3 * threads + blocks - 1) / blocks)};
}

WipedVector<B128> SumcheckState::round_poly(B128 u) const {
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
  const uint64_t b = eq_base_points_;
  if (direct)
    check(skip <= b && b <= degree_ + 1 && b <= all_base_points_,
          "sumcheck direct round slice out of bounds");
  // The kernels' direct rounds and the generic sums read the same state and fill separate
  // sums, so they run side by side; the kernels' part is added to the eq part after.
  WipedVector<B128> acc, kernel_acc;
  auto generic = [&] { acc = sum_over_pairs(*this, pairs, skip, direct, acc_len); };
  auto kernel_rounds = [&] {
    kernel_acc.assign(b, B128::zero());
    const std::span<const B128> at(points_.data() + skip, b - skip);
    for (const auto& k : kernels_) {
      if (cancel_.stop()) return;
      k->direct_round(round_, sources_, sources_[*eq_source_], pending_tensor_, pairs, at,
                      threads_, kernel_acc, b);
    }
  };
  if (!direct)
    generic();
  else if (threads_ >= 2)
    join(generic, kernel_rounds);
  else {
    generic();
    kernel_rounds();
  }

  WipedVector<B128> out;
  if (!eq_source_) {
    out = std::move(acc);
  } else {
    std::span<B128> q(acc.data(), n);
    std::span<const B128> o(acc.data() + n, n);
    for (size_t w = 0; w < kernel_acc.size(); ++w) q[w] += kernel_acc[w];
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
