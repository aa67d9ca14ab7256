// Round evaluation over a range of row pairs: blocks of four pairs multiplied out in four
// lanes, then at most three single pairs read through read_pair.
#include "sumcheck/internal/round_eval.h"

#include <algorithm>
#include <array>

#include "core/abort.h"
#include "core/parallel.h"
#include "sumcheck/interpolation.h"

namespace zintra {
namespace {

constexpr std::string_view INDEX_FAILURE = "sumcheck round evaluation index out of bounds";
// How many sources ahead of its read a source's block is fetched (its record twice as far).
constexpr size_t PREFETCH_SOURCES = 8;
// Pairs between two cancel polls of a range (a run of blocks costs some microseconds to a few
// milliseconds, by the sources and terms a block reads).
constexpr uint64_t POLL_PAIRS = 64;

// Rows of the sources at one point: a block-buffer half (stride 2) or the point buffer.
struct Rows {
  const LaneRow* base;
  size_t stride;
  const LaneRow& operator[](uint32_t f) const { return base[size_t{f} * stride]; }
};

constexpr LaneRow ONE4 = LaneRow::broadcast(B128::one());

inline LaneRow product(const FlatTerms& terms, size_t t, Rows rows) {
  const uint32_t* f = terms.factors.data() + terms.start[t];
  const uint32_t* end = terms.factors.data() + terms.start[t + 1];
  if (f == end) return ONE4;
  LaneRow q = rows[*f++];
  for (; f != end; ++f) q = mul4(q, rows[*f]);
  return q;
}

// Sum over the terms of coefficient times product, four lanes.
LaneRow plain_sum(const FlatTerms& terms, const std::vector<LaneCoeff>& coeffs, Rows rows) {
  LaneRow u{};
  for (size_t t = 0; t < terms.size(); ++t) {
    LaneRow q = product(terms, t, rows);
    if (coeffs[t].flag) q = mul4(q, coeffs[t].coeff);
    u += q;
  }
  return u;
}

// The linear part of a linear run at one point: sum over its terms of coefficient times the
// term's own factor.
LaneRow linear_part(const SumcheckState& st, const TermRun& run, Rows rows) {
  check(run.single.size() == run.end - run.start && run.end <= st.eq_term_coeffs().size(),
        INDEX_FAILURE);
  LaneRow s{};
  for (uint64_t t = run.start; t < run.end; ++t) {
    const uint32_t f = run.single[t - run.start];
    const LaneCoeff& c = st.eq_term_coeffs()[t];
    const LaneRow& v = f == TermRun::NO_FACTOR ? ONE4 : rows[f];
    if (c.flag)
      mul_add4(s, v, c.coeff);
    else
      s += v;
  }
  return s;
}

// Linear parts of the linear runs at points 0 and 1, two entries per run in run order.
void linear_parts(const SumcheckState& st, const PairRow* block, LaneRow* lin) {
  const Rows rows0{&block[0].lo, 2};
  const Rows rows1{&block[0].hi, 2};
  size_t k = 0;
  for (const TermRun& run : st.eq_term_runs()) {
    if (!run.linear) continue;
    lin[2 * k] = linear_part(st, run, rows0);
    lin[2 * k + 1] = linear_part(st, run, rows1);
    ++k;
  }
}

// Sum over the runs of uncovered eq terms at point i: each run's sum times its group
// coefficient once. A linear run takes its linear part at point i from those at 0 and 1
// (lin, two per linear run), exact since the part is linear in the round variable.
LaneRow eq_runs_sum(const SumcheckState& st, Rows rows, uint64_t i, const LaneRow* lin) {
  LaneRow total{};
  size_t k = 0;
  for (const TermRun& run : st.eq_term_runs()) {
    check(run.end <= st.flat_eq_terms().size(), INDEX_FAILURE);
    LaneRow s{};
    if (run.linear) {
      const LaneRow& l0 = lin[2 * k];
      const LaneRow& l1 = lin[2 * k + 1];
      ++k;
      check(i < st.points4().size(), INDEX_FAILURE);
      s = i == 0 ? l0 : i == 1 ? l1 : l0 + mul4(st.points4()[i], l0 + l1);
      for (uint32_t f : run.common) s = mul4(s, rows[f]);
      if (run.coeff.flag) s = mul4(s, run.coeff.coeff);
      total += s;
      continue;
    }
    for (uint64_t t = run.start; t < run.end; ++t) {
      LaneRow q = product(st.flat_eq_terms(), t, rows);
      const LaneCoeff& c = st.eq_term_coeffs()[t];
      if (c.flag) q = mul4(q, c.coeff);
      s += q;
    }
    if (run.coeff.flag) s = mul4(s, run.coeff.coeff);
    total += s;
  }
  return total;
}

// Moves the point buffer of `srcs` to point i (i >= 2): P_i + P_(i-1) = 1 for odd i.
void extend(std::span<const uint32_t> srcs, const PairRow* block, LaneRow* point, uint64_t i,
            const std::vector<LaneRow>& points4) {
  check(i < points4.size(), INDEX_FAILURE);
  if (i == 2) {
    const LaneRow d = points4[2] + points4[1];
    for (uint32_t f : srcs) point[f] = block[f].hi + mul4(d, block[f].lo + block[f].hi);
  } else if (i & 1) {
    for (uint32_t f : srcs) point[f] += block[f].lo + block[f].hi;
  } else {
    const LaneRow d = points4[i] + points4[i - 1];
    for (uint32_t f : srcs) mul_add4(point[f], d, block[f].lo + block[f].hi);
  }
}

struct Sums {
  std::array<LaneRow, MAX_ROUND_POINTS> eq_lane{};
  std::array<LaneRow, MAX_ROUND_POINTS> other_lane{};
  std::array<B128, MAX_ROUND_POINTS> eq{};
  std::array<B128, MAX_ROUND_POINTS> other{};
};

// The kernels' covered terms of one block at the points skip .. min(16, eq_base_points) - 1,
// coefficients included, eq weight not applied.
void kernel_block(const SumcheckState& st, const RangeMode& mode, const PairRow* block,
                  std::span<const std::unique_ptr<KernelRoundState>> states,
                  std::array<LaneRow, MAX_ROUND_POINTS>& out) {
  out.fill(LaneRow{});
  const size_t count = std::min(st.kernels().size(), states.size());
  const std::span<const PairRow> pairs(block, st.sources().size());
  for (size_t k = 0; k < count; ++k)
    st.kernels()[k]->evaluate_round(pairs, st.points4(), st.eq_base_points(), out, mode.skip,
                                    *states[k]);
}

void eq_block(const SumcheckState& st, const RangeMode& mode, const PairRow* block, LaneRow* point,
              uint64_t n, std::span<const std::unique_ptr<KernelRoundState>> states, LaneRow* lin,
              Sums& sums) {
  const PairRow& e = block[*st.eq_source()];
  const LaneRow weight = e.lo + e.hi;
  const Rows rows0{&block[0].lo, 2};
  const Rows rows1{&block[0].hi, 2};
  const Rows rows_p{point, 1};
  const bool others = st.flat_other_terms().size() != 0;
  const uint64_t b = st.eq_base_points();
  std::array<LaneRow, MAX_ROUND_POINTS> kernel_acc;
  if (mode.kernels_on) kernel_block(st, mode, block, states, kernel_acc);
  if (st.linear_runs() != 0) linear_parts(st, block, lin);
  auto eq_at = [&](uint64_t i, Rows rows) {
    LaneRow t = eq_runs_sum(st, rows, i, lin);
    if (mode.kernels_on) t += kernel_acc[i];
    mul_add4(sums.eq_lane[i], weight, t);
  };
  if (mode.skip == 0) eq_at(0, rows0);
  if (others) sums.other_lane[0] += plain_sum(st.flat_other_terms(), st.other_term_coeffs(), rows0);
  if (mode.skip < 2) eq_at(1, rows1);
  if (others) sums.other_lane[1] += plain_sum(st.flat_other_terms(), st.other_term_coeffs(), rows1);
  for (uint64_t i = 2; i < n; ++i) {
    extend(st.point_sources(), block, point, i, st.points4());
    if (i < b) eq_at(i, rows_p);
    if (others)
      sums.other_lane[i] += plain_sum(st.flat_other_terms(), st.other_term_coeffs(), rows_p);
  }
}

void plain_block(const SumcheckState& st, const PairRow* block, LaneRow* point, Sums& sums) {
  const Rows rows0{&block[0].lo, 2};
  const Rows rows1{&block[0].hi, 2};
  const Rows rows_p{point, 1};
  // Later rounds derive point 0 from the claim, so the blocks leave it out.
  if (st.round() == 0) sums.eq_lane[0] += plain_sum(st.flat_terms(), st.term_coeffs(), rows0);
  sums.eq_lane[1] += plain_sum(st.flat_terms(), st.term_coeffs(), rows1);
  for (uint64_t i = 2; i <= st.degree(); ++i) {
    extend(st.term_sources(), block, point, i, st.points4());
    sums.eq_lane[i] += plain_sum(st.flat_terms(), st.term_coeffs(), rows_p);
  }
}

// Sum over `terms` of coefficient times the product of the factors at P_i, pair x.
B128 pair_terms_at(const SumcheckState& st, const std::vector<SumcheckTerm>& terms, uint64_t x,
                   uint64_t i) {
  const B128 p = st.points()[i];
  B128 acc;
  for (size_t t = 0; t < terms.size(); ++t) {
    B128 q = B128::one();
    for (uint64_t f : terms[t].source_indices) {
      const auto [a0, a1] = read_pair(st.sources(), st.pending_tensor(), f, 2 * x);
      q *= i == 0 ? a0 : i == 1 ? a1 : a0 + p * (a0 + a1);
    }
    if (terms[t].coeff != B128::one()) q *= terms[t].coeff;
    acc += q;
  }
  return acc;
}

// Pair x of a problem without an eq source: the d + 1 values of its terms.
void plain_pair(const SumcheckState& st, uint64_t x, Sums& sums) {
  const uint64_t points = st.points().size();
  for (uint64_t i = 0; i < st.degree() + 1 && i < points; ++i) {
    check(i < MAX_ROUND_POINTS, INDEX_FAILURE);
    sums.eq[i] += pair_terms_at(st, st.terms(), x, i);
  }
}

// Lanes 0 .. count - 1 of source f's block entry from pairs x0 .. x0 + count - 1 (each read
// on its own, so no order among the sources is needed), the other lanes zero.
void fill_partial(const SumcheckState& st, uint64_t f, uint64_t x0, uint64_t count,
                  PairRow* block) {
  check(f < st.sources().size(), INDEX_FAILURE);
  block[f] = PairRow{};
  const SourceState& s = st.sources()[f];
  if (s.tag == source_tag::DENSE) {
    // Most sources are dense by the last rounds: their entries directly.
    check(2 * (x0 + count) <= s.dense.size(), INDEX_FAILURE);
    const B128* v = s.dense.data() + 2 * x0;
    for (uint64_t j = 0; j < count; ++j) {
      block[f].lo.lane[j] = v[2 * j];
      block[f].hi.lane[j] = v[2 * j + 1];
    }
    return;
  }
  for (uint64_t j = 0; j < count; ++j) {
    const auto [lo, hi] = read_pair(st.sources(), st.pending_tensor(), f, 2 * (x0 + j));
    block[f].lo.lane[j] = lo;
    block[f].hi.lane[j] = hi;
  }
}

bool group_read(const RangeMode& mode, size_t g) {
  return !mode.groups_flagged || (g < mode.group_flags.size() && mode.group_flags[g]);
}

bool is_combination(const SumcheckState& st, uint64_t f) {
  check(f < st.sources().size(), INDEX_FAILURE);
  return st.sources()[f].tag == source_tag::LINEAR_COMBINATION;
}

// Lanes 0 .. count - 1 of the sources the block path of `mode` reads, from pairs x0 ..
// x0 + count - 1, the other lanes zero. In the block path's order (groups, then the live list
// ascending), so a combination is combined from its parts' entries, as in a whole block,
// instead of reading its parts again through every level of combinations it names.
void fill_partial_block(const SumcheckState& st, const RangeMode& mode, uint64_t x0, uint64_t count,
                        PairRow* block) {
  const std::span<const BitGroup> groups = st.bit_groups();
  for (size_t g = 0; g < groups.size(); ++g) {
    if (!group_read(mode, g)) continue;
    for (uint64_t f : groups[g].members) fill_partial(st, f, x0, count, block);
  }
  for (uint64_t f : mode.live) {
    if (is_combination(st, f))
      read_source_block(st, f, x0, block);
    else
      fill_partial(st, f, x0, count, block);
  }
}

// The count < 4 pairs from x0 in lanes 0 .. count - 1 of a block, through the block path
// (kernels included): lanes are independent, so those lanes of the block's sums are the pairs'
// share. It fills the sources the block path reads, the used lanes only.
void partial_block(const SumcheckState& st, const RangeMode& mode, uint64_t x0, uint64_t count,
                   uint64_t n, PairRow* block, LaneRow* point,
                   std::span<const std::unique_ptr<KernelRoundState>> states, LaneRow* lin,
                   Sums& sums) {
  check(count >= 1 && count < 4, INDEX_FAILURE);
  fill_partial_block(st, mode, x0, count, block);
  Sums part;
  eq_block(st, mode, block, point, n, states, lin, part);
  for (uint64_t i = 0; i < n; ++i)
    for (uint64_t j = 0; j < count; ++j) {
      sums.eq[i] += part.eq_lane[i].lane[j];
      sums.other[i] += part.other_lane[i].lane[j];
    }
}

// A block walks thousands of sources, each its own stream: the reads fetch the source
// records two strides ahead and the block's data one stride ahead.
void prefetch_record(const SourceState* records, size_t nsrc, uint64_t id) {
  if (id >= nsrc) return;
  const char* record = reinterpret_cast<const char*>(records + id);
  __builtin_prefetch(record);
  __builtin_prefetch(record + 64);
  __builtin_prefetch(record + 128);
}

// Reads the block at pair x0 of the sources `live`, in order.
void read_live_sources(const SumcheckState& st, std::span<const uint64_t> live, uint64_t x0,
                       PairRow* block) {
  const size_t nsrc = st.sources().size();
  const SourceState* records = st.sources().data();
  for (size_t i = 0; i < live.size(); ++i) {
    if (i + 2 * PREFETCH_SOURCES < live.size())
      prefetch_record(records, nsrc, live[i + 2 * PREFETCH_SOURCES]);
    if (i + PREFETCH_SOURCES < live.size() && live[i + PREFETCH_SOURCES] < nsrc)
      prefetch_source_block(records[live[i + PREFETCH_SOURCES]], x0);
    const uint64_t f = live[i];
    check(f < nsrc, INDEX_FAILURE);
    read_source_block(st, f, x0, block);
  }
}

// The scratch slot of a task: the free slot this worker held last, whose buffers are still in
// its core's caches (a block buffer is a record per source, 1 MiB for a wide table: taken over
// by another core, every line it writes is fetched from the last one); else the lowest free
// one, so the few tasks of a small round reuse the slots earlier rounds sized and touched;
// with every slot busy (a pool larger than the state's), the worker's, waited for. Returned
// locked.
size_t acquire_slot(std::span<RoundScratch> scratch) {
  check(!scratch.empty(), INDEX_FAILURE);
  const size_t self = worker_index();
  auto held = [&](size_t i) {
    scratch[i].holder.store(self, std::memory_order_relaxed);
    return i;
  };
  for (size_t i = 0; i < scratch.size(); ++i)
    if (scratch[i].holder.load(std::memory_order_relaxed) == self && scratch[i].lock.try_lock())
      return held(i);
  for (size_t i = 0; i < scratch.size(); ++i)
    if (scratch[i].lock.try_lock()) return held(i);
  const size_t w = self % scratch.size();
  scratch[w].lock.lock();
  return held(w);
}

// body(slot) in a slot held for the call; a throw leaves the slot poisoned.
template <class Body>
auto with_slot(std::span<RoundScratch> scratch, Body&& body) {
  RoundScratch& slot = scratch[acquire_slot(scratch)];
  std::lock_guard<std::mutex> guard(slot.lock, std::adopt_lock);
  if (slot.poisoned) abort_with("sc01");
  try {
    return body(slot);
  } catch (...) {
    slot.poisoned = true;
    throw;
  }
}

// Reads the block at pair x0 (count pairs; fewer than four fill those lanes alone) of the
// sources `ids` into the task's own buffer. A combination is read through its own pair reads,
// since the sources it names need not be in that buffer.
void read_task_sources(const SumcheckState& st, std::span<const uint32_t> ids, uint64_t x0,
                       uint64_t count, PairRow* block) {
  const size_t nsrc = st.sources().size();
  const SourceState* records = st.sources().data();
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i + 2 * PREFETCH_SOURCES < ids.size())
      prefetch_record(records, nsrc, ids[i + 2 * PREFETCH_SOURCES]);
    if (count == 4 && i + PREFETCH_SOURCES < ids.size() && ids[i + PREFETCH_SOURCES] < nsrc)
      prefetch_source_block(records[ids[i + PREFETCH_SOURCES]], x0);
    const uint32_t f = ids[i];
    if (count < 4 || is_combination(st, f))
      fill_partial(st, f, x0, count, block);
    else
      read_source_block(st, f, x0, block);
  }
}

