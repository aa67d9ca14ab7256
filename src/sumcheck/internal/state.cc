#include "sumcheck/internal/state.h"

#include <algorithm>
#include <compare>
#include <map>
#include <string>

#include "core/abort.h"
#include "core/parallel.h"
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
// the wrapping and lazy forms mask with length - 1, which needs a power of two.
void check_source_lengths(std::span<const SourceState> sources, uint64_t num_vars) {
  using namespace source_tag;
  check(num_vars < 64, "sumcheck has 64 or more variables");
  const uint64_t rows = uint64_t{1} << num_vars;
  for (size_t f = 0; f < sources.size(); ++f) {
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

// Live sources of the sources flagged in `live` (consumed): combinations pass liveness on to
// the sources they name, groups are live when a member is.
LiveSet mark_live_sources(std::span<const SourceState> sources, std::span<const BitGroup> groups,
                          std::span<const uint64_t> ungrouped, std::vector<uint8_t> live) {
  check(live.size() == sources.size(), INDEX_FAILURE);
  // Combinations name only lower indices, so one backward pass reaches every named source.
  for (size_t s = sources.size(); s-- > 0;) {
    if (sources[s].tag != source_tag::LINEAR_COMBINATION || !live[s]) continue;
    for (uint64_t g : sources[s].lc_indices) {
      check(g < live.size(), INDEX_FAILURE);
      live[g] = 1;
    }
  }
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

Grouping group_bit_sources(std::span<const SourceState> sources) {
  // Bit sources keyed by (column address, next-row flag, width, column length), in source
  // order. Only the first source of each bit joins its key: a repeat would share the first's
  // slot in position_of_bit and read zeros, so it stays ungrouped and is read and folded alone.
  // The length is part of the key because a next-row read wraps through it.
  using namespace source_tag;
  struct Key {
    uintptr_t address;
    uint8_t flag;
    uint8_t width;
    uint64_t length;
    auto operator<=>(const Key&) const = default;
  };
  struct Entries {
    std::vector<uint64_t> members;
    std::vector<uint8_t> bits;
    uint64_t seen = 0;
  };
  std::map<Key, Entries> keyed;
  // The bits of one column mostly come together: the last key is tried first.
  std::optional<Key> last_key;
  Entries* last = nullptr;
  for (uint64_t f = 0; f < sources.size(); ++f) {
    const SourceState& s = sources[f];
    uint8_t flag;
    if (s.tag >= EXPAND_BIT && s.tag < EXPAND_BIT + 4) {
      flag = 0;
    } else if (s.tag >= EXPAND_BIT_NEXT_ROW && s.tag < EXPAND_BIT_NEXT_ROW + 4) {
      flag = 1;
    } else {
      continue;
    }
    const uint8_t width = static_cast<uint8_t>(s.tag - (flag ? EXPAND_BIT_NEXT_ROW : EXPAND_BIT));
    if (s.bit >= (uint64_t{8} << width)) continue;  // its own reads report the bad bit
    const Key key{reinterpret_cast<uintptr_t>(s.data), flag, width, s.data_len};
    if (last == nullptr || *last_key != key) {
      last_key = key;
      last = &keyed[key];
    }
    Entries& e = *last;
    const uint64_t bit = uint64_t{1} << s.bit;
    if (e.seen & bit) continue;
    e.seen |= bit;
    e.members.push_back(f);
    e.bits.push_back(static_cast<uint8_t>(s.bit));
  }
  Grouping out;
  out.in_group.assign(sources.size(), 0);
  for (auto& [key, e] : keyed) {
    if (e.members.size() < 2) continue;
    for (uint64_t f : e.members) out.in_group[f] = 1;
    out.groups.push_back(position_index_64(std::move(e.members), std::move(e.bits), key.width));
  }
  for (uint64_t f = 0; f < sources.size(); ++f)
    if (!out.in_group[f]) out.ungrouped.push_back(f);
  return out;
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

}  // namespace

uint64_t default_delayed_rounds(uint64_t n) {
  const uint64_t a = std::min<uint64_t>(n > 10 ? n - 10 : 0, 6);
  const uint64_t b = n > 16 ? n - 16 : 0;
  return std::max<uint64_t>(2, std::max(a, b));
}

uint64_t wide_delayed_rounds(uint64_t n, uint64_t members, uint64_t base) {
  constexpr uint64_t ENTRIES = uint64_t{1} << 21;  // 32 MiB of lists
  constexpr uint64_t MOST = 6;  // runs of up to 64 rows: one pass of the plane reads
  uint64_t k = base;
  while (k < MOST && k + 1 < n && members > (ENTRIES >> std::min<uint64_t>(n - k - 1, 22))) ++k;
  return k;
}

SumcheckState::SumcheckState(const SumcheckProblem& problem, KernelList kernel_list) {
  const uint64_t n = problem.num_vars;
  num_vars_ = n;
  eq_source_ = problem.eq_source;
  degree_ = std::max<uint64_t>({1, longest(problem.terms), problem.min_degree});
  delayed_rounds_ = problem.delayed_rounds ? *problem.delayed_rounds : default_delayed_rounds(n);
  threads_ = pool_threads();

  size_t lc_indices = 0, lc_coeffs = 0;
  for (const PolyVariant& v : problem.sources) {
    if (v.tag != PolyVariant::TAG_LINEAR_COMBINATION) continue;
    lc_indices += v.combination_indices.size();
    lc_coeffs += v.coefficients.size();
  }
  combinations_.indices.reserve(lc_indices);
  combinations_.coeffs.reserve(lc_coeffs);
  combinations_.lanes.reserve(lc_coeffs);
  sources_.reserve(problem.sources.size());
  for (const PolyVariant& v : problem.sources) {
    if (v.tag != PolyVariant::TAG_LINEAR_COMBINATION)
      folded_sources_.push_back(static_cast<uint32_t>(sources_.size()));
    make_source_state(v, combinations_, sources_.emplace_back());
  }
  check_source_lengths(sources_, n);
  const size_t nsrc = sources_.size();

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
  // are built flat, without a factor list per term.
  if (eq_source_) {
    size_t factors = 0;
    for (const SumcheckTerm& t : problem.terms) factors += t.source_indices.size();
    flat_eq_terms_.factors.reserve(factors);
    flat_eq_terms_.start.reserve(problem.terms.size() + 1);
    flat_eq_terms_.coeffs.reserve(problem.terms.size());
    eq_term_coeffs_.reserve(problem.terms.size());
    for (const SumcheckTerm& t : problem.terms) {
      const std::span<const uint64_t> fs = t.source_indices;
      if (!fs.empty() && fs.back() == *eq_source_) {
        bool bits = false;
        for (uint64_t f : fs.first(fs.size() - 1)) {
          check(f < nsrc, INDEX_FAILURE);
          bits |= source_tag::is_bit_valued(sources_[f].tag);
        }
        (bits ? bit_eq_terms_ : plain_eq_terms_).push_back(flat_eq_terms_.size());
        append_term(flat_eq_terms_, t.coeff, fs.first(fs.size() - 1), nsrc);
        eq_term_coeffs_.push_back(lane_coeff(t.coeff));
      } else {
        append_term(flat_other_terms_, t.coeff, fs, nsrc);
        other_term_coeffs_.push_back(lane_coeff(t.coeff));
      }
    }
  }

  Grouping grouping = group_bit_sources(sources_);
  bit_groups_ = std::move(grouping.groups);
  in_group_ = std::move(grouping.in_group);
  ungrouped_sources_ = std::move(grouping.ungrouped);
  if (!problem.delayed_rounds) {
    uint64_t members = 0;
    for (const BitGroup& g : bit_groups_) members += g.members.size();
    delayed_rounds_ = wide_delayed_rounds(n, members, delayed_rounds_);
  }
  kernels_ = std::move(kernel_list);
  covered_ = bind_kernels(kernels_, flat_eq_terms_.size());
  eq_term_runs_ = build_runs(problem.term_groups, flat_eq_terms_.coeffs, covered_, eq_term_coeffs_);

  // Sources of the generic evaluation and of all terms, ascending.
  std::vector<uint8_t> named(nsrc, 0), in_terms(nsrc, 0);
  for (size_t i = 0; i < flat_eq_terms_.size(); ++i)
    if (!covered_[i])
      for (uint32_t f : flat_eq_terms_[i].source_indices) named[f] = 1;
  for (uint32_t f : flat_other_terms_.factors) named[f] = 1;
  for (const SumcheckTerm& t : problem.terms)
    for (uint64_t f : t.source_indices) {
      check(f < nsrc, INDEX_FAILURE);
      in_terms[f] = 1;
    }
  for (uint32_t f = 0; f < nsrc; ++f) {
    if (named[f]) generic_sources_.push_back(f);
    if (in_terms[f]) term_sources_.push_back(f);
  }

  std::vector<uint8_t> live = named;
  if (eq_source_) {
    check(*eq_source_ < nsrc, INDEX_FAILURE);
    live[*eq_source_] = 1;
  }
  generic_live_ = mark_live_sources(sources_, bit_groups_, ungrouped_sources_, live);
  for (const auto& k : kernels_)
    for (uint32_t f : k->source_indices()) {
      check(f < nsrc, INDEX_FAILURE);
      live[f] = 1;
    }
  all_live_ = mark_live_sources(sources_, bit_groups_, ungrouped_sources_, std::move(live));

  eq_base_points_ =
      flat_eq_terms_.size() == 0 ? 2 : std::max<uint64_t>(2, longest(flat_eq_terms_) + 1);
  all_base_points_ = flat_other_terms_.size() == 0
                         ? eq_base_points_
                         : std::max<uint64_t>(eq_base_points_, longest(flat_other_terms_) + 1);
  eq_weights_ = lagrange_extension_weights(eq_base_points_, points_, eq_base_points_, degree_ + 1);
  all_weights_ =
      lagrange_extension_weights(all_base_points_, points_, all_base_points_, degree_ + 1);

  flat_terms_ = flatten(terms_, nsrc);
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

  // Room for the 2^delayed_rounds pending challenges (beyond 2^30 the list grows as the folds
  // need it).
  if (delayed_rounds_ <= 30) pending_tensor_.reserve(size_t{1} << delayed_rounds_);
  current_len_ = uint64_t{1} << n;
  delayed_count_ = 0;
  round_ = 0;
  scratch_ = std::make_unique<RoundScratch[]>(threads_);
}

SumcheckState::~SumcheckState() = default;

std::span<RoundScratch> SumcheckState::round_scratch() const {
  return std::span<RoundScratch>(scratch_.get(), threads_);
}

std::vector<B128> SumcheckState::final_evals() const {
  std::vector<B128> out(sources_.size());
  for (size_t f = 0; f < sources_.size(); ++f) {
    const SourceState& s = sources_[f];
    if (s.tag == source_tag::LINEAR_COMBINATION) {
      B128 acc;
      for (size_t i = 0; i < s.lc_indices.size(); ++i) {
        check(s.lc_indices[i] < f && i < s.lc_coeffs.size(), INDEX_FAILURE);
        acc += s.lc_coeffs[i] * out[s.lc_indices[i]];
      }
      out[f] = acc;
    } else {
      out[f] = source_entry(sources_, pending_tensor_, f, 0);
    }
  }
  return out;
}

}  // namespace zintra
