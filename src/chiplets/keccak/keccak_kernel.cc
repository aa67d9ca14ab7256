/*
 * Evaluates the 1,600 Keccak round constraints for sumcheck, weighted by their alphas and gated by
 * round_active. keccak_kernel_builder maps columns to source ids and the constructor prepares the
 * lookup tables. evaluate_round then works on rows of field elements, while direct_round handles
 * rounds 0 and 1 (its modes) on bit masks, 64 pairs at a time, for sources that
 * supports_direct_round accepts. State arrays here are indexed 320x + 64y + z, unlike the virtual
 * columns' 64x + 320y + z.
 */
#include "chiplets/keccak/keccak_kernel.h"

#include <algorithm>
#include <map>
#include <tuple>

#include "chiplets/direct_masks.h"
#include "chiplets/keccak/constants.h"
#include "chiplets/keccak/keccak_chiplet.h"
#include "chiplets/selection.h"
#include "core/abort.h"
#include "field/column_element.h"
#include "sumcheck/bit_planes.h"

namespace zintra {
namespace {

constexpr uint64_t NUM_ROUND = 1600;
constexpr uint64_t MAX_POINTS = 16;
constexpr std::string_view INDEX_ABORT = "keccak kernel index out of range";

// For round constraint q = 320x + 64y + z: the theta-output positions (320x' + 64y' + z') of
// B(x, y, z), B(x + 1, y, z) and B(x + 2, y, z), rho and pi folded into the indexing.
struct ChiTaps {
  // Positions stop at 1,599, so 16 bits hold them.
  uint16_t b0, b1, b2;
};

// Built on first use with the index formula of the circuit's b, which it must keep matching. For q
// = 320, that is (1, 0, 0), the taps are 404, 789 and 1195.
const std::array<ChiTaps, NUM_ROUND>& chi_taps() {
  static const std::array<ChiTaps, NUM_ROUND> taps = [] {
    auto b = [](unsigned u, unsigned y, unsigned z) {
      const unsigned src = (u + 3 * y) % 5;
      const unsigned zz = static_cast<unsigned>((z + 64 - keccak_rho(src, u)) % 64);
      return static_cast<uint16_t>(320 * src + 64 * u + zz);
    };
    std::array<ChiTaps, NUM_ROUND> t{};
    for (unsigned q = 0; q < NUM_ROUND; ++q) {
      const unsigned x = q / 320, y = (q % 320) / 64, z = q % 64;
      t[q] = {b(x, y, z), b((x + 1) % 5, y, z), b((x + 2) % 5, y, z)};
    }
    return t;
  }();
  return taps;
}

// Theta on one plane of 1,600 bit masks: out = a + Par[x - 1][z] + Par[x + 1][z - 1].
void theta(const uint64_t* a, uint64_t* par, uint64_t* out) {
  // All 320 parities must be ready before the second pass, since output column x reads those of
  // both neighbours.
  for (unsigned x = 0; x < 5; ++x) {
    for (unsigned z = 0; z < 64; ++z) {
      uint64_t p = a[320 * x + z];
      for (unsigned y = 1; y < 5; ++y) p ^= a[320 * x + 64 * y + z];
      par[64 * x + z] = p;
    }
  }
  for (unsigned x = 0; x < 5; ++x) {
    const uint64_t* left = par + 64 * ((x + 4) % 5);
    const uint64_t* right = par + 64 * ((x + 1) % 5);
    for (unsigned y = 0; y < 5; ++y) {
      for (unsigned z = 0; z < 64; ++z) {
        const unsigned i = 320 * x + 64 * y + z;
        out[i] = a[i] ^ left[z] ^ right[(z + 63) % 64];
      }
    }
  }
}

// Block-path scratch, one per worker and round (about 330 KB with the base's rows).
struct KeccakRoundState final : KernelRoundState {
  using KernelRoundState::KernelRoundState;
  // Column parities at 64x + z.
  LaneRow par[320];
  // Theta outputs at 320x + 64y + z, read through ChiTaps.
  LaneRow t[NUM_ROUND];
  // Per bit z, the sum of the selectors whose round constant sets it.
  LaneRow iota[64];
  // Constraint values before weighting, kept side by side for one dot product.
  LaneRow v[NUM_ROUND];
};

bool is_tag(const SourceState& s, uint32_t tag) { return s.tag == tag; }

const SourceState& source_at(std::span<const SourceState> sources, uint64_t s) {
  check(s < sources.size(), INDEX_ABORT);
  return sources[s];
}

// The current-row forms the round-0 extractor reads.
bool is_round0_current(const SourceState& s) {
  using namespace source_tag;
  // Suffix 2 is a bit of a B32 word and 3 a bit of a B64 word, as the readers below take them.
  return s.tag == EXPAND_BIT + 2 || s.tag == EXPAND_BIT + 3 ||
         s.tag == COLUMN + static_cast<uint32_t>(ColumnType::Bit);
}
bool is_round0_next(const SourceState& s) {
  using namespace source_tag;
  // There is no B32 form here: only state bits are read at the next row, and they expand from B64
  // lanes.
  return s.tag == COLUMN_NEXT_ROW + static_cast<uint32_t>(ColumnType::Bit) ||
         s.tag == EXPAND_BIT_NEXT_ROW + 3;
}
bool is_lazy_once(const SourceState& s, uint64_t shift) {
  using namespace source_tag;
  // One fold means that a folded row still combines two stored rows, which the stride-4 reader
  // relies on.
  return (s.tag == LAZY_BIT + 2 || s.tag == LAZY_BIT + 3) && s.folds == 1 && s.shift == shift;
}

// Canonical bits of 64 rows of a packed column into a mask: bit i from row row(i), masked.
template <ColumnType T, class Row>  // T is B32 or B64
uint64_t packed_mask(const SourceState& s, uint64_t bit, uint64_t len_mask, uint64_t limit,
                     Row&& row) {
  using E = ColumnStorage<T>;
  // The bit indexes the mask table, so it is bounded by the word width first.
  check(bit < 8 * sizeof(E), INDEX_ABORT);
  const E* words = static_cast<const E*>(s.data);
  E m;
  if constexpr (T == ColumnType::B32) {
    m = CANONICAL_BIT_MASKS.b32[bit];
  } else {
    m = CANONICAL_BIT_MASKS.b64[bit];
  }
  uint64_t out = 0;
  for (uint64_t i = 0; i < 64; ++i) {
    // When len_mask + 1 is a power of two the AND wraps rows past the end back to the start.
    const uint64_t r = row(i) & len_mask;
    check(r < limit, INDEX_ABORT);
    // A canonical bit is the parity of the stored bits its mask selects: three of them set give 1,
    // two give 0.
    out |= static_cast<uint64_t>(__builtin_parityll(static_cast<uint64_t>(words[r] & m))) << i;
  }
  return out;
}

}  // namespace

// Bit i of the two masks is the source at the even and odd end of pair i in chunk a, rows 128a +
// 2i and 128a + 2i + 1; next-row forms read one row further. For a = 1, i = 3 these are rows 134
// and 135, or 135 and 136.
std::pair<uint64_t, uint64_t> extract_bit_pairs(std::span<const SourceState> sources,
                                                uint64_t source, uint64_t a) {
  using namespace source_tag;
  const SourceState& s = source_at(sources, source);
  // On an empty source data_len - 1 would wrap to all ones.
  check(s.data_len != 0, INDEX_ABORT);
  // Works as a modulus for a power-of-two length: with 256 rows, the row after 255 is 256 & 255 =
  // 0.
  const uint64_t len_mask = s.data_len - 1;
  const uint64_t base = 128 * a;
  const uint64_t ahead = (s.tag == COLUMN_NEXT_ROW + static_cast<uint32_t>(ColumnType::Bit) ||
                          s.tag == EXPAND_BIT_NEXT_ROW + 3)
                             ? 1
                             : 0;
  auto even = [&](uint64_t i) { return base + 2 * i + ahead; };
  auto odd = [&](uint64_t i) { return base + 2 * i + 1 + ahead; };
  if (s.tag == EXPAND_BIT + 2) {
    return {packed_mask<ColumnType::B32>(s, s.bit, len_mask, s.data_len, even),
            packed_mask<ColumnType::B32>(s, s.bit, len_mask, s.data_len, odd)};
  }
  if (s.tag == EXPAND_BIT + 3 || s.tag == EXPAND_BIT_NEXT_ROW + 3) {
    return {packed_mask<ColumnType::B64>(s, s.bit, len_mask, s.data_len, even),
            packed_mask<ColumnType::B64>(s, s.bit, len_mask, s.data_len, odd)};
  }
  if (s.tag == COLUMN + static_cast<uint32_t>(ColumnType::Bit) ||
      s.tag == COLUMN_NEXT_ROW + static_cast<uint32_t>(ColumnType::Bit)) {
    // Bit columns store one byte per row, so they need no parity mask.
    const uint8_t* bytes = static_cast<const uint8_t*>(s.data);
    uint64_t e = 0, o = 0;
    for (uint64_t i = 0; i < 64; ++i) {
      e |= bit_of_byte(bytes[even(i) & len_mask]) << i;
      o |= bit_of_byte(bytes[odd(i) & len_mask]) << i;
    }
    return {e, o};
  }
  // The forms above are those that supports_direct_round accepts in mode 0; a new form has to be
  // added in both places.
  unreachable("kk02");
}

// Pair i of chunk a covers four stored rows from 256a + 4i on, of which c picks one. d = 1 moves
// on by a group, so c = 0, d = 1 is the row right after the pair's four. For a = 0, i = 2, c = 3,
// d = 0 and no shift the row is 11.
uint64_t extract_bit_pairs_stride4(std::span<const SourceState> sources, uint64_t source,
                                   uint64_t a, uint64_t c, uint64_t d) {
  using namespace source_tag;
  const SourceState& s = source_at(sources, source);
  auto row = [&](uint64_t i) { return 256 * a + 4 * (d + i) + c + s.shift; };
  if (s.tag == LAZY_BIT + 2) return packed_mask<ColumnType::B32>(s, s.bit, s.mask, s.data_len, row);
  if (s.tag == LAZY_BIT + 3) return packed_mask<ColumnType::B64>(s, s.bit, s.mask, s.data_len, row);
  unreachable("kk04");
}

KeccakKernel::KeccakKernel(const KeccakStateIds& current_ids, const KeccakStateIds& next_ids,
                           std::span<const uint64_t> selector_ids, uint64_t control_id,
                           std::vector<B128> alphas, uint64_t term_begin, uint64_t term_end)
    : alphas_(std::move(alphas)),
      current_ids_(current_ids),
      next_ids_(next_ids),
      control_id_(control_id),
      term_begin_(term_begin),
      term_end_(term_end) {
  // The checks read alphas_, as the parameter has already been moved from.
  check(selector_ids.size() == 24 && alphas_.size() == NUM_ROUND, INDEX_ABORT);
  // Inverts the round constants: for each bit position, the selectors of the rounds that set it.
  // The list for bit 0 starts with rounds 0, 4 and 5.
  for (unsigned z = 0; z < 64; ++z) {
    for (unsigned k = 0; k < 24; ++k) {
      if ((KECCAK_ROUND_CONSTANTS[k] >> z & 1) == 0) continue;
      // A position has room for 15 ids, the stride PackedPlan uses for sel.
      check(rc_selector_counts_[z] < 15, INDEX_ABORT);
      rc_selector_ids_[z][rc_selector_counts_[z]++] = selector_ids[k];
    }
  }
  alpha_lanes_.reserve(alphas_.size());
  // The alphas are spread over the lanes once here, so evaluate_round need not repeat it.
  for (const B128& a : alphas_) alpha_lanes_.push_back(LaneRow::broadcast(a));
  // Up to 1,600 + 1,600 + 24 + 1 = 3,225 ids; a source used in several roles is kept once and so
  // folded once per point.
  std::vector<uint64_t> ids(current_ids.begin(), current_ids.end());
  ids.insert(ids.end(), next_ids.begin(), next_ids.end());
  ids.insert(ids.end(), selector_ids.begin(), selector_ids.end());
  ids.push_back(control_id);
  std::optional<std::vector<uint32_t>> sorted = sorted_unique_ids(std::move(ids));
  check(sorted.has_value(), INDEX_ABORT);
  source_ids_ = std::move(*sorted);
}

std::unique_ptr<KernelRoundState> KeccakKernel::new_round_state() const {
  return std::make_unique<KeccakRoundState>(source_ids_);
}

// Adds to out[w], for each point w from skip on, the control times the alpha-weighted sum of the
// constraint values. Points 0 and 1 are the ends of the pairs and are read from them directly;
// later points come from rows folded into the state.
void KeccakKernel::evaluate_round(std::span<const PairRow> pairs, std::span<const LaneRow> points,
                                  uint64_t num_points, std::span<LaneRow> out, uint64_t skip,
                                  KernelRoundState& state) const {
  KeccakRoundState& st = kernel_state_as<KeccakRoundState>(state, "kk01");
  const std::array<ChiTaps, NUM_ROUND>& taps = chi_taps();
  // Points beyond the end of out are dropped.
  const uint64_t end = std::min<uint64_t>(num_points, out.size());
  // The rows reach a point by folding through every point from 2 on, also those skipped.
  for (uint64_t b = 2; b < std::min(skip, end); ++b)
    fold_kernel_rows(st, source_ids_, pairs, points, b);
  for (uint64_t w = skip; w < end; ++w) {
    if (w >= 2) fold_kernel_rows(st, source_ids_, pairs, points, w);
    // The reference leads into pairs or into the state's rows, which the next fold changes, so it
    // must not be kept for another point.
    auto value = [&](uint64_t s) -> const LaneRow& {
      if (w < 2) {
        check(s < pairs.size(), INDEX_ABORT);
        return w == 0 ? pairs[s].lo : pairs[s].hi;
      }
      check(s < st.positions.size() && st.positions[s] < st.rows.size(), INDEX_ABORT);
      return st.rows[st.positions[s]];
    };
    // Theta straight from the sources' rows: no copy of the state.
    for (unsigned x = 0; x < 5; ++x) {
      for (unsigned z = 0; z < 64; ++z) {
        LaneRow p = value(current_ids_[320 * x + z]);
        for (unsigned y = 1; y < 5; ++y) p += value(current_ids_[320 * x + 64 * y + z]);
        st.par[64 * x + z] = p;
      }
    }
    for (unsigned x = 0; x < 5; ++x) {
      const LaneRow* left = st.par + 64 * ((x + 4) % 5);
      const LaneRow* right = st.par + 64 * ((x + 1) % 5);
      for (unsigned yz = 0; yz < 320; ++yz) {
        const unsigned z = yz % 64;
        st.t[320 * x + yz] = value(current_ids_[320 * x + yz]) + left[z] + right[(z + 63) % 64];
      }
    }
    // At a general point selectors are field elements and several can be nonzero at once, so all
    // of a position's selectors are summed. Positions without any keep the initial value.
    for (unsigned z = 0; z < 64; ++z) {
      LaneRow sum{};
      for (uint64_t k = 0; k < rc_selector_counts_[z]; ++k) sum += value(rc_selector_ids_[z][k]);
      st.iota[z] = sum;
    }
    for (uint64_t q = 0; q < NUM_ROUND; ++q) {
      const ChiTaps& tp = taps[q];
      // The circuit's polynomial b0 + b2 + b1 b2 + next, iota aside; no subtraction is needed
      // because addition is exclusive or.
      LaneRow v = mul4(st.t[tp.b1], st.t[tp.b2]) + st.t[tp.b0] + st.t[tp.b2] + value(next_ids_[q]);
      // q below 64 is lane (0, 0), the one iota touches.
      if (q < 64) v += st.iota[q];
      st.v[q] = v;
    }
    // dot4_n gets a raw pointer and a length, so the weight count is checked here.
    check(alpha_lanes_.size() >= NUM_ROUND, INDEX_ABORT);
    const LaneRow sum = dot4_n(alpha_lanes_.data(), st.v, NUM_ROUND);
    // The gate is common to all constraints, so it is multiplied in once after the sum. += keeps
    // what out already holds.
    out[w] += mul4(value(control_id_), sum);
  }
}

bool KeccakKernel::supports_direct_round(uint64_t mode,
                                         std::span<const SourceState> sources) const {
  // Mode 0 admits only the source forms that extract_bit_pairs can read.
  if (mode == 0) {
    for (uint64_t i = 0; i < NUM_ROUND; ++i) {
      if (!is_round0_current(source_at(sources, current_ids_[i]))) return false;
      if (!is_round0_next(source_at(sources, next_ids_[i]))) return false;
    }
    for (unsigned z = 0; z < 64; ++z)
      for (uint64_t k = 0; k < rc_selector_counts_[z]; ++k)
        if (!is_round0_current(source_at(sources, rc_selector_ids_[z][k]))) return false;
    return is_round0_current(source_at(sources, control_id_));
  }
  if (mode == 1) {
    constexpr uint32_t LAZY_B64 = source_tag::LAZY_BIT + 3;
    for (uint64_t i = 0; i < NUM_ROUND; ++i) {
      const SourceState& cur = source_at(sources, current_ids_[i]);
      const SourceState& nxt = source_at(sources, next_ids_[i]);
      if (!is_tag(cur, LAZY_B64) || cur.folds != 1 || cur.shift != 0) return false;
      if (!is_tag(nxt, LAZY_B64) || nxt.folds != 1 || nxt.shift != 1) return false;
      // Round 1 does not read the next sources: it takes the next state from the current columns
      // one row on. That is right only if both ids name the same bit of the same stored data, with
      // shifts 0 and 1.
      if (nxt.data != cur.data || nxt.data_len != cur.data_len || nxt.bit != cur.bit) return false;
    }
    for (unsigned z = 0; z < 64; ++z)
      for (uint64_t k = 0; k < rc_selector_counts_[z]; ++k)
        if (!is_lazy_once(source_at(sources, rc_selector_ids_[z][k]), 0)) return false;
    // Round 1 reads the control as field values from dense, not as bits.
    return is_tag(source_at(sources, control_id_), source_tag::DENSE);
  }
  // No other mode has a direct form, and direct_round returns at once for them.
  return false;
}

// Gives null instead of a kernel when a needed column has no source, the weights or offsets are
// too few, or an id is too large.
std::unique_ptr<ChipletKernel> keccak_kernel_builder(const SourceColumnMap& columns,
                                                     std::span<const B128> alphas,
                                                     std::span<const uint64_t> term_offsets) {
  KeccakStateIds current{}, next{};
  for (unsigned x = 0; x < 5; ++x) {
    for (unsigned y = 0; y < 5; ++y) {
      for (unsigned z = 0; z < 64; ++z) {
        const uint64_t col = keccak_state_col(x, y, z);
        const std::optional<uint64_t> c = columns.find(col, false);
        const std::optional<uint64_t> n = columns.find(col, true);
        if (!c || !n) return nullptr;
        // Bit (1, 2, 3) is virtual column 64 + 640 + 3 = 707 but slot 320 + 128 + 3 = 451.
        current[320 * x + 64 * y + z] = *c;
        next[320 * x + 64 * y + z] = *n;
      }
    }
  }
  std::array<uint64_t, 24> selectors{};
  for (unsigned k = 0; k < 24; ++k) {
    const std::optional<uint64_t> s = columns.find(KECCAK_SELECTOR_COL + k, false);
    if (!s) return nullptr;
    selectors[k] = *s;
  }
  const std::optional<uint64_t> control = columns.find(KECCAK_ROUND_ACTIVE_COL, false);
  if (!control) return nullptr;
  if (alphas.size() < KECCAK_CONSTRAINTS) return nullptr;
  // One entry more than there are constraints, because entry 1,625 is read as the end of the
  // range.
  if (term_offsets.size() < KECCAK_CONSTRAINTS + 1) return nullptr;
  // Narrowing an id past 32 bits would alias another source.
  const uint64_t limit = uint64_t{1} << 32;
  for (uint64_t i = 0; i < NUM_ROUND; ++i)
    if (current[i] >= limit || next[i] >= limit) return nullptr;
  for (uint64_t s : selectors)
    if (s >= limit) return nullptr;
  if (*control >= limit) return nullptr;
  // Drops the weights of the 25 lane packings, which come first, and leaves 1,600 in the order of
  // q.
  std::vector<B128> round_alphas(alphas.begin() + KECCAK_LINK_CONSTRAINTS,
                                 alphas.begin() + KECCAK_CONSTRAINTS);
  return std::make_unique<KeccakKernel>(current, next, selectors, *control, std::move(round_alphas),
                                        term_offsets[KECCAK_LINK_CONSTRAINTS],
                                        term_offsets[KECCAK_CONSTRAINTS]);
}

namespace {

// The packed columns a direct round reads, each converted once per chunk: 64 rows are
// transposed into bit planes of their own basis, and canonical bit b is the XOR of the planes
// its mask selects (the same parity the engine's reader takes, for 64 rows at once).
struct PackedColumn {
  const void* data = nullptr;
  uint64_t len = 0;       // words
  uint64_t len_mask = 0;  // rows are ANDed with it
  uint64_t ahead = 0;     // row offset
  bool wide = false;      // B64, else B32
};

// Where a source's masks come from: column -1 reads the source on its own.
struct SourceSlot {
  int64_t column = -1;
  uint64_t bit = 0;
};

// Groups sources by the stored column behind them. Bits of one lane share an entry of columns, so
// fill transposes that lane once per chunk instead of reading it anew for each of its 64 bits.
struct PackedPlan {
  std::vector<PackedColumn> columns;
  std::vector<SourceSlot> cur, nxt, sel;  // sel: 15 per bit position
  SourceSlot control;
  uint64_t planes = 0;  // per column: 2 in round 0, 5 in round 1