// The sums of one evaluation task of a split round, in four lanes.
struct TaskSums {
  std::array<LaneRow, MAX_ROUND_POINTS> eq{};
  std::array<LaneRow, MAX_ROUND_POINTS> other{};
};

}  // namespace

RangeMode round_mode(const SumcheckState& state, uint64_t skip, bool direct) {
  RangeMode mode;
  mode.skip = skip;
  mode.direct = direct;
  mode.kernels_on = !direct && state.eq_source() && !state.kernels().empty();
  const LiveSet* live = direct            ? &state.generic_live()
                        : mode.kernels_on ? &state.all_live()
                                          : nullptr;
  if (live != nullptr) {
    mode.live = live->ungrouped;
    mode.group_flags = live->group_flags;
    mode.groups_flagged = true;
  } else {
    mode.live = state.ungrouped_sources();
  }
  return mode;
}

void prepare_kernel_states(const SumcheckState& state, const RangeMode& mode,
                           KernelStates& states) {
  if (!mode.kernels_on || states.size() == state.kernels().size()) return;
  states.clear();
  for (const auto& k : state.kernels()) states.push_back(k->new_round_state());
}

WipedVector<B128> evaluate_round_range(const SumcheckState& st, uint64_t a, uint64_t b,
                                       const RangeMode& mode, PairRow* block, LaneRow* point,
                                       std::span<const std::unique_ptr<KernelRoundState>> states,
                                       GroupAccumulators* group_acc_in) {
  const bool has_eq = st.eq_source().has_value();
  const uint64_t n = has_eq ? st.all_base_points() : st.degree() + 1;
  check(n <= MAX_ROUND_POINTS, INDEX_FAILURE);
  Wiped<Sums> held_sums;
  Sums& sums = *held_sums;
  std::optional<GroupAccumulators> own_acc;
  GroupAccumulators& group_acc = group_acc_in != nullptr ? *group_acc_in : own_acc.emplace();
  WipedVector<LaneRow> lin(2 * st.linear_runs());
  uint64_t x0 = a;
  for (; x0 + 4 <= b; x0 += 4) {
    if ((x0 - a) % POLL_PAIRS == 0 && st.cancel_points().stop())
      return WipedVector<B128>(has_eq ? 2 * n : n);
    read_bit_groups(st, st.bit_groups(), mode.group_flags, mode.groups_flagged, x0, block,
                    group_acc);
    read_live_sources(st, mode.live, x0, block);
    if (has_eq)
      eq_block(st, mode, block, point, n, states, lin.data(), sums);
    else
      plain_block(st, block, point, sums);
  }
  if (has_eq && x0 < b) {
    partial_block(st, mode, x0, b - x0, n, block, point, states, lin.data(), sums);
    x0 = b;
  }
  for (; x0 < b; ++x0) plain_pair(st, x0, sums);

  for (uint64_t i = 0; i < n; ++i) {
    sums.eq[i] += lane_sum(sums.eq_lane[i]);
    sums.other[i] += lane_sum(sums.other_lane[i]);
  }
  WipedVector<B128> out;
  out.reserve(has_eq ? 2 * n : n);
  out.insert(out.end(), sums.eq.begin(), sums.eq.begin() + n);
  if (has_eq) out.insert(out.end(), sums.other.begin(), sums.other.begin() + n);
  return out;
}

