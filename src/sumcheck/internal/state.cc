#include "sumcheck/internal/state.h"

#include <algorithm>
#include <compare>
#include <exception>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <type_traits>
#include <utility>

#include "core/abort.h"
#include "core/parallel.h"
#include "core/pool_config.h"
#include "field/canonical.h"
#include "sumcheck/internal/packed_fold.h"
#include "sumcheck/internal/round_eval.h"
#include "sumcheck/interpolation.h"

namespace zintra {
namespace {

constexpr std::string_view INDEX_FAILURE = "sumcheck set-up index out of bounds";

LaneCoeff lane_coeff(B128 c) {
  LaneCoeff out;
  out.flag = c == B128::one() ? 0 : 1;
  out.coeff = LaneRow::broadcast(c);
  return out;
}

bool is_pow2(uint64_t v) { return v != 0 && (v & (v - 1)) == 0; }

// The read loops test no bounds, so every source that reads data must cover 2^n rows, and
// the wrapping and lazy forms mask with length - 1, which needs a power of two. Checks sources
// [lo, hi); num_vars must be below 64.
void check_source_lengths(std::span<const SourceState> sources, uint64_t num_vars, size_t lo,
                          size_t hi) {
  using namespace source_tag;
  const uint64_t rows = uint64_t{1} << num_vars;
  for (size_t f = lo; f < hi; ++f) {
    const SourceState& s = sources[f];
    const uint32_t tag = s.tag;
    if (tag == SCALED_EQ) continue;
    if (tag == LAST_ROW_ADJUST) {
      // Its entries assume the last row lies at or past the sumcheck's rows.
      check(s.rows >= rows, "sumcheck last-row source shorter than 2^num_vars rows");
      continue;
    }
    if (tag == LINEAR_COMBINATION) {
      for (uint64_t g : s.lc_indices)
        check(g < f, "sumcheck linear combination names a source at or after itself");
      check(s.lc_coeffs.size() == s.lc_indices.size(),
            "sumcheck linear combination with unequal index and coefficient lists");
      continue;
    }
    if (tag == BIT_XOR) {
      for (const BitSlice& slice : s.slices)
        check(slice.size() >= rows, "sumcheck source shorter than 2^num_vars rows");
      continue;
    }
    check(s.len() >= rows, "sumcheck source shorter than 2^num_vars rows");
    const bool masked = tag == VALUES || tag == VALUES_NEXT_ROW ||
                        (tag >= EXPAND_BIT && tag < EXPAND_BIT + 4) ||
                        (tag >= ROTATED && tag < ROTATED + 6) ||
                        (tag >= COLUMN_NEXT_ROW && tag < COLUMN_NEXT_ROW + 6) ||
                        (tag >= EXPAND_BIT_NEXT_ROW && tag < EXPAND_BIT_NEXT_ROW + 4);
    if (masked) check(is_pow2(s.data_len), "sumcheck source length is not a power of two");
  }
}

// Appends the term coeff * prod(factors) to a flat list; every factor must name a source.
void append_term(FlatTerms& flat, B128 coeff, std::span<const uint64_t> factors, size_t nsrc) {
  for (uint64_t f : factors) {
    check(f < nsrc, INDEX_FAILURE);
    flat.factors.push_back(static_cast<uint32_t>(f));
  }
  flat.start.push_back(static_cast<uint32_t>(flat.factors.size()));
  flat.coeffs.push_back(coeff);
}

// Sources are made, and terms sorted, in runs of these lengths, on the pool from the larger
// counts on; shorter lists are one run on the calling thread.
constexpr size_t SOURCE_RUN = 256;
constexpr size_t PARALLEL_SOURCES = 4096;
constexpr size_t TERM_RUN = 512;
constexpr size_t PARALLEL_TERMS = 2048;

// Appends the terms of `from` to `to`.
void append_terms(FlatTerms& to, const FlatTerms& from) {
  const uint32_t base = static_cast<uint32_t>(to.factors.size());
  to.factors.insert(to.factors.end(), from.factors.begin(), from.factors.end());
  for (size_t t = 1; t < from.start.size(); ++t) to.start.push_back(base + from.start[t]);
  to.coeffs.insert(to.coeffs.end(), from.coeffs.begin(), from.coeffs.end());
}

FlatTerms flatten(const std::vector<SumcheckTerm>& terms, size_t nsrc) {
  FlatTerms flat;
  flat.start.reserve(terms.size() + 1);
  flat.coeffs.reserve(terms.size());
  for (const SumcheckTerm& t : terms) append_term(flat, t.coeff, t.source_indices, nsrc);
  return flat;
}

size_t longest(const std::vector<SumcheckTerm>& terms) {
  size_t m = 0;
  for (const SumcheckTerm& t : terms) m = std::max(m, t.source_indices.size());
  return m;
}

size_t longest(const FlatTerms& terms) {
  uint32_t m = 0;
  for (size_t t = 0; t < terms.size(); ++t) m = std::max(m, terms.start[t + 1] - terms.start[t]);
  return m;
}

// Passes liveness from the live combinations on to the sources they name; `tags` holds every
// source's tag.
void propagate_live(std::span<const SourceState> sources, std::span<const uint8_t> tags,
                    std::vector<uint8_t>& live) {
  check(live.size() == sources.size() && tags.size() == sources.size(), INDEX_FAILURE);
  // Combinations name only lower indices, so one backward pass reaches every named source.
  for (size_t s = sources.size(); s-- > 0;) {
    if (tags[s] != source_tag::LINEAR_COMBINATION || !live[s]) continue;
    for (uint64_t g : sources[s].lc_indices) {
      check(g < live.size(), INDEX_FAILURE);
      live[g] = 1;
    }
  }
}

// The live set of the sources flagged in `live` (combinations already passed on): groups are
// live when a member is.
LiveSet live_set(std::span<const BitGroup> groups, std::span<const uint64_t> ungrouped,
                 const std::vector<uint8_t>& live) {
  LiveSet set;
  set.group_flags.reserve(groups.size());
  for (const BitGroup& g : groups) {
    uint8_t any = 0;
    for (uint64_t m : g.members) {
      check(m < live.size(), INDEX_FAILURE);
      any |= live[m];
    }
    set.group_flags.push_back(any);
  }
  for (uint64_t f : ungrouped) {
    check(f < live.size(), INDEX_FAILURE);
    if (live[f]) set.ungrouped.push_back(f);
  }
  return set;
}

// The packed bit groups of the sources, which sources they hold and the sources left alone.
struct Grouping {
  std::vector<BitGroup> groups;
  std::vector<uint8_t> in_group;
  std::vector<uint64_t> ungrouped;
};

// Bit sources keyed by (column address, next-row flag, width, column length), in source order.
// Only the first source of each bit joins its key: a repeat would share the first's slot in
// position_of_bit and read zeros, so it stays ungrouped and is read and folded alone. The
// length is part of the key because a next-row read wraps through it.
struct BitKey {
  uintptr_t address;
  uint8_t flag;
  uint8_t width;
  uint64_t length;
  auto operator<=>(const BitKey&) const = default;
};
struct BitEntries {
  std::vector<uint64_t> members;
  std::vector<uint8_t> bits;
  uint64_t seen = 0;
};
using KeyedBits = std::map<BitKey, BitEntries>;

// Keys the bit sources given to it in source order.
struct BitKeyer {
  KeyedBits keyed;
  // The bits of one column mostly come together: the last key is tried first.
  std::optional<BitKey> last_key;
  BitEntries* last = nullptr;