  // Registers the column behind a source when first seen and returns its index with the bit. Forms
  // it cannot pack give the default slot, and the rounds then read that source through the extract
  // functions.
  SourceSlot slot(
      std::span<const SourceState> sources, uint64_t id, uint64_t mode,
      std::map<std::tuple<const void*, uint64_t, uint64_t, uint64_t, bool>, int64_t>& index) {
    using namespace source_tag;
    const SourceState& s = source_at(sources, id);
    PackedColumn c;
    if (mode == 0 &&
        (s.tag == EXPAND_BIT + 2 || s.tag == EXPAND_BIT + 3 || s.tag == EXPAND_BIT_NEXT_ROW + 3)) {
      check(s.data_len != 0, INDEX_ABORT);
      // A next-row source differs in ahead, so it gets a column of its own even over the same
      // data.
      c = {s.data, s.data_len, s.data_len - 1, s.tag == EXPAND_BIT_NEXT_ROW + 3 ? 1u : 0u,
           s.tag != EXPAND_BIT + 2};
    } else if (mode == 1 && (s.tag == LAZY_BIT + 2 || s.tag == LAZY_BIT + 3)) {
      c = {s.data, s.data_len, s.mask, s.shift, s.tag == LAZY_BIT + 3};
    } else {
      return {};
    }
    // mask() adds the bit to the start of a plane, so a bit past the width would reach an entry
    // fill does not write, or the next plane.
    check(s.bit < (c.wide ? 64u : 32u), INDEX_ABORT);
    // The index offered is the current size, and a push follows only for a new key, so index and
    // position stay equal.
    auto [it, fresh] = index.try_emplace({c.data, c.len, c.len_mask, c.ahead, c.wide},
                                         static_cast<int64_t>(columns.size()));
    if (fresh) columns.push_back(c);
    return {it->second, s.bit};
  }

