/*
 * Builds the source tables of the SHA-256 constraint kernel and evaluates its composite at the
 * points of a round. The builder follows the working state and schedule through the rounds, looks
 * up a source id for each bit or value column read, and gives up with nullptr if one has none. The
 * constructor lists the distinct ids in ascending order, rewrites its tables from ids to positions
 * in that list, and splits the positions into one part per round plus a last part for the block
 * terms. Evaluation then brings one row per position to a point, in the caller's round state, and
 * adds the composite to the output.
 */
#include "chiplets/sha256/sha256_kernel.h"

#include <algorithm>
#include <iterator>

#include "chiplets/selection.h"
#include "chiplets/sha256/sha256_chiplet.h"
#include "core/abort.h"

namespace zintra {
namespace {

constexpr std::string_view INDEX_ABORT = "sha256 kernel index out of range";

// A round has 64 terms for CH and MAJ, ten carry families of 32 and three linear runs of 32, so 64
// + 320 + 96 = 480. The 40 at the end are 8 * 3 state terms and 16 message terms. For r = 2 the
// count is 1000.
uint64_t constraint_count(uint64_t r) { return 480 * r + 40; }

// One id as a 32-bit table entry; none past 32 bits (narrowing would alias another source).
std::optional<uint32_t> narrow(std::optional<uint64_t> id) {
  // The shift binds tighter than the comparison, so this tests the upper half of the id: 2^32 is
  // refused, where a plain cast would turn it into id 0.
  if (!id || *id >> 32 != 0) return std::nullopt;
  return static_cast<uint32_t>(*id);
}

// A word of the working state or of the schedule: its bits and its value column.
struct WordRef {
  const Packed* bits;
  // Null for words that are read only as bits. It is dereferenced only for the final state and the
  // last 16 schedule words, so whatever enters those two lists needs a value column.
  const ColRange* values;
  uint64_t word;
};

}  // namespace

// Entry i is the source of bit i, an order the rotations and carry chains depend on. A single
// unresolved bit rejects the whole word, while a column range that is not 32 long aborts.
std::optional<Sha256WordTable> resolve_word_bits(const SourceColumnMap& columns,
                                                 const Packed& packed, uint64_t w) {
  const ColRange bits = packed.bits(w);
  check(bits.len == 32, INDEX_ABORT);
  Sha256WordTable out{};
  for (uint64_t i = 0; i < 32; ++i) {
    const std::optional<uint32_t> id = narrow(columns.find(bits.at(i), false));
    if (!id) return std::nullopt;
    out[i] = *id;
  }
  return out;
}

// The length comes from out, not from the range, so the caller's table size decides how many
// columns are read. On false, out may be partly filled and must be dropped. The lookup flag is
// true here and false for bits and for the final state.
bool resolve_column_run(const SourceColumnMap& columns, const ColRange& range,
                        std::span<uint32_t> out) {
  for (uint64_t i = 0; i < out.size(); ++i) {
    const std::optional<uint32_t> id = narrow(columns.find(range.at(i), true));
    if (!id) return false;
    out[i] = *id;
  }
  return true;
}

std::unique_ptr<ChipletKernel> sha256_kernel_builder(uint64_t rounds_per_row,
                                                     const SourceColumnMap& columns,
                                                     std::span<const B128> alphas,
                                                     std::span<const uint64_t> term_offsets) {
  Result<Sha256Layout> layout = Sha256Layout::compute(rounds_per_row);
  if (!layout.ok()) return nullptr;
  const uint64_t r = rounds_per_row;
  const uint64_t n = constraint_count(r);
  // There must be one alpha per constraint and at least n + 1 offsets, because term_offsets[n] is
  // read at the end as the upper bound of the covered range.
  if (alphas.size() != n || term_offsets.size() <= alphas.size()) return nullptr;
  // The definition's columns alone: the kernel reads no constraint of it.
  ColumnLayoutBuilder lb;
  const Sha256Columns c = declare_sha256_columns(lb, layout.value());
  const Sha256Bits& bits = c.bits;
  const Sha256Values& vals = c.values;
  auto current = [&columns](uint64_t col) { return narrow(columns.find(col, false)); };

  Sha256KernelTables t;
  // The state is a window of eight references in the order a to h, and the schedule is a list that
  // grows by one word per round. No values move: a round only changes which columns these
  // references name.
  std::vector<WordRef> state, schedule;
  for (uint64_t k = 0; k < 8; ++k) state.push_back({&bits.state_in, &vals.state_in, k});
  for (uint64_t i = 0; i < 16; ++i) schedule.push_back({&bits.message, &vals.message, i});
  t.round_tables.resize(r);
  for (uint64_t j = 0; j < r; ++j) {
    Sha256RoundTables& rt = t.round_tables[j];
    using namespace sha256_table;
    // Reads the state as it stands before this round's shift. Round j produces schedule word j +
    // 16, so offsets 14, 9, 1 and 0 are the words 2, 7, 15 and 16 places back. In round 2, W2 is
    // schedule[16], which is the new_w pushed by round 0.
    const std::pair<unsigned, WordRef> words[] = {
        {A, state[0]},
        {A + 1, state[1]},
        {A + 2, state[2]},
        {D, state[3]},
        {E, state[4]},
        {E + 1, state[5]},
        {E + 2, state[6]},
        {H, state[7]},
        {W2, schedule[j + 14]},
        {W7, schedule[j + 9]},
        {W15, schedule[j + 1]},
        {W16, schedule[j]},
        {K, {&bits.round_constants, nullptr, j}},
        {CH, {&bits.ch, nullptr, j}},
        {MAJ, {&bits.maj, nullptr, j}},
        {NEW_A, {&bits.new_a, nullptr, j}},
        {NEW_E, {&bits.new_e, nullptr, j}},
        {W, schedule[j]},
        {NEW_W, {&bits.new_w, nullptr, j}},
    };
    for (const auto& [table, word] : words) {
      const std::optional<Sha256WordTable> ids = resolve_word_bits(columns, *word.bits, word.word);
      if (!ids) return nullptr;
      rt.t[table] = *ids;
    }
    // The carry words of all rounds lie in one run, ten per round, so round 3 uses words 30 to 39.
    for (unsigned m = 0; m < 10; ++m) {
      const std::optional<Sha256WordTable> ids =
          resolve_word_bits(columns, bits.carries, 10 * j + m);
      if (!ids) return nullptr;
      rt.t[CARRY + m] = *ids;
    }
    // The braced list copies the old references before the assignment replaces them, so the shift
    // needs no temporary. The old state[3] and state[7] drop out, having entered the round only
    // through D and H.
    state = {WordRef{&bits.new_a, &vals.new_a, j}, state[0], state[1], state[2],
             WordRef{&bits.new_e, &vals.new_e, j}, state[4], state[5], state[6]};
    // Appended last, so this word lands at index j + 16, where later rounds look for it.
    schedule.push_back({&bits.new_w, &vals.new_w, j});
  }

  // After the loop, state names the output of the last round. Row 3 is paired with row 0 under p
  // and with row 1 under q, while rows 1 and 2 are paired under p, so the row numbers must match
  // the block terms.
  for (uint64_t k = 0; k < 8; ++k) {
    const std::optional<uint32_t> fin = current(state[k].values->at(state[k].word));
    const std::optional<uint32_t> out = current(vals.state_out.at(k));
    if (!fin || !out) return nullptr;
    t.word_tables[3][k] = *fin;
    t.word_tables[1][k] = *out;
  }
  // The last 16 schedule words, each paired with the same entry of msg_tables[0]. With r = 4,
  // entries 0 to 11 are message words 4 to 15 and entries 12 to 15 are new_w words 0 to 3.
  for (uint64_t i = 0; i < 16; ++i) {
    const std::optional<uint32_t> src = current(schedule[i + r].values->at(schedule[i + r].word));
    if (!src) return nullptr;
    t.msg_tables[1][i] = *src;
  }
  if (!resolve_column_run(columns, vals.state_in, t.word_tables[0]) ||
      !resolve_column_run(columns, vals.state_out, t.word_tables[2]) ||
      !resolve_column_run(columns, vals.message, t.msg_tables[0])) {
    return nullptr;
  }
  const std::optional<uint32_t> p = current(c.block_not_last), q = current(c.block_last);
  if (!p || !q) return nullptr;
  t.p = *p;
  t.q = *q;
  return std::make_unique<Sha256Kernel>(std::move(t),
                                        std::vector<B128>(alphas.begin(), alphas.end()),
                                        TermRange{term_offsets[0], term_offsets[n]});
}

// tables_ takes a copy that is turned into positions below, while id_tables_ keeps the ids.
// Members initialise in declaration order, so tables_ has to be declared before id_tables_, or it
// would copy tables already moved from.
Sha256Kernel::Sha256Kernel(Sha256KernelTables ids, std::vector<B128> alphas, TermRange covered)
    : tables_(ids), id_tables_(std::move(ids)), covered_(covered), alphas_(std::move(alphas)) {
  check(alphas_.size() == constraint_count(tables_.round_tables.size()), INDEX_ABORT);
  coeffs_.reserve(alphas_.size());
  for (const B128& a : alphas_) coeffs_.push_back(LaneRow::broadcast(a));

  // Gathers the ids of every table plus p and q. A table left out here would have no valid
  // position when it is rewritten below.
  std::vector<uint64_t> all;
  for (const Sha256RoundTables& rt : tables_.round_tables)
    for (const Sha256WordTable& w : rt.t) all.insert(all.end(), w.begin(), w.end());
  for (const auto& w : tables_.word_tables) all.insert(all.end(), w.begin(), w.end());
  for (const auto& m : tables_.msg_tables) all.insert(all.end(), m.begin(), m.end());
  all.push_back(tables_.p);
  all.push_back(tables_.q);
  std::optional<std::vector<uint32_t>> sorted = sorted_unique_ids(std::move(all));
  check(sorted.has_value(), INDEX_ABORT);
  sources_ = std::move(*sorted);

  // Every id is listed: a dense table maps ids of a small range, a search any other.
  std::vector<uint32_t> position;
  // The list ascends, so its last entry is the largest id. With 1000 sources the dense table is
  // used for ids below 5024. Gaps in it hold 0, but are not read because each id looked up is in
  // the list.
  if (!sources_.empty() && sources_.back() < 4 * sources_.size() + 1024) {
    position.resize(uint64_t{sources_.back()} + 1);
    for (uint32_t i = 0; i < sources_.size(); ++i) position[sources_[i]] = i;
  }
  // Overwrites an id with its position, so it must run exactly once per entry: a second pass would
  // take the position for an id.
  auto to_position = [this, &position](uint32_t& id) {
    if (!position.empty()) {
      id = position[id];
      return;
    }
    const auto it = std::lower_bound(sources_.begin(), sources_.end(), id);
    id = static_cast<uint32_t>(it - sources_.begin());
  };
  for (Sha256RoundTables& rt : tables_.round_tables)
    for (Sha256WordTable& w : rt.t) std::for_each(w.begin(), w.end(), to_position);
  for (auto& w : tables_.word_tables) std::for_each(w.begin(), w.end(), to_position);
  for (auto& m : tables_.msg_tables) std::for_each(m.begin(), m.end(), to_position);
  to_position(tables_.p);
  to_position(tables_.q);

  // The positions of each part, and those the part before it does not read: a task that
  // evaluates consecutive parts at a point moves only those rows to the point.
  const uint64_t r = tables_.round_tables.size();
  part_positions_.resize(r + 1);
  part_new_positions_.resize(r + 1);
  for (uint64_t j = 0; j <= r; ++j) {
    std::vector<uint32_t> ids;
    if (j < r) {
      for (const Sha256WordTable& w : tables_.round_tables[j].t)
        ids.insert(ids.end(), w.begin(), w.end());
    } else {
      for (const auto& w : tables_.word_tables) ids.insert(ids.end(), w.begin(), w.end());
      for (const auto& m : tables_.msg_tables) ids.insert(ids.end(), m.begin(), m.end());
      ids.push_back(tables_.p);
      ids.push_back(tables_.q);
    }
    // Sorting serves both the removal of duplicates and set_difference, which needs its two inputs
    // in ascending order.
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    part_positions_[j] = ids;
    if (j == 0) {
      part_new_positions_[j] = std::move(ids);
      continue;
    }
    // Compared with the part just before only. A position read by parts 0 and 2 but not by part 1
    // counts as new again in part 2, so rows are reused between neighbours alone.
    const std::vector<uint32_t>& before = part_positions_[j - 1];
    std::set_difference(ids.begin(), ids.end(), before.begin(), before.end(),
                        std::back_inserter(part_new_positions_[j]));
  }
  // Since sources_ ascends, ascending positions give ascending ids.
  auto to_ids = [this](const std::vector<uint32_t>& positions) {
    std::vector<uint32_t> ids;
    for (uint32_t pos : positions) ids.push_back(sources_[pos]);
    return ids;
  };
  for (uint64_t j = 0; j <= r; ++j) {
    part_ids_.push_back(to_ids(part_positions_[j]));
    part_new_ids_.push_back(to_ids(part_new_positions_[j]));
  }
}

// Gives source ids, where part_positions gives indices into sources_. The span views a member
// vector and is valid only while the kernel lives.
std::span<const uint32_t> Sha256Kernel::part_sources(uint64_t j, bool fresh) const {
  check(j < part_ids_.size(), INDEX_ABORT);
  return fresh ? part_new_ids_[j] : part_ids_[j];
}

std::span<const uint32_t> Sha256Kernel::part_positions(uint64_t j) const {
  check(j < part_positions_.size(), INDEX_ABORT);
  return part_positions_[j];
}

std::span<const uint32_t> Sha256Kernel::part_new_positions(uint64_t j) const {
  check(j < part_new_positions_.size(), INDEX_ABORT);
  return part_new_positions_[j];
}

// Replaces the broadcast alphas made by the constructor, one per constraint in the same order.
// alphas_ stays as it was, and direct_round goes on reading that.
void Sha256Kernel::set_coeffs(std::vector<LaneRow> coeffs, const LaneRow& base) {
  check(coeffs.size() == alphas_.size(), INDEX_ABORT);
  coeffs_ = std::move(coeffs);
  base_ = base;
}

std::unique_ptr<KernelRoundState> Sha256Kernel::new_round_state() const {
  return std::make_unique<Sha256RoundState>(sources_);
}

namespace {

// The rows at point 2 from the block's pairs, hi + (lo + hi)(P_1 + P_2), with the products
// taken in batches; the differences are kept only when later points step from them.
void rows_at_point2(Sha256RoundState& st, std::span<const uint32_t> ids,
                    std::span<const PairRow> pairs, std::span<const LaneRow> points,
                    bool keep_deltas) {
  constexpr size_t BATCH = 64;
  check(points.size() > 2 && ids.size() <= st.rows.size() && ids.size() <= st.deltas.size(),
        INDEX_ABORT);
  check(ids.empty() || ids.back() < pairs.size(), INDEX_ABORT);  // ids ascend
  LaneRow steps[BATCH], deltas[BATCH];
  // Addition is XOR, so lo + (lo + hi)x equals hi + (lo + hi)(1 + x). Starting from hi is
  // therefore right only if points[1] is the field's one.
  std::fill(std::begin(steps), std::end(steps), points[1] + points[2]);
  for (size_t i = 0; i < ids.size(); i += BATCH) {
    const size_t m = std::min(BATCH, ids.size() - i);
    // Kept differences go to the slots of their own positions; otherwise one stack batch is
    // reused. With 130 ids the batches hold 64, 64 and 2.
    LaneRow* d = keep_deltas ? &st.deltas[i] : deltas;
    for (size_t j = 0; j < m; ++j) {
      const PairRow& p = pairs[ids[i + j]];
      d[j] = p.lo + p.hi;
    }
    mul4_n(&st.rows[i], d, steps, m);
    for (size_t j = 0; j < m; ++j) st.rows[i + j] += pairs[ids[i + j]].hi;
  }
}

// The rows of the kernel positions `positions` at the point x: lo + (lo + hi) x, the products
// taken in batches.
void rows_at(Sha256RoundState& st, std::span<const uint32_t> ids,
             std::span<const uint32_t> positions, std::span<const PairRow> pairs,
             const LaneRow& x) {
  constexpr size_t BATCH = 64;
  LaneRow xs[BATCH], deltas[BATCH], products[BATCH];
  std::fill(std::begin(xs), std::end(xs), x);
  for (size_t i = 0; i < positions.size(); i += BATCH) {
    const size_t m = std::min(BATCH, positions.size() - i);
    for (size_t j = 0; j < m; ++j) {
      const uint32_t pos = positions[i + j];
      // Only the listed positions are written. Rows of other positions keep their values, which
      // evaluate_round_parts relies on when it loads just the new ones.
      check(pos < ids.size() && pos < st.rows.size() && ids[pos] < pairs.size(), INDEX_ABORT);
      const PairRow& p = pairs[ids[pos]];
      deltas[j] = p.lo + p.hi;
    }
    mul4_n(products, deltas, xs, m);
    for (size_t j = 0; j < m; ++j) {
      const uint32_t pos = positions[i + j];
      st.rows[pos] = products[j] + pairs[ids[pos]].lo;
    }
  }
}

}  // namespace

// Adds the parts from first up to but not including last, clamped to the number of parts, so
// separate calls over disjoint ranges add up to the whole. Each point is computed from the pairs
// directly, and skipped points need no stepping.
void Sha256Kernel::evaluate_round_parts(uint64_t first, uint64_t last,
                                        std::span<const PairRow> pairs,
                                        std::span<const LaneRow> points, uint64_t num_points,
                                        std::span<LaneRow> out, uint64_t skip,
                                        KernelRoundState& state) const {
  Sha256RoundState& st = kernel_state_as<Sha256RoundState>(state, "kh01");
  last = std::min(last, round_parts());
  const uint64_t end = std::min<uint64_t>(num_points, out.size());
  check(end <= points.size(), INDEX_ABORT);
  for (uint64_t w = skip; w < end; ++w) {
    // Parts must be the inner loop: the rows left by part j - 1 can be reused only while the point
    // is unchanged. The first part has no predecessor in this call and loads all its positions.
    for (uint64_t j = first; j < last; ++j) {
      if (w < 2) {
        out[w] += sha256_composite_pair_part(*this, pairs, w == 1, j, *st.scratch);  // in place
        continue;
      }
      // The rows part j - 1 moved to this point are still there.
      rows_at(st, sources_, j == first ? part_positions(j) : part_new_positions(j), pairs,
              points[w]);
      out[w] += sha256_composite_part(*this, st.rows, j, *st.scratch);
    }
  }
}

void Sha256Kernel::evaluate_round(std::span<const PairRow> pairs, std::span<const LaneRow> points,
                                  uint64_t num_points, std::span<LaneRow> out, uint64_t skip,
                                  KernelRoundState& state) const {
  Sha256RoundState& st = kernel_state_as<Sha256RoundState>(state, "kh01");
  const uint64_t end = std::min<uint64_t>(num_points, out.size());
  // The rows reach point b from point b - 1: points below skip past 2 are still stepped over.
  for (uint64_t b = 2; b < std::min(skip, end); ++b)
    fold_kernel_rows(st, sources_, pairs, points, b);
  for (uint64_t w = skip; w < end; ++w) {
    if (w == 1) {
      out[w] += sha256_composite_hi(*this, pairs, *st.scratch);  // read in place
      continue;
    }
    // Point 0 is simply the low halves, copied so that the composite can read them by position.
    // Point 2 does not build on these rows, since it is formed from the pairs again.
    if (w == 0) {
      check(st.rows.size() == sources_.size(), INDEX_ABORT);
      for (size_t i = 0; i < sources_.size(); ++i) {
        check(sources_[i] < pairs.size(), INDEX_ABORT);
        st.rows[i] = pairs[sources_[i]].lo;
      }
    } else if (w == 2) {
      // Differences are stored only if point 3 or beyond follows in this call; with end = 3 this
      // is the last point.
      rows_at_point2(st, sources_, pairs, points, end > 3);
    } else {
      fold_kernel_rows(st, sources_, pairs, points, w);
    }
    // Adds to what out already holds, so the caller must set its starting value.
    out[w] += sha256_composite(*this, st.rows, *st.scratch);
  }
}

}  // namespace zintra