  void add(const SourceState& s, uint64_t f) {
    using namespace source_tag;
    uint8_t flag;
    if (s.tag >= EXPAND_BIT && s.tag < EXPAND_BIT + 4) {
      flag = 0;
    } else if (s.tag >= EXPAND_BIT_NEXT_ROW && s.tag < EXPAND_BIT_NEXT_ROW + 4) {
      flag = 1;
    } else {
      return;
    }
    const uint8_t width = static_cast<uint8_t>(s.tag - (flag ? EXPAND_BIT_NEXT_ROW : EXPAND_BIT));
    if (s.bit >= (uint64_t{8} << width)) return;  // its own reads report the bad bit
    const BitKey key{reinterpret_cast<uintptr_t>(s.data), flag, width, s.data_len};
    if (last == nullptr || *last_key != key) {
      last_key = key;
      last = &keyed[key];
    }
    BitEntries& e = *last;
    const uint64_t bit = uint64_t{1} << s.bit;
    if (e.seen & bit) return;
    e.seen |= bit;
    e.members.push_back(f);
    e.bits.push_back(static_cast<uint8_t>(s.bit));
  }
};

// Adds the keyed sources of a later run to `to`, keeping each key's first source of a bit.
void merge_keyed(KeyedBits& to, KeyedBits&& from) {
  for (auto& [key, e] : from) {
    auto [it, fresh] = to.try_emplace(key);
    if (fresh) {
      it->second = std::move(e);
      continue;
    }
    BitEntries& t = it->second;
    for (size_t i = 0; i < e.members.size(); ++i) {
      const uint64_t bit = uint64_t{1} << e.bits[i];
      if (t.seen & bit) continue;
      t.seen |= bit;
      t.members.push_back(e.members[i]);
      t.bits.push_back(e.bits[i]);
    }
  }
}

// Groups of two or more keyed sources, in key order.
Grouping group_bit_sources(KeyedBits keyed, size_t nsrc) {
  Grouping out;
  out.in_group.assign(nsrc, 0);
  for (auto& [key, e] : keyed) {
    if (e.members.size() < 2) continue;
    for (uint64_t f : e.members) out.in_group[f] = 1;
    out.groups.push_back(position_index_64(std::move(e.members), std::move(e.bits), key.width));
  }
  for (uint64_t f = 0; f < nsrc; ++f)
    if (!out.in_group[f]) out.ungrouped.push_back(f);
  return out;
}

// The eq terms of a run of the problem's terms (their eq factor dropped, with and without a
// bit-valued factor, by index in the run's list) and its other terms, with their coefficients
// in lanes.
struct SortedTerms {
  FlatTerms eq, other;
  std::vector<LaneCoeff> eq_coeffs, other_coeffs;
  std::vector<uint64_t> plain, bit;
};

// Sorts terms [lo, hi) of a problem with an eq source; `tags` holds every source's tag. The eq
// terms' lane coefficients are left out unless `eq_lanes`.
void sort_terms(std::span<const SumcheckTerm> terms, uint64_t eq_source,
                std::span<const uint8_t> tags, size_t lo, size_t hi, bool eq_lanes,
                SortedTerms& out) {
  const size_t nsrc = tags.size();
  size_t factors = 0;
  for (size_t t = lo; t < hi; ++t) factors += terms[t].source_indices.size();
  out.eq.factors.reserve(factors);
  out.eq.start.reserve(hi - lo + 1);
  out.eq.coeffs.reserve(hi - lo);
  if (eq_lanes) out.eq_coeffs.reserve(hi - lo);
  for (size_t i = lo; i < hi; ++i) {
    const SumcheckTerm& t = terms[i];
    const std::span<const uint64_t> fs = t.source_indices;
    if (!fs.empty() && fs.back() == eq_source) {
      bool bits = false;
      for (uint64_t f : fs.first(fs.size() - 1)) {
        check(f < nsrc, INDEX_FAILURE);
        bits |= source_tag::is_bit_valued(tags[f]);
      }
      (bits ? out.bit : out.plain).push_back(out.eq.size());
      append_term(out.eq, t.coeff, fs.first(fs.size() - 1), nsrc);
      if (eq_lanes) out.eq_coeffs.push_back(lane_coeff(t.coeff));
    } else {
      append_term(out.other, t.coeff, fs, nsrc);
      out.other_coeffs.push_back(lane_coeff(t.coeff));
    }
  }
}

// The eq terms the kernels cover, one flag per term; overlapping or out-of-range coverage
// aborts.
std::vector<uint8_t> bind_kernels(const KernelList& kernels, uint64_t m) {
  std::vector<uint8_t> covered(m, 0);
  for (const auto& k : kernels) {
    const TermRange range = k->covered_term_indices();
    for (uint64_t i = range.start; i < range.end; ++i) {
      if (i >= m)
        abort_with("kernel covered_term_indices out of range: idx=" + std::to_string(i) +
                   ", len=" + std::to_string(m));
      if (covered[i])
        abort_with("kernel covered_term_indices overlap at eq_term " + std::to_string(i));
      covered[i] = 1;
    }
  }
  return covered;
}

// Runs of consecutive uncovered eq terms within one term group (or none); a term's lane
// coefficient becomes relative to its group's, so each run multiplies by the group once.
std::vector<TermRun> build_runs(const std::vector<TermGroup>& groups,
                                std::span<const B128> eq_coeffs, std::span<const uint8_t> covered,
                                std::vector<LaneCoeff>& eq_term_coeffs) {
  const size_t m = eq_coeffs.size();
  std::vector<TermRun> runs;
  bool open = false;
  int64_t open_group = -1;
  uint64_t open_start = 0;
  int64_t inverted = -1;
  B128 inverse;
  auto close = [&](uint64_t end) {
    TermRun run;
    if (open_group >= 0) run.coeff = lane_coeff(groups[open_group].coeff);
    run.start = open_start;
    run.end = end;
    runs.push_back(run);
    open = false;
  };
  for (uint64_t i = 0; i < m; ++i) {
    if (covered[i]) {  // a kernel's term ends the open run
      if (open) close(i);
      continue;
    }
    // The last group whose first position is at or below i, if i lies inside it.
    const auto it = std::upper_bound(groups.begin(), groups.end(), i,
                                     [](uint64_t v, const TermGroup& g) { return v < g.first; });
    int64_t g = -1;
    if (it != groups.begin() && i < (it - 1)->end) g = (it - 1) - groups.begin();
    if (g >= 0 && groups[g].coeff != B128::one()) {
      const B128 gamma = groups[g].coeff;
      const B128 c = eq_coeffs[i];
      if (c == gamma) {
        eq_term_coeffs[i] = LaneCoeff{};
      } else {
        if (inverted != g) {
          inverse = inv(gamma);
          inverted = g;
        }
        eq_term_coeffs[i] = lane_coeff(c * inverse);
      }
    }
    if (open && open_group != g) close(i);
    if (!open) {
      open = true;
      open_group = g;
      open_start = i;
    }
  }
  if (open) close(m);
  return runs;
}

// Marks the runs of at least two terms in which every term is one set of shared factors times
// at most one factor of its own (a packing of values into one, say), and records both.
void mark_linear_runs(std::vector<TermRun>& runs, const FlatTerms& flat) {
  for (TermRun& run : runs) {
    if (run.end - run.start < 2 || run.end > flat.size()) continue;
    auto factors = [&](uint64_t t) {
      return std::span<const uint32_t>(flat.factors.data() + flat.start[t],
                                       flat.start[t + 1] - flat.start[t]);
    };
    std::vector<uint32_t> common;
    for (uint32_t f : factors(run.start)) {
      bool everywhere = std::count(common.begin(), common.end(), f) == 0;
      for (uint64_t t = run.start; everywhere && t < run.end; ++t) {
        const std::span<const uint32_t> fs = factors(t);
        everywhere = std::count(fs.begin(), fs.end(), f) == 1;
      }
      if (everywhere) common.push_back(f);
    }
    std::vector<uint32_t> single;
    bool linear = true;
    for (uint64_t t = run.start; linear && t < run.end; ++t) {
      const std::span<const uint32_t> fs = factors(t);
      uint32_t own = TermRun::NO_FACTOR;
      uint64_t others = 0;
      for (uint32_t f : fs) {
        if (std::count(common.begin(), common.end(), f) != 0) continue;
        own = f;
        ++others;
      }
      linear = others <= 1 && fs.size() == common.size() + others;
      single.push_back(own);
    }
    if (!linear) continue;
    run.linear = true;
    run.common = std::move(common);
    run.single = std::move(single);
  }
}

// Joins the lists `member` of the runs into `to`, in run order.
template <class T>
void join_lists(std::vector<T>& to, std::span<const SortedTerms> runs,
                std::vector<T> SortedTerms::*member) {
  size_t n = 0;
  for (const SortedTerms& r : runs) n += (r.*member).size();
  to.reserve(n);
  for (const SortedTerms& r : runs) to.insert(to.end(), (r.*member).begin(), (r.*member).end());
}

void join_terms(FlatTerms& to, std::span<const SortedTerms> runs, FlatTerms SortedTerms::*member) {
  size_t terms = 0, factors = 0;
  for (const SortedTerms& r : runs) {
    terms += (r.*member).size();
    factors += (r.*member).factors.size();
  }
  to.factors.reserve(factors);
  to.start.reserve(terms + 1);
  to.coeffs.reserve(terms);
  for (const SortedTerms& r : runs) append_terms(to, r.*member);
}

}  // namespace

SourceList::~SourceList() {
  for (size_t i = 0; i < size_; ++i) data_[i].~SourceState();
  std::allocator<SourceState>().deallocate(data_, size_);
}

void SourceList::build(size_t n, size_t run, bool parallel,
                       FunctionRef<void(size_t, size_t, size_t, Maker&)> make) {
  static_assert(std::is_nothrow_default_constructible_v<SourceState>);
  check(size_ == 0 && run > 0, "sumcheck source list built twice");
  if (n == 0) return;
  data_ = std::allocator<SourceState>().allocate(n);
  size_ = n;
  const size_t runs = (n + run - 1) / run;
  std::vector<std::exception_ptr> errors(runs);
  auto body = [&](size_t lo, size_t hi) {
    Maker maker(data_ + lo);
    try {
      make(lo / run, lo, hi, maker);
    } catch (...) {
      errors[lo / run] = std::current_exception();
    }
    for (SourceState* p = maker.next_; p < data_ + hi; ++p) new (p) SourceState();
  };
  if (parallel && runs > 1) {
    parallel_for(0, n, run, body);
  } else {
    for (size_t lo = 0; lo < n; lo += run) body(lo, std::min(n, lo + run));
  }
  for (const std::exception_ptr& e : errors)
    if (e) std::rethrow_exception(e);
}

uint64_t default_delayed_rounds(uint64_t n) {
  const uint64_t a = std::min<uint64_t>(n > 10 ? n - 10 : 0, 6);
  const uint64_t b = n > 16 ? n - 16 : 0;
  return std::max<uint64_t>(2, std::max(a, b));
}

uint64_t wide_delayed_rounds(uint64_t n, uint64_t members, uint64_t base) {
  constexpr uint64_t ENTRIES = uint64_t{1} << 20;  // 16 MiB of lists
  constexpr uint64_t MOST = 5;  // the group fold's runs of up to 64 rows: one plane window each
  uint64_t k = base;
  while (k < MOST && k + 1 < n && members > (ENTRIES >> std::min<uint64_t>(n - k - 1, 22))) ++k;
  return k;
}

SumcheckState::SumcheckState(const SumcheckProblem& problem, KernelList kernel_list,
                             CancelFlag cancel)
    : cancel_(cancel) {
  const uint64_t n = problem.num_vars;
  num_vars_ = n;
  eq_source_ = problem.eq_source;
  degree_ = std::max<uint64_t>({1, longest(problem.terms), problem.min_degree});
  delayed_rounds_ = problem.delayed_rounds ? *problem.delayed_rounds : default_delayed_rounds(n);
  threads_ = pool_threads();

  // Each run of sources makes its records, their tags, its combinations' lists and its keyed
  // bit sources, and checks its records' lengths. Errors keep the serial order: a source that
  // cannot be made before the variable count, before a source too short.
  const std::span<const PolyVariant> problem_sources = problem.sources;
  const size_t nsrc = problem_sources.size();
  const bool pooled_sources = threads_ > 1 && nsrc >= PARALLEL_SOURCES;
  const size_t source_run = pooled_sources ? SOURCE_RUN : std::max<size_t>(nsrc, 1);
  const size_t source_runs = (nsrc + source_run - 1) / source_run;
  std::vector<uint8_t> tags(nsrc);
  std::vector<KeyedBits> keyed(source_runs);
  constexpr size_t NONE = SIZE_MAX;
  std::vector<size_t> first_short(source_runs, NONE);
  combinations_.resize(source_runs);
  auto make_run = [&](size_t r, size_t lo, size_t hi, SourceList::Maker& maker) {
    size_t lc_indices = 0, lc_coeffs = 0;
    for (size_t f = lo; f < hi; ++f) {
      const PolyVariant& v = problem_sources[f];
      if (v.tag != PolyVariant::TAG_LINEAR_COMBINATION) continue;
      lc_indices += v.combination_indices.size();
      lc_coeffs += v.coefficients.size();
    }
    CombinationLists& lists = combinations_[r];
    lists.indices.reserve(lc_indices);
    lists.coeffs.reserve(lc_coeffs);
    lists.lanes.reserve(lc_coeffs);
    // Each record is keyed and checked while it is fresh; a run keeps its first short source,
    // reported once every source is made.
    BitKeyer keyer;
    for (size_t f = lo; f < hi; ++f) {
      SourceState& s = maker.next();
      make_source_state(problem_sources[f], lists, s);
      tags[f] = static_cast<uint8_t>(s.tag);
      keyer.add(s, f);
      if (n < 64 && first_short[r] == NONE) {
        try {
          check_source_lengths(sources_, n, f, f + 1);
        } catch (const Abort&) {
          first_short[r] = f;
        }
      }
    }
    keyed[r] = std::move(keyer.keyed);
  };
  sources_.build(nsrc, source_run, pooled_sources, make_run);
  check(n < 64, "sumcheck has 64 or more variables");
  for (const size_t f : first_short)
    if (f != NONE) check_source_lengths(sources_, n, f, f + 1);
  // The folded sources, from the tags, and the packed bit groups, from the runs' keyed sources.
  auto list_folded = [&] {
    for (uint32_t f = 0; f < nsrc; ++f)
      if (tags[f] != source_tag::LINEAR_COMBINATION) folded_sources_.push_back(f);
  };
  auto group_sources = [&] {
    for (size_t r = 1; r < keyed.size(); ++r) merge_keyed(keyed[0], std::move(keyed[r]));
    Grouping grouping = group_bit_sources(keyed.empty() ? KeyedBits{} : std::move(keyed[0]), nsrc);
    bit_groups_ = std::move(grouping.groups);
    in_group_ = std::move(grouping.in_group);
    ungrouped_sources_ = std::move(grouping.ungrouped);
  };

  // A zerocheck reads its terms split in eq and other terms only; the whole list is kept for
  // the evaluation without an eq source.
  if (!eq_source_) {
    terms_ = problem.terms;
    term_coeffs_.reserve(terms_.size());
    for (const SumcheckTerm& t : terms_) term_coeffs_.push_back(lane_coeff(t.coeff));
  }

  for (uint64_t i = 0; i <= degree_; ++i) {
    points_.push_back(round_point(i));
    points4_.push_back(LaneRow::broadcast(points_.back()));
  }

  // Eq terms end with the eq source, which is removed; all other terms stay whole. Both lists
  // are built flat, without a factor list per term, in runs of terms on the pool when long.
  const std::span<const SumcheckTerm> terms = problem.terms;
  const bool pooled_terms = eq_source_ && threads_ > 1 && terms.size() >= PARALLEL_TERMS;
  std::vector<SortedTerms> sorted;
  if (eq_source_ && !pooled_terms) {
    SortedTerms whole;
    sort_terms(terms, *eq_source_, tags, 0, terms.size(), true, whole);
    flat_eq_terms_ = std::move(whole.eq);
    flat_other_terms_ = std::move(whole.other);
    eq_term_coeffs_ = std::move(whole.eq_coeffs);
    other_term_coeffs_ = std::move(whole.other_coeffs);
    plain_eq_terms_ = std::move(whole.plain);
    bit_eq_terms_ = std::move(whole.bit);
  } else if (pooled_terms) {
    const size_t runs = (terms.size() + TERM_RUN - 1) / TERM_RUN;
    sorted.resize(runs);
    std::vector<std::exception_ptr> errors(runs);
    parallel_for(0, terms.size(), TERM_RUN, [&](size_t lo, size_t hi) {
      try {
        sort_terms(terms, *eq_source_, tags, lo, hi, false, sorted[lo / TERM_RUN]);
      } catch (...) {
        errors[lo / TERM_RUN] = std::current_exception();
      }
    });
    for (const std::exception_ptr& e : errors)
      if (e) std::rethrow_exception(e);
  }
  // Each run's first eq term in the joined list.
  std::vector<size_t> eq_base(sorted.size() + 1, 0);
  for (size_t r = 0; r < sorted.size(); ++r) eq_base[r + 1] = eq_base[r] + sorted[r].eq.size();
  const size_t eq_count = pooled_terms ? eq_base.back() : flat_eq_terms_.size();

  kernels_ = std::move(kernel_list);
  for (const auto& k : kernels_) k->bind_cancel(&cancel_);
  covered_ = bind_kernels(kernels_, eq_count);

  // Sources of the generic evaluation and of all terms, ascending: the eq terms' factors (the
  // eq source too if there is one) and the other terms', or the whole terms' without an eq
  // source. Every factor of the flat lists names a source.
  std::vector<uint8_t> named(nsrc, 0), in_terms(nsrc, 0);
  auto mark_terms = [&] {
    auto mark = [&](const FlatTerms& eq, size_t base, const FlatTerms& other) {
      for (size_t i = 0; i < eq.size(); ++i) {
        const uint8_t uncovered = covered_[base + i] ? 0 : 1;
        for (uint32_t j = eq.start[i]; j < eq.start[i + 1]; ++j) {
          named[eq.factors[j]] |= uncovered;
          in_terms[eq.factors[j]] = 1;
        }
      }
      for (uint32_t f : other.factors) named[f] = in_terms[f] = 1;
    };
    if (pooled_terms) {
      for (size_t r = 0; r < sorted.size(); ++r) mark(sorted[r].eq, eq_base[r], sorted[r].other);
    } else {
      mark(flat_eq_terms_, 0, flat_other_terms_);
    }
    if (eq_count != 0) {
      check(*eq_source_ < nsrc, INDEX_FAILURE);
      in_terms[*eq_source_] = 1;
    }
    flat_terms_ = flatten(terms_, nsrc);
    for (uint32_t f : flat_terms_.factors) in_terms[f] = 1;
    for (uint32_t f = 0; f < nsrc; ++f) {
      if (named[f]) generic_sources_.push_back(f);
      if (in_terms[f]) term_sources_.push_back(f);
    }
  };

  // Live sources of the generic evaluation (the eq source and the generic sources, and what
  // their combinations name) and of all evaluations (the kernels' sources too); both side by
  // side on the pool when the sources were made there.
  std::vector<uint8_t> live, all;
  auto mark_live = [&] {
    live = named;
    if (eq_source_) {
      check(*eq_source_ < nsrc, INDEX_FAILURE);
      live[*eq_source_] = 1;
    }
    all = live;
    for (const auto& k : kernels_)
      for (uint32_t f : k->source_indices()) {
        check(f < nsrc, INDEX_FAILURE);
        all[f] = 1;
      }
    if (pooled_sources) {
      parallel_for(0, 2, 1, [&](size_t lo, size_t hi) {
        for (size_t which = lo; which < hi; ++which)
          propagate_live(sources_, tags, which ? all : live);
      });
    } else {
      propagate_live(sources_, tags, live);
      propagate_live(sources_, tags, all);
    }
  };

  if (!pooled_terms) {
    list_folded();
    group_sources();
    mark_terms();
    mark_live();
  } else {
    // The runs' lists are joined side by side, one list (or a few short ones) a task, beside
    // the grouping of the sources and the marking of the terms' and the live sources.
    parallel_for(0, 6, 1, [&](size_t lo, size_t hi) {
      for (size_t task = lo; task < hi; ++task) {
        if (task == 0) {
          join_terms(flat_eq_terms_, sorted, &SortedTerms::eq);
        } else if (task == 1) {
          eq_term_coeffs_.resize(eq_count);
          parallel_for(0, sorted.size(), 1, [&](size_t r0, size_t r1) {
            for (size_t r = r0; r < r1; ++r) {
              const std::vector<B128>& c = sorted[r].eq.coeffs;
              for (size_t i = 0; i < c.size(); ++i)
                eq_term_coeffs_[eq_base[r] + i] = lane_coeff(c[i]);
            }
          });
        } else if (task == 2) {
          join_terms(flat_other_terms_, sorted, &SortedTerms::other);
          join_lists(other_term_coeffs_, sorted, &SortedTerms::other_coeffs);
          size_t plain = 0, bit = 0;
          for (const SortedTerms& r : sorted) {
            plain += r.plain.size();
            bit += r.bit.size();
          }
          plain_eq_terms_.reserve(plain);
          bit_eq_terms_.reserve(bit);
          for (size_t r = 0; r < sorted.size(); ++r) {
            for (uint64_t t : sorted[r].plain) plain_eq_terms_.push_back(eq_base[r] + t);
            for (uint64_t t : sorted[r].bit) bit_eq_terms_.push_back(eq_base[r] + t);
          }
        } else if (task == 3) {
          group_sources();
        } else if (task == 4) {
          list_folded();
        } else {
          mark_terms();
          mark_live();
        }
      }
    });
  }
  if (!problem.delayed_rounds) {
    uint64_t members = 0;
    for (const BitGroup& g : bit_groups_) members += g.members.size();
    delayed_rounds_ = wide_delayed_rounds(n, members, delayed_rounds_);
  }
  eq_term_runs_ = build_runs(problem.term_groups, flat_eq_terms_.coeffs, covered_, eq_term_coeffs_);

  generic_live_ = live_set(bit_groups_, ungrouped_sources_, live);
  all_live_ = live_set(bit_groups_, ungrouped_sources_, all);

  eq_base_points_ =
      flat_eq_terms_.size() == 0 ? 2 : std::max<uint64_t>(2, longest(flat_eq_terms_) + 1);
  all_base_points_ = flat_other_terms_.size() == 0
                         ? eq_base_points_
                         : std::max<uint64_t>(eq_base_points_, longest(flat_other_terms_) + 1);
  eq_weights_ = lagrange_extension_weights(eq_base_points_, points_, eq_base_points_, degree_ + 1);
  all_weights_ =
      lagrange_extension_weights(all_base_points_, points_, all_base_points_, degree_ + 1);

  mark_linear_runs(eq_term_runs_, flat_eq_terms_);
  {
    // Point values are needed of every factor but the own factors of linear runs.
    std::vector<uint8_t> at_points(nsrc, 0);
    for (const TermRun& run : eq_term_runs_) {
      linear_runs_ += run.linear;
      if (run.linear) {
        for (uint32_t f : run.common) at_points[f] = 1;
        continue;
      }
      for (uint64_t t = run.start; t < run.end; ++t)
        for (uint32_t i = flat_eq_terms_.start[t]; i < flat_eq_terms_.start[t + 1]; ++i)
          at_points[flat_eq_terms_.factors[i]] = 1;
    }
    for (uint32_t f : flat_other_terms_.factors) at_points[f] = 1;
    for (uint32_t f : generic_sources_)
      if (at_points[f]) point_sources_.push_back(f);
  }
  // With an eq source the blocks extend the point sources to the points from 2 below
  // all_base_points, without one the term sources to those up to the degree.
  const std::vector<uint32_t>& extended = eq_source_ ? point_sources_ : term_sources_;
  const bool extends = eq_source_ ? all_base_points_ > 2 : degree_ >= 2;
  if (extends && !extended.empty()) point_entries_ = size_t{extended.back()} + 1;

  // Room for the 2^delayed_rounds pending challenges (beyond 2^30 the list grows as the folds
  // need it).
  if (delayed_rounds_ <= 30) pending_tensor_.reserve(size_t{1} << delayed_rounds_);
  current_len_ = uint64_t{1} << n;
  delayed_count_ = 0;
  round_ = 0;
  scratch_ = std::make_unique<RoundScratch[]>(threads_);
}

// The round scratch holds witness values and is wiped as it goes: a wide table's slots come to
// tens of megabytes, released slot by slot on the pool. Only the slots the rounds used hold
// buffers, and only those are shared out (a small proof uses a few). The sources' lists, many
// and small, are released in place: sharing them out cost more CPU than it saved.
SumcheckState::~SumcheckState() {
  std::array<uint16_t, MAX_POOL_THREADS> used;
  static_assert(MAX_POOL_THREADS <= UINT16_MAX + 1);
  size_t n = 0;
  // Slots past the list (never met: pools are smaller) go with the array, in place.
  for (size_t i = 0; scratch_ != nullptr && i < std::min<size_t>(threads_, used.size()); ++i) {
    const RoundScratch& slot = scratch_[i];
    if (slot.block_buffer.size() != 0 || slot.point_buffer.size() != 0 ||
        slot.group_acc.planes.capacity() != 0)
      used[n++] = static_cast<uint16_t>(i);
  }
  parallel_release(0, n, 1, [&](size_t lo, size_t hi) {
    for (size_t k = lo; k < hi; ++k) {
      RoundScratch& slot = scratch_[used[k]];
      slot.block_buffer.resize(0);
      slot.point_buffer.resize(0);
      slot.group_acc.planes = decltype(slot.group_acc.planes)();
    }
  });
}

std::span<RoundScratch> SumcheckState::round_scratch() const {
  return std::span<RoundScratch>(scratch_.get(), threads_);
}

WipedVector<B128> SumcheckState::final_evals() const {
  const size_t nsrc = sources_.size();
  WipedVector<B128> out(nsrc);
  // The sources' own entries first; then the combinations, each reading earlier sources only.
  auto entries = [&](size_t lo, size_t hi) {
    for (size_t f = lo; f < hi; ++f)
      if (sources_[f].tag != source_tag::LINEAR_COMBINATION)
        out[f] = source_entry(sources_, pending_tensor_, f, 0);
  };
  auto combine = [&](size_t f) {
    const SourceState& s = sources_[f];
    B128 acc;
    for (size_t i = 0; i < s.lc_indices.size(); ++i) {
      check(s.lc_indices[i] < f && i < s.lc_coeffs.size(), INDEX_FAILURE);
      acc += s.lc_coeffs[i] * out[s.lc_indices[i]];
    }
    out[f] = acc;
  };
  if (threads_ < 2 || nsrc < PARALLEL_SOURCES) {
    entries(0, nsrc);
    for (size_t f = 0; f < nsrc; ++f)
      if (sources_[f].tag == source_tag::LINEAR_COMBINATION) combine(f);
    return out;
  }
  // A wide table's runs on the pool: the entries, then the combinations of entries alone (the
  // SHA-256 chiplet's took 0.2 ms on the job thread), then in order those that read another
  // combination.
  parallel_for(0, nsrc, SOURCE_RUN, entries);
  std::vector<uint8_t> nested(nsrc, 0);
  parallel_for(0, nsrc, SOURCE_RUN, [&](size_t lo, size_t hi) {
    for (size_t f = lo; f < hi; ++f) {
      const SourceState& s = sources_[f];
      if (s.tag != source_tag::LINEAR_COMBINATION) continue;
      bool reads_combination = false;
      for (const uint64_t i : s.lc_indices) {
        check(i < f, INDEX_FAILURE);
        reads_combination |= sources_[i].tag == source_tag::LINEAR_COMBINATION;
      }
      if (reads_combination)
        nested[f] = 1;
      else
        combine(f);
    }
  });
  for (size_t f = 0; f < nsrc; ++f)
    if (nested[f] != 0) combine(f);
  return out;
}

}  // namespace zintra