  PackedPlan(const KeccakKernel& k, std::span<const SourceState> sources, uint64_t mode)
      : planes(mode == 0 ? 2 : 5) {
    std::map<std::tuple<const void*, uint64_t, uint64_t, uint64_t, bool>, int64_t> index;
    for (uint64_t i = 0; i < NUM_ROUND; ++i) {
      cur.push_back(slot(sources, k.current_ids()[i], mode, index));
      // Round 1 needs no next slots, as planes 1 .. 4 of the current columns already hold the next
      // rows.
      if (mode == 0) nxt.push_back(slot(sources, k.next_ids()[i], mode, index));
    }
    // Entries past a position's count stay at column -1 and are not read.
    sel.resize(64 * 15);
    for (unsigned z = 0; z < 64; ++z)
      for (uint64_t j = 0; j < k.rc_selector_counts()[z]; ++j)
        sel[15 * z + j] = slot(sources, k.rc_selector_ids()[z][j], mode, index);
    if (mode == 0) control = slot(sources, k.control_id(), mode, index);
  }

  // Canonical bit planes of every column for chunk a, 64 masks per plane: round 0 planes 0
  // and 1 at rows 128a + 2i and 128a + 2i + 1; round 1 plane c < 4 at rows 256a + 4i + c and
  // plane 4 at rows 256a + 4i + 4.
  void fill(uint64_t a, std::vector<uint64_t>& out) const {
    // Ordered by column, plane, bit. A B32 column writes only the first 32 masks of each plane.
    out.resize(columns.size() * planes * 64);
    uint64_t w[64];
    for (size_t g = 0; g < columns.size(); ++g) {
      const PackedColumn& c = columns[g];
      for (uint64_t p = 0; p < planes; ++p) {
        // For a = 1, round 0 plane 1 reads rows 129, 131 .. 255, while round 1 plane 4 reads 260,
        // 264 .. 512, whose last row already belongs to the next chunk.
        const uint64_t base = planes == 2 ? 128 * a + p : 256 * a + p;
        const uint64_t step = planes == 2 ? 2 : 4;
        for (uint64_t i = 0; i < 64; ++i) {
          const uint64_t r = (base + step * i + c.ahead) & c.len_mask;
          check(r < c.len, INDEX_ABORT);
          w[i] = c.wide ? static_cast<const uint64_t*>(c.data)[r]
                        : static_cast<const uint32_t*>(c.data)[r];
        }
        // Works in place: from here on w[b] holds stored bit b of the 64 rows and the row words
        // are gone.
        transpose64(w);
        uint64_t* dst = &out[(g * planes + p) * 64];
        const unsigned width = c.wide ? 64 : 32;
        for (unsigned b = 0; b < width; ++b) dst[b] = canonical_plane(w, c.wide ? 3 : 2, b);
      }
    }
  }

