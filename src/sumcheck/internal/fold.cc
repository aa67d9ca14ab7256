// The fold of a round: bind challenge r to the lowest remaining variable of every working
// source, entry x becoming p(2x) + r (p(2x) + p(2x + 1)).
#include <algorithm>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "core/abort.h"
#include "core/parallel.h"
#include "field/column_element.h"
#include "sumcheck/internal/packed_fold.h"
#include "sumcheck/internal/round_eval.h"
#include "sumcheck/internal/state.h"
#include "sumcheck/lane_row.h"
#include "sumcheck/source_state.h"

namespace zintra {
namespace {

constexpr std::string_view OUT_OF_BOUNDS = "sumcheck fold read out of bounds";

// Shared, read-only inputs of the folds of one round.
struct FoldContext {
  B128 r;  // the challenge, internal basis
  uint64_t delayed_rounds = 2;
  std::span<const B128> tensor;    // pending challenges, after this fold's update
  std::span<const LaneRow> r2;     // [T (1 + r), T r] in four lanes, when a lazy form is due
  bool values_now = false;         // value lists become dense at this fold instead of lazy
  CancelPoints* cancel = nullptr;  // polled between the pieces of long passes
};

// A problem with at least this many value lists turns them dense at the first fold. Their
// lazy forms would reread 2^k entries of every caller list in each delayed round, a block of
// the round touching a page per list: with more lists than a core's TLB holds pages, every
// read walks the page tables. Dense lists, made in one streaming pass, are read from memory
// the engine owns and cost one product per entry instead of 2^k per read.
constexpr uint64_t DENSE_VALUE_LISTS = 1024;

// A fold of at least this many sources goes to the pool however short their lists: each
// source costs a visit of its record (a few cache misses), more than its few products.
constexpr size_t FOLD_SHARED_SOURCES = 1024;
// Sources a fold on the calling thread folds between two cancel polls at most, and one when
// each has this many entries or more.
constexpr size_t FOLD_POLL_SOURCES = 16;
constexpr uint64_t FOLD_POLL_ENTRIES = uint64_t{1} << 14;

// The entries [0, n) of one source's pass in pieces of about FOLD_POLL_ENTRIES products
// (`cost` per entry), a multiple of four entries each: the fold polls before the source, and
// before every further piece of a long one. False once a poll has stopped the pass.
template <class Piece>
bool in_pieces(uint64_t n, uint64_t cost, CancelPoints* cancel, Piece piece) {
  const uint64_t step =
      cost <= 1 ? FOLD_POLL_ENTRIES : std::max<uint64_t>(4, FOLD_POLL_ENTRIES / cost / 4 * 4);
  if (n <= step) {  // most sources: one piece
    if (cancel != nullptr) cancel->work(n * cost);
    piece(0, n);
    return true;
  }
  for (uint64_t lo = 0; lo < n; lo += step) {
    const uint64_t hi = std::min(n, lo + step);
    if (cancel != nullptr) {
      if (lo == 0)
        cancel->work((hi - lo) * cost);
      else if (cancel->stop((hi - lo) * cost))
        return false;
    }
    piece(lo, hi);
  }
  return true;
}

bool is_materialised_view(uint32_t tag) {
  using namespace source_tag;
  return tag == BIT_XOR || (tag >= GATHERED && tag < COLUMN_NEXT_ROW + 6) || tag == VALUES ||
         tag == VALUES_NEXT_ROW;
}

bool is_value_list(uint32_t tag) {
  return tag == source_tag::VALUES || tag == source_tag::VALUES_NEXT_ROW;
}

bool is_lazy_bit(uint32_t tag) {
  return tag >= source_tag::LAZY_BIT && tag < source_tag::LAZY_BIT + 4;
}

// out[x] = in[2x] + r (in[2x] + in[2x + 1]) for x < half, in place when out == in (a step's
// outputs are written after all of its inputs were read). The products go in runs of up to 16
// four-lane rows through one batched call (a list shorter than a run in one call too), and the
// input is fetched a run ahead: a fold streams thousands of lists from memory and would
// otherwise wait on every line. The run buffers are left uninitialised (every entry is written
// before it is read): zeroing their 4 KiB cost more than a fold of a short list.
void fold_b128_pairs(const B128* in, uint64_t half, B128 r, B128* out) {
  constexpr uint64_t RUN = 16;
  uint64_t x = 0;
  if (half >= 4) {
    alignas(LaneRow) unsigned char raw[4 * RUN * sizeof(LaneRow)];
    LaneRow* lo = reinterpret_cast<LaneRow*>(raw);
    LaneRow* d = lo + RUN;
    LaneRow* rr = d + RUN;
    LaneRow* prod = rr + RUN;
    const LaneRow r4 = LaneRow::broadcast(r);
    const uint64_t most = std::min(RUN, half / 4);
    for (uint64_t k = 0; k < most; ++k) rr[k] = r4;
    while (x + 4 <= half) {
      const uint64_t rows = std::min(RUN, (half - x) / 4);
      const B128* p = in + 2 * x;
      for (uint64_t k = 0; k < rows; ++k) {
        __builtin_prefetch(p + 8 * RUN + 8 * k);
        __builtin_prefetch(p + 8 * RUN + 8 * k + 4);
        for (uint64_t j = 0; j < 4; ++j) {
          lo[k].lane[j] = p[8 * k + 2 * j];
          d[k].lane[j] = p[8 * k + 2 * j] + p[8 * k + 2 * j + 1];
        }
      }
      mul4_n(prod, rr, d, rows);
      for (uint64_t k = 0; k < rows; ++k)
        for (uint64_t j = 0; j < 4; ++j) out[x + 4 * k + j] = lo[k].lane[j] + prod[k].lane[j];
      x += 4 * rows;
    }
  }
  for (; x < half; ++x) out[x] = in[2 * x] + r * (in[2 * x] + in[2 * x + 1]);
}

// Dense fold in place (a piece writes entries below the ones the next pieces read).
void fold_dense(DenseList& v, B128 r, CancelPoints* cancel) {
  const size_t half = v.size() / 2;
  B128* d = v.data();
  if (!in_pieces(half, 1, cancel, [&](uint64_t lo, uint64_t hi) {
        fold_b128_pairs(d + 2 * lo, hi - lo, r, d + lo);
      }))
    return;
  v.shrink(half);
}

// A read-only view of n rows folded into out, its n / 2 entries, in polled pieces; false when
// a poll stopped it.
bool materialise_view(const SourceState& s, B128 r, std::span<B128> out, CancelPoints* cancel) {
  using namespace source_tag;
  const uint64_t half = s.len() / 2;
  check(out.size() == half, OUT_OF_BOUNDS);
  // B128 lists stream through the batched fold; a next-row list is its data from entry 1,
  // with the last pair wrapping to entry 0.
  if (s.tag == VALUES || s.tag == COLUMN + 5) {
    check(2 * half <= s.data_len, OUT_OF_BOUNDS);
    const B128* v = static_cast<const B128*>(s.data);
    return in_pieces(half, 1, cancel, [&](uint64_t lo, uint64_t hi) {
      fold_b128_pairs(v + 2 * lo, hi - lo, r, out.data() + lo);
    });
  }
  if ((s.tag == VALUES_NEXT_ROW || s.tag == COLUMN_NEXT_ROW + 5) && half != 0) {
    check(2 * half == s.data_len, OUT_OF_BOUNDS);
    const B128* v = static_cast<const B128*>(s.data);
    if (!in_pieces(half - 1, 1, cancel, [&](uint64_t lo, uint64_t hi) {
          fold_b128_pairs(v + 1 + 2 * lo, hi - lo, r, out.data() + lo);
        }))
      return false;
    out[half - 1] = v[2 * half - 1] + r * (v[2 * half - 1] + v[0]);
    return true;
  }
  const LaneRow r4 = LaneRow::broadcast(r);
  const std::span<const SourceState> self(&s, 1);
  return in_pieces(half, 1, cancel, [&](uint64_t lo, uint64_t hi) {
    PairRow p;
    uint64_t x = lo;
    for (; x + 4 <= hi; x += 4) {
      if (!is_materialised_view(s.tag) || !read_view_block(s, x, p)) unreachable("sc03");
      const LaneRow f = p.lo + mul4(r4, p.lo + p.hi);
      for (size_t j = 0; j < 4; ++j) out[x + j] = f.lane[j];
    }
    for (; x < hi; ++x) {
      if (!is_materialised_view(s.tag)) abort_with("internal error: entered unreachable code");
      const B128 a = source_entry(self, {}, 0, 2 * x);
      const B128 b = source_entry(self, {}, 0, 2 * x + 1);
      out[x] = a + r * (a + b);
    }
  });
}

// A lazy form due at fold delayed_rounds + 1, into out:
// out[x] = sum_j R2[j] v((shift + 2L x + j) AND mask).
// In polled pieces of `width` reads per entry; false when a poll stopped it.
template <class Lanes>
bool materialise_lazy(const SourceState& s, std::span<const LaneRow> r2, std::span<B128> out,
                      CancelPoints* cancel, Lanes lanes) {
  const uint64_t half = s.cur_len / 2;
  check(out.size() == half, OUT_OF_BOUNDS);
  const uint64_t width = r2.size();
  auto pos = [&](uint64_t x, uint64_t j) {
    const uint64_t p = (s.shift + width * x + j) & s.mask;
    check(p < s.data_len, OUT_OF_BOUNDS);
    return p;
  };
  return in_pieces(half, width, cancel, [&](uint64_t lo, uint64_t hi) {
    uint64_t x = lo;
    for (; x + 4 <= hi; x += 4) {
      LaneRow acc{};
      for (uint64_t j = 0; j < width; ++j)
        acc += lanes(r2[j], {pos(x, j), pos(x + 1, j), pos(x + 2, j), pos(x + 3, j)});
      for (size_t l = 0; l < 4; ++l) out[x + l] = acc.lane[l];
    }
    for (; x < hi; ++x) {
      LaneRow acc{};
      for (uint64_t j = 0; j < width; ++j) {
        const uint64_t p = pos(x, j);
        acc += lanes(r2[j], {p, p, p, p});
      }
      out[x] = acc.lane[0];
    }
  });
}

bool materialise_lazy_values(const SourceState& s, std::span<const LaneRow> r2, std::span<B128> out,
                             CancelPoints* cancel) {
  const B128* base = static_cast<const B128*>(s.data);
  return materialise_lazy(s, r2, out, cancel, [base](const LaneRow& w, std::array<uint64_t, 4> p) {
    return mul4(w, LaneRow{{base[p[0]], base[p[1]], base[p[2]], base[p[3]]}});
  });
}

bool materialise_lazy_bit(const SourceState& s, std::span<const LaneRow> r2, std::span<B128> out,
                          CancelPoints* cancel) {
  return visit_packed_type(packed_column_type(s.tag - source_tag::LAZY_BIT), [&](auto t) {
    // The weight is added where the bit is set: masks, no products.
    return materialise_lazy(s, r2, out, cancel,
                            [&](const LaneRow& weight, std::array<uint64_t, 4> p) {
                              LaneRow out;
                              for (size_t l = 0; l < 4; ++l) {
                                const uint64_t m = 0 - canonical_bit_at<t>(s.data, p[l], s.bit);
                                out.lane[l] = B128(weight.lane[l].lo & m, weight.lane[l].hi & m);
                              }
                              return out;
                            });
  });
}

void become_dense(SourceState& s, DenseList values) {
  SourceState d;
  d.tag = source_tag::DENSE;
  d.dense = std::move(values);
  s = std::move(d);
}

void become_lazy(SourceState& s, uint32_t tag, uint64_t shift) {
  const uint64_t n = s.len();
  s.tag = tag;
  s.shift = shift;
  s.folds = 1;
  s.cur_len = n / 2;
  s.mask = n - 1;
}

// The length of the dense list this fold makes of s alone, or none when it makes none (due
// members of a packed group get theirs from the group fold).
// Value lists are counted as made here; they make none when they turn lazy instead.
std::optional<uint64_t> made_entries(const SourceState& s, uint8_t in_group,
                                     uint64_t delayed_rounds) {
  using namespace source_tag;
  const uint32_t tag = s.tag;
  if (is_value_list(tag)) return s.len() / 2;
  if (tag == DENSE || tag == SCALED_EQ || tag == LAST_ROW_ADJUST || tag == LINEAR_COMBINATION ||
      (tag == BIT_XOR && s.slices.empty()) || (tag >= EXPAND_BIT && tag < EXPAND_BIT + 4) ||
      (tag >= EXPAND_BIT_NEXT_ROW && tag < EXPAND_BIT_NEXT_ROW + 4))
    return std::nullopt;
  if (is_lazy_bit(tag) || tag == LAZY_VALUES) {
    if (s.folds < delayed_rounds || (is_lazy_bit(tag) && in_group)) return std::nullopt;
    return s.cur_len / 2;
  }
  return s.len() / 2;
}

// Folds one source. Views become dense (or lazy for value lists and packed bits), dense lists
// fold in place, eq and last-row sources absorb r, combinations stay. A lazy bit that is a
// packed-group member and due is left for its group's fold. `made` is the list a source that
// becomes dense is written into, of made_entries entries.
void fold_source(SourceState& s, uint8_t in_group, const FoldContext& ctx, DenseList made) {
  using namespace source_tag;
  const uint32_t tag = s.tag;
  const B128 r = ctx.r;
  const std::span<B128> out(made.data(), made.size());
  switch (tag) {
    case VALUES:
    case VALUES_NEXT_ROW:
      if (ctx.values_now) break;
      become_lazy(s, LAZY_VALUES, tag == VALUES_NEXT_ROW);
      return;
    case DENSE:
      fold_dense(s.dense, r, ctx.cancel);
      return;
    case SCALED_EQ:
      if (s.point.empty()) return;
      s.scale *= r * s.point[0] + (r + B128::one()) * (s.point[0] + B128::one());
      s.point.erase(s.point.begin());
      return;
    case LAST_ROW_ADJUST:
      s.scale = r * s.scale + B128::one() + r;
      s.rows /= 2;
      return;
    case LINEAR_COMBINATION:
      return;
    case BIT_XOR:
      // An empty XOR is zero on every row and stays so; folding it into a list of its
      // zero length would leave later rounds reading past that list.
      if (s.slices.empty()) return;
      break;
    default:
      break;
  }
  if (tag >= EXPAND_BIT && tag < EXPAND_BIT + 4) {
    become_lazy(s, LAZY_BIT + (tag - EXPAND_BIT), 0);
    return;
  }
  if (tag >= EXPAND_BIT_NEXT_ROW && tag < EXPAND_BIT_NEXT_ROW + 4) {
    become_lazy(s, LAZY_BIT + (tag - EXPAND_BIT_NEXT_ROW), 1);
    return;
  }
  const bool lazy_bit = is_lazy_bit(tag);
  if (lazy_bit || tag == LAZY_VALUES) {
    if (s.folds < ctx.delayed_rounds) {
      ++s.folds;
      s.cur_len /= 2;
      return;
    }
    if (lazy_bit && in_group) return;  // the group fold replaces it
    check(ctx.r2.size() == 2 * ctx.tensor.size(), OUT_OF_BOUNDS);
    const bool done = lazy_bit ? materialise_lazy_bit(s, ctx.r2, out, ctx.cancel)
                               : materialise_lazy_values(s, ctx.r2, out, ctx.cancel);
    if (done) become_dense(s, std::move(made));
    return;
  }
  if (materialise_view(s, r, out, ctx.cancel)) become_dense(s, std::move(made));
}

}  // namespace

void SumcheckState::fold(B128 r) {
  // Pending challenges: T doubles to [T (1 + r), T r] for the first delayed_rounds folds.
  if (delayed_count_ < delayed_rounds_) {
    if (pending_tensor_.empty()) {
      pending_tensor_ = {r + B128::one(), r};
    } else {
      const size_t l = pending_tensor_.size();
      pending_tensor_.resize(2 * l);
      for (size_t i = 0; i < l; ++i) {
        pending_tensor_[l + i] = pending_tensor_[i] * r;
        pending_tensor_[i] = pending_tensor_[i] * (r + B128::one());
      }
    }
    ++delayed_count_;
    pending_sums_ = weight_subset_sums(pending_tensor_);
  }

  // Groups whose delayed folds fall due now; the first member speaks for all of them.
  std::vector<PackedFoldJob> jobs;
  for (size_t g = 0; g < bit_groups_.size(); ++g) {
    check(!bit_groups_[g].members.empty() && bit_groups_[g].members[0] < sources_.size(),
          OUT_OF_BOUNDS);
    const SourceState& s = sources_[bit_groups_[g].members[0]];
    if (s.tag < source_tag::LAZY_BIT || s.tag >= source_tag::LAZY_BIT + 4 ||
        s.folds != delayed_rounds_)
      continue;
    jobs.push_back(
        {s.tag - source_tag::LAZY_BIT, s.data, s.data_len, g, s.shift, s.mask, s.cur_len / 2});
  }

  // One pass over the source records (thousands in a wide table, each its own cache lines):
  // the lazy forms due alone, the value lists, and the length of the list each source makes.
  // Only the first fold and the one at delayed_rounds (max 1) change a source's form: the
  // first turns views and value lists into dense or lazy forms, that one materialises the lazy
  // forms, all at once (they were made lazy together). At the other folds every source folds
  // in place, absorbs r or counts one more delayed fold, and the pass would find nothing (a
  // source that still made a list would abort in its fold). A wide fold's pass runs on the
  // pool.
  const size_t nsrc = sources_.size();
  // Combinations are never folded: only the other sources' records are visited (in a wide
  // table most sources can be combinations).
  const std::span<const uint32_t> folded = folded_sources_;
  const size_t nfold = folded.size();
  const bool quiet =
      round_ > std::max<uint64_t>(delayed_rounds_, 1) || (round_ > 0 && round_ < delayed_rounds_);
  constexpr uint64_t NONE = ~uint64_t{0};
  std::vector<uint64_t> made_len(quiet ? 0 : nsrc, NONE);
  struct Scan {
    bool due_alone = false;
    std::vector<size_t> value_lists;
  };
  auto scan = [&](size_t lo, size_t hi) {
    Scan out;
    for (size_t i = lo; i < hi; ++i) {
      const size_t f = folded[i];
      check(f < nsrc, OUT_OF_BOUNDS);
      const SourceState& s = sources_[f];
      const bool lazy_bit = is_lazy_bit(s.tag);
      out.due_alone |= (s.tag == source_tag::LAZY_VALUES || (lazy_bit && !in_group_[f])) &&
                       s.folds >= delayed_rounds_;
      if (is_value_list(s.tag)) out.value_lists.push_back(f);
      const std::optional<uint64_t> n = made_entries(s, in_group_[f], delayed_rounds_);
      if (n) made_len[f] = *n;
    }
    return out;
  };
  Scan scanned;
  if (!quiet && threads_ >= 2 && nfold >= FOLD_SHARED_SOURCES) {
    const size_t grain = std::max<size_t>(256, (nfold + 4 * threads_ - 1) / (4 * threads_));
    scanned = parallel_reduce(0, nfold, grain, Scan{}, scan, [](Scan a, Scan b) {
      a.due_alone |= b.due_alone;
      a.value_lists.insert(a.value_lists.end(), b.value_lists.begin(), b.value_lists.end());
      return a;
    });
  } else if (!quiet) {
    scanned = scan(0, nfold);
  }
  const bool due_alone = scanned.due_alone;
  const bool values_now = scanned.value_lists.size() >= DENSE_VALUE_LISTS;
  if (!values_now)
    for (size_t f : scanned.value_lists) made_len[f] = NONE;

  // The weights [T (1 + r), T r] of the lazy forms due at this fold, built once for all of
  // them; the four-lane copy serves the sources materialised alone.
  std::vector<B128> r2;
  std::vector<LaneRow> r2_lanes;
  if (due_alone || !jobs.empty()) {
    const size_t l = pending_tensor_.size();
    r2.resize(2 * l);
    for (size_t j = 0; j < l; ++j) {
      r2[j] = pending_tensor_[j] * (r + B128::one());
      r2[l + j] = pending_tensor_[j] * r;
    }
    if (due_alone)
      for (const B128& w : r2) r2_lanes.push_back(LaneRow::broadcast(w));
  }
  const FoldContext ctx{r, delayed_rounds_, pending_tensor_, r2_lanes, values_now, &cancel_};

  // The lists this fold makes, alone and by the group folds, share one allocation, each
  // starting on a cache line.
  std::vector<uint64_t> made_at(made_len.size(), NONE);
  uint64_t total = 0;
  for (size_t i = 0; i < nfold && !made_len.empty(); ++i) {
    const size_t f = folded[i];
    if (made_len[f] == NONE) continue;
    check(made_len[f] <= (uint64_t{1} << 58) && total <= (uint64_t{1} << 58), OUT_OF_BOUNDS);
    made_at[f] = total;
    total += (made_len[f] + 3) / 4 * 4;
  }
  std::vector<uint64_t> job_at(jobs.size());
  for (size_t j = 0; j < jobs.size(); ++j) {
    job_at[j] = total;
    total += packed_fold_entries(jobs[j], bit_groups_);
    check(total <= (uint64_t{1} << 58), OUT_OF_BOUNDS);
  }
  const std::shared_ptr<B128[]> storage = allocate_dense_storage(total);
  // Groups turn lazy together and so come due together. When every group is due, each group's
  // task also turns its members dense (thousands of records, spread over the pool instead of
  // one pass after the folds), and the sources' folds skip the members, whose folds would do
  // nothing: the two never touch one record.
  const bool groups_convert = !jobs.empty() && jobs.size() == bit_groups_.size();
  auto fold_one = [&](size_t f, const std::shared_ptr<B128[]>& handle) {
    check(f < nsrc, OUT_OF_BOUNDS);
    if (groups_convert && in_group_[f]) return;
    DenseList made = f >= made_at.size() || made_at[f] == NONE
                         ? DenseList()
                         : DenseList(handle, made_at[f], made_len[f]);
    fold_source(sources_[f], in_group_[f], ctx, std::move(made));
  };
  auto fold_sources = [&] {
    if (threads_ >= 2 && (current_len_ * nfold > 16384 || nfold >= FOLD_SHARED_SOURCES)) {
      // Runs of sources of about 2^14 entries each (most sources only change form), at most
      // eight runs per thread.
      const size_t spread = (nfold + 8 * threads_ - 1) / (8 * threads_);
      const size_t grain = std::clamp<size_t>(16384 / current_len_, 1, std::max<size_t>(spread, 1));
      parallel_for(0, nfold, grain, [&](size_t lo, size_t hi) {
        if (cancel_.stop()) return;
        const std::shared_ptr<B128[]> handle = task_handle(storage);
        for (size_t i = lo; i < hi; ++i) fold_one(folded[i], handle);
      });
    } else {
      // A poll per long source, one per run of short ones of about FOLD_POLL_ENTRIES entries.
      const size_t per_poll = std::clamp<uint64_t>(
          FOLD_POLL_ENTRIES / std::max<uint64_t>(current_len_, 1), 1, FOLD_POLL_SOURCES);
      for (size_t i = 0; i < nfold; ++i) {
        if (i % per_poll == 0 && cancel_.stop()) return;
        fold_one(folded[i], storage);
      }
    }
  };
  auto convert = [&](PackedFoldResult& res) {
    check(res.group < bit_groups_.size(), OUT_OF_BOUNDS);
    const BitGroup& g = bit_groups_[res.group];
    check(res.lists.size() == g.members.size(), OUT_OF_BOUNDS);
    for (size_t i = 0; i < g.members.size(); ++i) {
      check(g.members[i] < nsrc, OUT_OF_BOUNDS);
      become_dense(sources_[g.members[i]], std::move(res.lists[i]));
    }
  };

  // Each due group in one pass over its packed column, the groups side by side on the pool
  // (a group's rows may be a single chunk of its own fold). The group folds read only their
  // jobs and write only their own slices (and, when converting, their own members), and the
  // sources' folds leave the due members alone, so both run at the same time.
  std::vector<PackedFoldResult> results(groups_convert ? 0 : jobs.size());
  auto fold_groups = [&] {
    parallel_for(0, jobs.size(), 1, [&](size_t lo, size_t hi) {
      for (size_t j = lo; j < hi; ++j) {
        if (cancel_.stop()) return;
        PackedFoldResult res =
            fold_packed_sources(jobs[j], bit_groups_, r2, storage, job_at[j], &cancel_);
        if (cancel_.stopped()) return;
        if (groups_convert)
          convert(res);
        else
          results[j] = std::move(res);
      }
    });
  };
  if (jobs.empty()) {
    fold_sources();
  } else if (threads_ >= 2) {
    join(fold_sources, fold_groups);
  } else {
    fold_sources();
    fold_groups();
  }
  // A cancelled fold leaves sources and groups half done; nothing reads them again.
  if (!cancel_.stopped())
    for (PackedFoldResult& res : results) convert(res);
  current_len_ /= 2;
  ++round_;
}

}  // namespace zintra