WipedVector<B128> evaluate_round_chunk(const SumcheckState& st, std::span<RoundScratch> scratch,
                                       uint64_t c, uint64_t size, uint64_t pairs, uint64_t skip,
                                       bool direct, size_t result_len) {
  const uint64_t a = c * size;
  const uint64_t b = (c + 1) * size < pairs ? (c + 1) * size : pairs;
  if (a >= b) return WipedVector<B128>(result_len);
  return with_slot(scratch, [&](RoundScratch& slot) {
    const size_t nsrc = st.sources().size();
    // Every entry a block reads is written by that block first: the buffers are sized once
    // per slot and never cleared. The point buffer goes only as far as the point sources, so
    // that its pages no block touches are neither faulted in nor zeroed on release.
    slot.block_buffer.resize(nsrc);
    slot.point_buffer.resize(st.point_entries());
    const RangeMode mode = round_mode(st, skip, direct);
    prepare_kernel_states(st, mode, slot.kernel_states);
    return evaluate_round_range(st, a, b, mode, slot.block_buffer.data(), slot.point_buffer.data(),
                                slot.kernel_states, &slot.group_acc);
  });
}

WipedVector<B128> evaluate_round_split(const SumcheckState& st, std::span<RoundScratch> scratch,
                                       uint64_t pairs, const RangeMode& mode,
                                       const RoundSplit& plan) {
  check(st.eq_source().has_value() && mode.kernels_on, "sumcheck split round without kernels");
  const uint64_t blocks = (pairs + 3) / 4;
  check(plan.blocks == blocks && blocks >= 1 && plan.groups >= 1,
        "sumcheck split round plan out of bounds");
  const size_t nsrc = st.sources().size();
  const uint64_t n = st.all_base_points();
  check(n <= MAX_ROUND_POINTS && *st.eq_source() < nsrc, INDEX_FAILURE);
  const uint32_t eq = static_cast<uint32_t>(*st.eq_source());
  auto count_of = [&](uint64_t i) { return std::min<uint64_t>(4, pairs - 4 * i); };

  // Kernel parts are numbered across the kernels in kernel order; group g takes the parts
  // [g per, (g + 1) per). The generic terms, if any, are one more task per block, reading the
  // sources of the kernels' direct rounds.
  const KernelList& kernels = st.kernels();
  std::vector<uint64_t> first_part{0};
  for (const auto& k : kernels) first_part.push_back(first_part.back() + k->round_parts());
  const uint64_t parts = first_part.back();
  const uint64_t per = (parts + plan.groups - 1) / plan.groups;
  const uint64_t groups = per == 0 ? 0 : (parts + per - 1) / per;
  const bool generic = !st.eq_term_runs().empty() || st.flat_other_terms().size() != 0;
  const uint64_t tasks_per_block = groups + (generic ? 1 : 0);
  WipedVector<TaskSums> results(blocks * tasks_per_block);
  const RangeMode generic_mode = round_mode(st, mode.skip, true);
  const uint64_t b = std::min<uint64_t>(st.eq_base_points(), MAX_ROUND_POINTS);
  const uint32_t eq_ids[] = {eq};

  // Each task reads what it evaluates into a slot of its own: no block crosses threads.
  parallel_for(0, results.size(), 1, [&](size_t lo, size_t hi) {
    for (size_t t = lo; t < hi; ++t) {
      if (st.cancel_points().stop()) return;
      const uint64_t i = t / tasks_per_block, g = t % tasks_per_block;
      const uint64_t x0 = 4 * i, count = count_of(i);
      TaskSums& out = results[t];
      with_slot(scratch, [&](RoundScratch& slot) {
        slot.block_buffer.resize(nsrc);
        PairRow* block = slot.block_buffer.data();
        if (g == groups) {  // the generic terms
          slot.point_buffer.resize(st.point_entries());
          if (count == 4) {
            read_bit_groups(st, st.bit_groups(), generic_mode.group_flags,
                            generic_mode.groups_flagged, x0, block, slot.group_acc);
            read_live_sources(st, generic_mode.live, x0, block);
          } else {
            fill_partial_block(st, generic_mode, x0, count, block);
          }
          WipedVector<LaneRow> lin(2 * st.linear_runs());
          Wiped<Sums> sums;
          eq_block(st, generic_mode, block, slot.point_buffer.data(), n, {}, lin.data(), *sums);
          out.eq = sums->eq_lane;
          out.other = sums->other_lane;
          return;
        }
        prepare_kernel_states(st, mode, slot.kernel_states);
        check(slot.kernel_states.size() == kernels.size(), INDEX_FAILURE);
        read_task_sources(st, eq_ids, x0, count, block);
        Wiped<std::array<LaneRow, MAX_ROUND_POINTS>> held_acc;
        std::array<LaneRow, MAX_ROUND_POINTS>& acc = *held_acc;
        const uint64_t ga = g * per, gb = std::min(parts, ga + per);
        const std::span<const PairRow> block_pairs(block, nsrc);
        for (size_t k = 0; k < kernels.size(); ++k) {
          const uint64_t a = std::max(ga, first_part[k]), e = std::min(gb, first_part[k + 1]);
          if (a >= e) continue;
          for (uint64_t j = a; j < e; ++j)
            read_task_sources(st, kernels[k]->part_sources(j - first_part[k], j > a), x0, count,
                              block);
          kernels[k]->evaluate_round_parts(a - first_part[k], e - first_part[k], block_pairs,
                                           st.points4(), st.eq_base_points(), acc, mode.skip,
                                           *slot.kernel_states[k]);
        }
        const PairRow& w_pair = block[eq];
        const LaneRow weight = w_pair.lo + w_pair.hi;
        for (uint64_t w = mode.skip; w < b; ++w) out.eq[w] = mul4(weight, acc[w]);
      });
    }
  });

  // Each block's lanes past its pairs are left out; the tasks are added in task order.
  WipedVector<B128> sums(2 * n);
  for (size_t t = 0; t < results.size(); ++t) {
    const uint64_t c = count_of(t / tasks_per_block);
    for (uint64_t w = 0; w < n; ++w)
      for (uint64_t j = 0; j < c; ++j) {
        sums[w] += results[t].eq[w].lane[j];
        sums[n + w] += results[t].other[w].lane[j];
      }
  }
  return sums;
}

}  // namespace zintra