  static uint64_t mask(const std::vector<uint64_t>& filled, uint64_t planes, const SourceSlot& s,
                       uint64_t plane) {
    // Needs column >= 0, since -1 would become a huge index; callers test for it first. Column 2,
    // bit 5, plane 1 of 2 is entry (2 * 2 + 1) * 64 + 5 = 325.
    return filled[(static_cast<uint64_t>(s.column) * planes + plane) * 64 + s.bit];
  }
};

// Inputs shared by the chunk tasks. It holds references, so the kernel, weights and plan must
// outlive the run.
struct DirectContext {
  const KeccakKernel& kernel;
  std::span<const SourceState> sources;
  std::span<const B128> points;
  const PairWeights& weights;
  const PackedPlan& plan;
  B128 t0, t1;  // round 1: the weights of the even and odd committed rows
};

// Chunk scratch of both direct rounds (about 250 KB), one per task.
struct KeccakDirectScratch {
  // Round 0: [0] even rows, [1] odd rows.
  uint64_t cur[2][NUM_ROUND];
  uint64_t nxt[2][NUM_ROUND];
  // Round 0 fills two of these planes, round 1 all four.
  uint64_t iota[4][64];
  uint64_t par[320];
  // Round 0 uses planes 0 and 1 (even, odd); round 1 planes 0 .. 3 (committed rows 4P + c).
  uint64_t theta[4][NUM_ROUND];
  // Round 1: the state bits at rows 4P + c, c = 0 .. 4.
  uint64_t beta[5][NUM_ROUND];
  // Alpha sums per pair: round 0 uses the first three as coefficients in x, round 1 all thirteen,
  // split by weight as well.
  B128 acc[13][64];
  B128 k[3][64];
  // Round 1: the control at the even and odd end of each pair.
  B128 ce[64], co[64];
  std::vector<uint64_t> planes;  // PackedPlan::fill
};

// first is the slot of the first point's result, 2 in round 0 and 1 in round 1; the rounds do not
// write the slots before it.
void check_points(const DirectContext& ctx, size_t first, std::span<B128> values) {
  check(ctx.points.size() <= MAX_POINTS, "keccak direct round: more than 16 points");
  check(first + ctx.points.size() <= values.size(), INDEX_ABORT);
}

// Between the ends e and o of a pair a bit follows the line e + x (e + o), so each constraint is a
// quadratic in x. Its three coefficients are gathered as masks over 64 pairs, summed with the
// alphas, then evaluated for each pair and point.
void keccak_direct_round0(const DirectContext& ctx, KeccakDirectScratch& s, uint64_t a,
                          uint64_t valid, std::span<B128> values) {
  check_points(ctx, 2, values);
  const KeccakKernel& k = ctx.kernel;
  const PackedPlan& plan = ctx.plan;
  // Must come before any pair_masks call, which reads these planes.
  plan.fill(a, s.planes);
  auto pair_masks = [&](const SourceSlot& slot, uint64_t id) -> std::pair<uint64_t, uint64_t> {
    if (slot.column < 0) return extract_bit_pairs(ctx.sources, id, a);
    return {PackedPlan::mask(s.planes, 2, slot, 0), PackedPlan::mask(s.planes, 2, slot, 1)};
  };
  for (uint64_t i = 0; i < NUM_ROUND; ++i) {
    std::tie(s.cur[0][i], s.cur[1][i]) = pair_masks(plan.cur[i], k.current_ids()[i]);
    std::tie(s.nxt[0][i], s.nxt[1][i]) = pair_masks(plan.nxt[i], k.next_ids()[i]);
  }
  for (unsigned z = 0; z < 64; ++z) {
    uint64_t e = 0, o = 0;
    for (uint64_t j = 0; j < k.rc_selector_counts()[z]; ++j) {
      const auto [se, so] = pair_masks(plan.sel[15 * z + j], k.rc_selector_ids()[z][j]);
      // Selectors enter linearly, so the exclusive or of their masks is their sum at each end.
      e ^= se;
      o ^= so;
    }
    s.iota[0][z] = e;
    s.iota[1][z] = o;
  }
  const auto [ec, oc] = pair_masks(plan.control, k.control_id());
  // Shifting by 64 is undefined, hence the separate full mask. If the gate is off at both ends of
  // each valid pair the chunk adds nothing, and theta is spared.
  if (((ec | oc) & (valid == 64 ? ~uint64_t{0} : (uint64_t{1} << valid) - 1)) == 0) return;
  theta(s.cur[0], s.par, s.theta[0]);
  theta(s.cur[1], s.par, s.theta[1]);

  // The scratch serves several chunks, so the previous sums must be cleared.
  for (auto& row : s.acc) std::fill(std::begin(row), std::end(row), B128::zero());
  const std::array<ChiTaps, NUM_ROUND>& taps = chi_taps();
  const uint64_t n = std::min<uint64_t>(NUM_ROUND, k.alphas().size());
  const uint64_t* te = s.theta[0];
  const uint64_t* to = s.theta[1];
  for (uint64_t q = 0; q < n; ++q) {
    const ChiTaps& tp = taps[q];
    const uint64_t e0 = te[tp.b0], e1 = te[tp.b1], e2 = te[tp.b2];
    // The d values are slopes, the sum of the two ends.
    const uint64_t d0 = e0 ^ to[tp.b0], d1 = e1 ^ to[tp.b1], d2 = e2 ^ to[tp.b2];
    const uint64_t ne = s.nxt[0][q], no = s.nxt[1][q];
    uint64_t c0 = e0 ^ e2 ^ (e1 & e2) ^ ne;
    // In (e1 + x d1)(e2 + x d2) the coefficient of x is e1 d2 + d1 e2. With e1 = 1, o1 = 0 and e2
    // = o2 = 1, d1 is 1 and d2 is 0, so the product is 1 + x: 1 at the even end and 0 at the odd
    // one.
    uint64_t c1 = d0 ^ d2 ^ (e1 & d2) ^ (d1 & e2) ^ ne ^ no;
    const uint64_t c2 = d1 & d2;
    if (q < 64) {
      c0 ^= s.iota[0][q];
      c1 ^= s.iota[0][q] ^ s.iota[1][q];
    }
    const B128 alpha = k.alphas()[q];
    add_at_bits(s.acc[0], c0, alpha);
    add_at_bits(s.acc[1], c1, alpha);
    add_at_bits(s.acc[2], c2, alpha);
  }

  const B128 high = ctx.weights.chunk(a);
  // The masks also carry bits for pairs past valid, which must not count.
  for (uint64_t i = 0; i < valid; ++i) {
    const bool c_lo = (ec >> i) & 1, c_step = ((ec ^ oc) >> i) & 1;
    if (!c_lo && !c_step) continue;
    const B128 w = high * ctx.weights.low(i);
    for (size_t j = 0; j < ctx.points.size(); ++j) {
      const B128 x = ctx.points[j];
      // The control is a line in x too, so the whole summand is cubic.
      B128 ctrl = c_lo ? B128::one() : B128::zero();
      if (c_step) ctrl += x;
      const B128 poly = s.acc[0][i] + x * (s.acc[1][i] + x * s.acc[2][i]);
      values[2 + j] += w * (ctrl * poly);
    }
  }
}

// After one fold, an end of a pair is t0 u + t1 v for two stored bits u and v. Everything but
// chi's product is linear in those bits, so theta still runs on masks. Thirteen masks keep the
// terms apart by weight (t0, t1, t0 t0, t0 t1, t1 t1) and by power of x, and the weights are
// applied once per pair at the end.
void keccak_direct_round1(const DirectContext& ctx, KeccakDirectScratch& s, uint64_t a,
                          uint64_t valid, std::span<B128> values) {
  check_points(ctx, 1, values);
  const KeccakKernel& k = ctx.kernel;
  const PackedPlan& plan = ctx.plan;
  plan.fill(a, s.planes);
  // Plane c < 4 is (c, d = 0), plane 4 is (c = 0, d = 1).
  auto plane_mask = [&](const SourceSlot& slot, uint64_t id, uint64_t plane) {
    if (slot.column < 0) {
      return extract_bit_pairs_stride4(ctx.sources, id, a, plane & 3, plane >> 2);
    }
    return PackedPlan::mask(s.planes, 5, slot, plane);
  };
  // Planes 0 .. 3 are the current rows and planes 1 .. 4 the next ones, so five planes serve both.
  for (uint64_t i = 0; i < NUM_ROUND; ++i)
    for (uint64_t c = 0; c < 5; ++c) s.beta[c][i] = plane_mask(plan.cur[i], k.current_ids()[i], c);
  for (unsigned z = 0; z < 64; ++z) {
    // Selectors are read at the current row alone, so plane 4 is not needed.
    for (uint64_t c = 0; c < 4; ++c) {
      uint64_t m = 0;
      for (uint64_t j = 0; j < k.rc_selector_counts()[z]; ++j)
        m ^= plane_mask(plan.sel[15 * z + j], k.rc_selector_ids()[z][j], c);
      s.iota[c][z] = m;
    }
  }
  const SourceState& control = source_at(ctx.sources, k.control_id());
  bool any_control = false;
  for (uint64_t i = 0; i < 64; ++i) {
    if (i < valid) {
      // The control is already folded, so a pair takes two entries here, not four rows.
      const uint64_t e = 128 * a + 2 * i;
      check(e + 1 < control.dense.size(), INDEX_ABORT);
      s.ce[i] = control.dense[e];
      s.co[i] = control.dense[e + 1];
      any_control |= !(s.ce[i].is_zero() && s.co[i].is_zero());
    } else {
      s.ce[i] = s.co[i] = B128::zero();
    }
  }
  if (!any_control) return;
  // Plane 4 is used only as a next row, which enters the constraint without theta.
  for (uint64_t c = 0; c < 4; ++c) theta(s.beta[c], s.par, s.theta[c]);

  for (auto& row : s.acc) std::fill(std::begin(row), std::end(row), B128::zero());
  const std::array<ChiTaps, NUM_ROUND>& taps = chi_taps();
  const uint64_t n = std::min<uint64_t>(NUM_ROUND, k.alphas().size());
  for (uint64_t q = 0; q < n; ++q) {
    const ChiTaps& tp = taps[q];
    const uint64_t b00 = s.theta[0][tp.b0], b01 = s.theta[1][tp.b0], b02 = s.theta[2][tp.b0],
                   b03 = s.theta[3][tp.b0];
    const uint64_t b20 = s.theta[0][tp.b2], b21 = s.theta[1][tp.b2], b22 = s.theta[2][tp.b2],
                   b23 = s.theta[3][tp.b2];
    // p holds b1 at the even end, one mask per stored row, and h its step to the odd end; f and g
    // are the same for b2.
    const uint64_t p0 = s.theta[0][tp.b1], p1 = s.theta[1][tp.b1];
    const uint64_t h0 = p0 ^ s.theta[2][tp.b1], h1 = p1 ^ s.theta[3][tp.b1];
    const uint64_t f0 = b20, f1 = b21, g0 = b20 ^ b22, g1 = b21 ^ b23;
    // m0 and m1 go with t0 and t1, m2 and m3 with x t0 and x t1. The next state is beta one row
    // on, so m3 joins rows 1 and 3 with next rows 2 and 4.
    uint64_t m0 = b00 ^ b20 ^ s.beta[1][q];
    uint64_t m1 = b01 ^ b21 ^ s.beta[2][q];
    uint64_t m2 = b00 ^ b02 ^ b20 ^ b22 ^ s.beta[1][q] ^ s.beta[3][q];
    uint64_t m3 = b01 ^ b03 ^ b21 ^ b23 ^ s.beta[2][q] ^ s.beta[4][q];
    if (q < 64) {
      m0 ^= s.iota[0][q];
      m1 ^= s.iota[1][q];
      m2 ^= s.iota[0][q] ^ s.iota[2][q];
      m3 ^= s.iota[1][q] ^ s.iota[3][q];
    }
    // Entries 4 .. 6 are the constant part of b1 b2 for weights t0 t0, t0 t1 and t1 t1, entries 7
    // .. 9 its x part and 10 .. 12 its x squared part. The weight t0 t1 collects both mixed
    // products, such as p0 f1 and p1 f0.
    const uint64_t masks[13] = {m0,
                                m1,
                                m2,
                                m3,
                                p0 & f0,
                                (p0 & f1) ^ (p1 & f0),
                                p1 & f1,
                                (p0 & g0) ^ (h0 & f0),
                                (p0 & g1) ^ (p1 & g0) ^ (h0 & f1) ^ (h1 & f0),
                                (p1 & g1) ^ (h1 & f1),
                                h0 & g0,
                                (h0 & g1) ^ (h1 & g0),
                                h1 & g1};
    const B128 alpha = k.alphas()[q];
    for (unsigned j = 0; j < 13; ++j) add_at_bits(s.acc[j], masks[j], alpha);
  }

  const B128 t0 = ctx.t0, t1 = ctx.t1;
  const B128 t00 = t0 * t0, t01 = t0 * t1, t11 = t1 * t1;
  const B128 high = ctx.weights.chunk(a);
  for (uint64_t i = 0; i < valid; ++i) {
    if (s.ce[i].is_zero() && s.co[i].is_zero()) continue;
    // k0, k1 and k2 are the pair's coefficients of 1, x and x squared, with the fold weights now
    // applied.
    const B128 k0 = t0 * s.acc[0][i] + t1 * s.acc[1][i] + t00 * s.acc[4][i] + t01 * s.acc[5][i] +
                    t11 * s.acc[6][i];
    const B128 k1 = t0 * s.acc[2][i] + t1 * s.acc[3][i] + t00 * s.acc[7][i] + t01 * s.acc[8][i] +
                    t11 * s.acc[9][i];
    const B128 k2 = t00 * s.acc[10][i] + t01 * s.acc[11][i] + t11 * s.acc[12][i];
    const B128 w = high * ctx.weights.low(i);
    const B128 step = s.ce[i] + s.co[i];
    for (size_t j = 0; j < ctx.points.size(); ++j) {
      const B128 x = ctx.points[j];
      const B128 ctrl = s.ce[i] + x * step;
      values[1 + j] += w * (ctrl * (k0 + x * (k1 + x * k2)));
    }
  }
}

}  // namespace

// Adds the pairs' contributions at the given points into acc. The same mode and sources must have
// passed supports_direct_round, since the readers stop on forms they do not know.
void KeccakKernel::direct_round(uint64_t mode, std::span<const SourceState> sources,
                                const SourceState& eq_source, std::span<const B128> tensor,
                                uint64_t num_pairs, std::span<const B128> points,
                                uint64_t parallelism, std::span<B128> acc,
                                uint64_t num_points) const {
  if (mode > 1) return;
  B128 t0, t1;
  if (mode == 1) {
    check(tensor.size() >= 2, INDEX_ABORT);
    t0 = tensor[0];
    t1 = tensor[1];
    if (source_at(sources, control_id_).tag != source_tag::DENSE) unreachable("kk03");
  }
  const PairWeights weights(eq_source);
  // Built once and then only read; the planes filled from it live in each task's scratch.
  const PackedPlan plan(*this, sources, mode);
  const DirectContext ctx{*this, sources, points, weights, plan, t0, t1};
  const std::span<B128> out = acc.first(std::min<uint64_t>(acc.size(), num_points));
  run_direct_chunks<KeccakDirectScratch>(
      num_pairs, parallelism, out,
      [&](KeccakDirectScratch& s, uint64_t lo, uint64_t hi, std::span<B128> values) {
        // The row formulas count 64 pairs per chunk, so DIRECT_CHUNK_PAIRS must agree with them.
        // hi - lo is the number of valid pairs, which may be below 64.
        const uint64_t a = lo / DIRECT_CHUNK_PAIRS;
        if (mode == 0) {
          keccak_direct_round0(ctx, s, a, hi - lo, values);
        } else {
          keccak_direct_round1(ctx, s, a, hi - lo, values);
        }
      },
      cancel_points());
}

}  // namespace zintra
