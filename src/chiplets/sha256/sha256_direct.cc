// Round 0 of the SHA-256 kernel straight from the committed columns. A chunk of 64 row pairs
// turns every bit column into two masks, its values on the even rows and the differences to
// the odd rows, so each bit is the line even + X delta over the pair. Sums, rotations, shifts
// and the running sums of the addition chains are word XORs; every round term is a product of
// at most two such lines, whose coefficients of 1, X and X^2 are three masks, and a batching
// coefficient is added only where a mask has a set bit. The 40 block terms read B32 words and
// are evaluated per pair in the field.
#include <algorithm>
#include <map>
#include <memory>
#include <utility>

#include "chiplets/direct_masks.h"
#include "chiplets/sha256/sha256_kernel.h"
#include "core/abort.h"
#include "field/column_element.h"

namespace zintra {
namespace {

constexpr std::string_view INDEX_ABORT = "sha256 kernel index out of range";
constexpr uint32_t EXPAND_B32 = source_tag::EXPAND_BIT + 2;
constexpr uint32_t BIT_COLUMN = source_tag::COLUMN + static_cast<uint32_t>(ColumnType::Bit);
constexpr uint32_t B32_COLUMN = source_tag::COLUMN + static_cast<uint32_t>(ColumnType::B32);
constexpr uint32_t B32_NEXT = source_tag::COLUMN_NEXT_ROW + static_cast<uint32_t>(ColumnType::B32);

const SourceState& source_of(const Sha256Kernel& k, std::span<const SourceState> sources,
                             uint64_t position) {
  const std::span<const uint32_t> ids = k.source_indices();
  check(position < ids.size(), INDEX_ABORT);
  check(ids[position] < sources.size(), INDEX_ABORT);
  return sources[ids[position]];
}

// A linear form over the pairs of a chunk: value e + X d on pair p from bit p of e and d.
struct Line {
  uint64_t e = 0, d = 0;
};
inline Line operator+(Line u, Line v) { return {u.e ^ v.e, u.d ^ v.d}; }

// The 32 bits of a word.
using WordLines = std::array<Line, 32>;

// Bits of the sigma functions (indices mod 32; the shifted-out terms of sigma0 and sigma1
// dropped), entrywise on both masks.
WordLines rotations(const WordLines& x, unsigned r, unsigned s, unsigned t, bool shift) {
  WordLines out;
  for (unsigned i = 0; i < 32; ++i) {
    out[i] = x[(i + r) % 32] + x[(i + s) % 32];
    if (!shift) {
      out[i] = out[i] + x[(i + t) % 32];
    } else if (i + t < 32) {
      out[i] = out[i] + x[i + t];
    }
  }
  return out;
}

WordLines bits_big_sigma0(const WordLines& x) { return rotations(x, 2, 13, 22, false); }
WordLines bits_big_sigma1(const WordLines& x) { return rotations(x, 6, 11, 25, false); }
WordLines bits_sigma0(const WordLines& x) { return rotations(x, 7, 18, 3, true); }
WordLines bits_sigma1(const WordLines& x) { return rotations(x, 17, 19, 10, true); }

}  // namespace

std::pair<uint64_t, uint64_t> extract_word_bit_pairs(const Sha256Kernel& kernel,
                                                     std::span<const SourceState> sources,
                                                     uint64_t position, uint64_t chunk) {
  const SourceState& s = source_of(kernel, sources, position);
  check(s.data_len != 0, INDEX_ABORT);
  const uint64_t len_mask = s.data_len - 1;
  uint64_t even = 0, odd = 0;
  if (s.tag == EXPAND_B32) {
    check(s.bit < 32, INDEX_ABORT);
    const uint32_t* words = static_cast<const uint32_t*>(s.data);
    const uint32_t m = CANONICAL_BIT_MASKS.b32[s.bit];
    for (uint64_t p = 0; p < 64; ++p) {
      const uint64_t r = 128 * chunk + 2 * p;
      even |= static_cast<uint64_t>(__builtin_parity(words[r & len_mask] & m)) << p;
      odd |= static_cast<uint64_t>(__builtin_parity(words[(r + 1) & len_mask] & m)) << p;
    }
  } else if (s.tag == BIT_COLUMN) {
    const uint8_t* bytes = static_cast<const uint8_t*>(s.data);
    for (uint64_t p = 0; p < 64; ++p) {
      const uint64_t r = 128 * chunk + 2 * p;
      even |= (bytes[r & len_mask] & uint64_t{1}) << p;
      odd |= (bytes[(r + 1) & len_mask] & uint64_t{1}) << p;
    }
  } else {
    unreachable("kh02");
  }
  return {even, even ^ odd};
}

bool Sha256Kernel::supports_direct_round(uint64_t mode,
                                         std::span<const SourceState> sources) const {
  if (mode != 0) return false;
  auto bit_form = [&](uint32_t pos) {
    const uint32_t tag = source_of(*this, sources, pos).tag;
    return tag == EXPAND_B32 || tag == BIT_COLUMN;
  };
  auto value_form = [&](uint32_t pos) {
    const uint32_t tag = source_of(*this, sources, pos).tag;
    return tag == B32_COLUMN || tag == B32_NEXT;
  };
  for (const Sha256RoundTables& rt : tables_.round_tables)
    for (const Sha256WordTable& w : rt.t)
      if (!std::all_of(w.begin(), w.end(), bit_form)) return false;
  if (!bit_form(tables_.p) || !bit_form(tables_.q)) return false;
  for (const auto& w : tables_.word_tables)
    if (!std::all_of(w.begin(), w.end(), value_form)) return false;
  for (const auto& m : tables_.msg_tables)
    if (!std::all_of(m.begin(), m.end(), value_form)) return false;
  return true;
}

namespace {

// The packed words behind the kernel's bit positions, each converted once per chunk: the 64
// even and 64 odd rows are mapped to their canonical bits (bit b the parity of the word under
// its mask, as the engine's reader takes it), side by side in one 64-bit row per pair, and
// one transpose gives the even planes then the odd ones.
struct BitPlan {
  struct Column {
    const uint32_t* words;
    uint64_t len;
  };
  std::vector<Column> columns;
  // Per kernel position: the column and bit, column -1 for a Bit column (read on its own) or
  // -2 for a value column (no masks).
  std::vector<std::pair<int64_t, uint32_t>> slots;

  // The canonical bits of a word from four tables over its bytes.
  using CanonicalTables = std::array<std::array<uint32_t, 256>, 4>;
  const CanonicalTables& canonical = canonical_tables();
  uint32_t to_canonical(uint32_t v) const {
    return canonical[0][v & 255] ^ canonical[1][(v >> 8) & 255] ^ canonical[2][(v >> 16) & 255] ^
           canonical[3][v >> 24];
  }
  static const CanonicalTables& canonical_tables() {
    static const CanonicalTables tables = [] {
      CanonicalTables t{};
      for (unsigned k = 0; k < 4; ++k) {
        for (unsigned x = 1; x < 256; ++x) {
          const uint32_t v = uint32_t{x} << (8 * k);
          uint32_t c = 0;
          for (unsigned b = 0; b < 32; ++b)
            c |= static_cast<uint32_t>(__builtin_parity(v & CANONICAL_BIT_MASKS.b32[b])) << b;
          t[k][x] = c;
        }
      }
      return t;
    }();
    return tables;
  }

  BitPlan(const Sha256Kernel& k, std::span<const SourceState> sources) {
    std::map<std::pair<const void*, uint64_t>, int64_t> index;
    const uint64_t n = k.source_indices().size();
    slots.assign(n, {-1, 0});
    for (uint64_t pos = 0; pos < n; ++pos) {
      const SourceState& s = source_of(k, sources, pos);
      if (s.tag == B32_COLUMN || s.tag == B32_NEXT) slots[pos].first = -2;
      if (s.tag != EXPAND_B32) continue;
      check(s.data_len != 0 && s.bit < 32, INDEX_ABORT);
      auto [it, fresh] = index.try_emplace({s.data, s.data_len}, int64_t(columns.size()));
      if (fresh) columns.push_back({static_cast<const uint32_t*>(s.data), s.data_len});
      slots[pos] = {it->second, static_cast<uint32_t>(s.bit)};
    }
  }
};

// The lift of a B32 word from four tables over its bytes.
class LiftTable {
 public:
  LiftTable() {
    for (unsigned k = 0; k < 4; ++k) {
      bytes_[k][0] = B128::zero();
      for (unsigned x = 1; x < 256; ++x) {
        const unsigned low = x & (0u - x);
        bytes_[k][x] = bytes_[k][x ^ low] + lift_b32(uint32_t{low} << (8 * k));
      }
    }
  }
  B128 operator()(uint32_t v) const {
    return bytes_[0][v & 255] + bytes_[1][(v >> 8) & 255] + bytes_[2][(v >> 16) & 255] +
           bytes_[3][v >> 24];
  }

 private:
  B128 bytes_[4][256];
};

struct DirectContext {
  const Sha256Kernel& kernel;
  std::span<const SourceState> sources;
  std::span<const B128> points;  // x_2, x_3, ...
  const PairWeights& weights;
  const BitPlan& plan;
  const LiftTable& lift;
};

// Chunk scratch, one per task.
struct Sha256DirectScratch {
  std::vector<uint64_t> planes;  // per column: [even, odd] x 32 canonical bits
  std::vector<Line> lines;       // per kernel position
  B128 acc[3][64];
};

// Masks of every kernel position for chunk a.
void fill_lines(const DirectContext& ctx, Sha256DirectScratch& s, uint64_t a) {
  const BitPlan& plan = ctx.plan;
  s.planes.resize(plan.columns.size() * 64);
  for (size_t g = 0; g < plan.columns.size(); ++g) {
    const BitPlan::Column& c = plan.columns[g];
    const uint64_t len_mask = c.len - 1;
    uint64_t* w = &s.planes[g * 64];
    for (uint64_t p = 0; p < 64; ++p) {
      const uint64_t r = 128 * a + 2 * p;
      w[p] = plan.to_canonical(c.words[r & len_mask]) |
             uint64_t{plan.to_canonical(c.words[(r + 1) & len_mask])} << 32;
    }
    transpose64(w);
  }
  s.lines.resize(plan.slots.size());
  for (size_t pos = 0; pos < plan.slots.size(); ++pos) {
    const auto [g, bit] = plan.slots[pos];
    if (g == -2) {
      s.lines[pos] = {};
    } else if (g < 0) {
      const auto [e, d] = extract_word_bit_pairs(ctx.kernel, ctx.sources, pos, a);
      s.lines[pos] = {e, d};
    } else {
      const uint64_t e = s.planes[g * 64 + bit];
      s.lines[pos] = {e, e ^ s.planes[g * 64 + 32 + bit]};
    }
  }
}

// Adds the terms of one chunk into the per-pair accumulators, in term order.
class TermSink {
 public:
  TermSink(std::span<const B128> alphas, B128 (&acc)[3][64], uint64_t valid)
      : alphas_(alphas), acc_(acc), valid_(valid) {}

  // The product u v plus the line l.
  void product(Line u, Line v, Line l) {
    add((u.e & v.e) ^ l.e, (u.e & v.d) ^ (u.d & v.e) ^ l.d, u.d & v.d);
  }
  void linear(Line l) { add(l.e, l.d, 0); }
  uint64_t next() const { return t_; }

 private:
  void add(uint64_t m0, uint64_t m1, uint64_t m2) {
    check(t_ < alphas_.size(), INDEX_ABORT);
    const B128& alpha = alphas_[t_++];
    add_at_bits(acc_[0], m0 & valid_, alpha);
    add_at_bits(acc_[1], m1 & valid_, alpha);
    add_at_bits(acc_[2], m2 & valid_, alpha);
  }

  std::span<const B128> alphas_;
  B128 (&acc_)[3][64];
  uint64_t valid_;
  uint64_t t_ = 0;
};

WordLines word_lines(const Sha256DirectScratch& s, const Sha256WordTable& table) {
  WordLines out;
  for (unsigned i = 0; i < 32; ++i) {
    check(table[i] < s.lines.size(), INDEX_ABORT);
    out[i] = s.lines[table[i]];
  }
  return out;
}

// Carry family of x + y with carry word kap; returns the sums.
WordLines carry_family(TermSink& sink, const WordLines& x, const WordLines& y,
                       const WordLines& kap) {
  WordLines sum;
  sink.product(x[0], y[0], kap[0]);
  sum[0] = x[0] + y[0];
  for (unsigned i = 1; i < 32; ++i) {
    const Line cin = kap[i - 1];
    sink.product(cin + x[i], cin + y[i], kap[i] + cin);
    sum[i] = x[i] + y[i] + cin;
  }
  return sum;
}

void round_terms(TermSink& sink, const Sha256DirectScratch& s, const Sha256RoundTables& rt) {
  using namespace sha256_table;
  auto word = [&](unsigned t) { return word_lines(s, rt.t[t]); };
  const WordLines a = word(A), b = word(A + 1), c = word(A + 2), d = word(D), e = word(E),
                  f = word(E + 1), g = word(E + 2), h = word(H), ch = word(CH), maj = word(MAJ);
  for (unsigned i = 0; i < 32; ++i) sink.product(e[i], f[i] + g[i], ch[i] + g[i]);
  for (unsigned i = 0; i < 32; ++i) sink.product(a[i] + b[i], b[i] + c[i], maj[i] + b[i]);
  const WordLines s1 = carry_family(sink, h, bits_big_sigma1(e), word(CARRY));
  const WordLines s2 = carry_family(sink, s1, ch, word(CARRY + 1));
  const WordLines s3 = carry_family(sink, s2, word(K), word(CARRY + 2));
  const WordLines t1 = carry_family(sink, s3, word(W), word(CARRY + 3));
  const WordLines t2 = carry_family(sink, bits_big_sigma0(a), maj, word(CARRY + 4));
  const WordLines ne = carry_family(sink, d, t1, word(CARRY + 5));
  const WordLines na = carry_family(sink, t1, t2, word(CARRY + 6));
  const WordLines new_e = word(NEW_E), new_a = word(NEW_A);
  for (unsigned i = 0; i < 32; ++i) sink.linear(new_e[i] + ne[i]);
  for (unsigned i = 0; i < 32; ++i) sink.linear(new_a[i] + na[i]);
  const WordLines u1 = carry_family(sink, bits_sigma1(word(W2)), word(W7), word(CARRY + 7));
  const WordLines u2 = carry_family(sink, u1, bits_sigma0(word(W15)), word(CARRY + 8));
  const WordLines u3 = carry_family(sink, u2, word(W16), word(CARRY + 9));
  const WordLines new_w = word(NEW_W);
  for (unsigned i = 0; i < 32; ++i) sink.linear(new_w[i] + u3[i]);
}

// A block-table value column on pair q: its words on the even and the odd row.
std::pair<uint32_t, uint32_t> value_words(const Sha256Kernel& k,
                                          std::span<const SourceState> sources,
                                          uint32_t position, uint64_t q) {
  const SourceState& s = source_of(k, sources, position);
  const uint32_t* words = static_cast<const uint32_t*>(s.data);
  if (s.tag == B32_COLUMN) {
    check(2 * q + 1 < s.data_len, INDEX_ABORT);
    return {words[2 * q], words[2 * q + 1]};
  }
  if (s.tag == B32_NEXT) {
    check(s.data_len != 0, INDEX_ABORT);
    const uint64_t m = s.data_len - 1;
    return {words[(2 * q + 1) & m], words[(2 * q + 2) & m]};
  }
  unreachable("kh03");
}

void sha256_direct_round0(const DirectContext& ctx, Sha256DirectScratch& s, uint64_t a,
                          uint64_t valid, std::span<B128> values) {
  const Sha256Kernel& k = ctx.kernel;
  check(2 + ctx.points.size() <= values.size(), INDEX_ABORT);
  fill_lines(ctx, s, a);
  for (auto& row : s.acc) std::fill(std::begin(row), std::end(row), B128::zero());
  const Sha256KernelTables& t = k.tables();
  TermSink sink(k.alphas(), s.acc, valid == 64 ? ~uint64_t{0} : (uint64_t{1} << valid) - 1);
  for (const Sha256RoundTables& rt : t.round_tables) round_terms(sink, s, rt);
  const uint64_t block0 = sink.next();
  check(block0 + 40 <= k.alphas().size(), INDEX_ABORT);
  const B128* alpha = k.alphas().data() + block0;
  const Line pl = s.lines[t.p], ql = s.lines[t.q];

  // Coefficient-weighted sums of the block terms' second factors, as lines E0 + X E1 (P's,
  // then Q's), four pairs at a time in lanes. Lifting is linear over the bits, so each sum of
  // two words is lifted once: its even-row word, and its difference to the odd row. A lane
  // whose pair has no P (or Q) keeps stale entries; its sum is never read.
  LaneRow ap[32], aq[8];
  for (unsigned j = 0; j < 8; ++j) {
    ap[2 * j] = LaneRow::broadcast(alpha[3 * j]);
    ap[2 * j + 1] = LaneRow::broadcast(alpha[3 * j + 1]);
    aq[j] = LaneRow::broadcast(alpha[3 * j + 2]);
  }
  for (unsigned i = 0; i < 16; ++i) ap[16 + i] = LaneRow::broadcast(alpha[24 + i]);
  LaneRow ep[32], dp[32], eq[8], dq[8];
  B128 sums[4][64];
  const uint64_t has_p_mask = pl.e | pl.d, has_q_mask = ql.e | ql.d;
  for (uint64_t g = 0; g < valid; g += 4) {
    bool any_p = false, any_q = false;
    for (uint64_t l = 0; l < 4 && g + l < valid; ++l) {
      const uint64_t p = g + l, q = 64 * a + p;
      auto line = [&](uint32_t u, uint32_t v, LaneRow& e_out, LaneRow& d_out) {
        const auto [ue, uo] = value_words(k, ctx.sources, u, q);
        const auto [ve, vo] = value_words(k, ctx.sources, v, q);
        const uint32_t e = ue ^ ve;
        e_out.lane[l] = ctx.lift(e);
        d_out.lane[l] = ctx.lift(e ^ uo ^ vo);
      };
      if ((has_p_mask >> p) & 1) {
        any_p = true;
        for (unsigned j = 0; j < 8; ++j) {
          line(t.word_tables[0][j], t.word_tables[3][j], ep[2 * j], dp[2 * j]);
          line(t.word_tables[1][j], t.word_tables[2][j], ep[2 * j + 1], dp[2 * j + 1]);
        }
        for (unsigned i = 0; i < 16; ++i)
          line(t.msg_tables[0][i], t.msg_tables[1][i], ep[16 + i], dp[16 + i]);
      }
      if ((has_q_mask >> p) & 1) {
        any_q = true;
        for (unsigned j = 0; j < 8; ++j)
          line(t.word_tables[1][j], t.word_tables[3][j], eq[j], dq[j]);
      }
    }
    const LaneRow p0 = any_p ? dot4_n(ap, ep, 32) : LaneRow{};
    const LaneRow p1 = any_p ? dot4_n(ap, dp, 32) : LaneRow{};
    const LaneRow q0 = any_q ? dot4_n(aq, eq, 8) : LaneRow{};
    const LaneRow q1 = any_q ? dot4_n(aq, dq, 8) : LaneRow{};
    for (uint64_t l = 0; l < 4 && g + l < valid; ++l) {
      sums[0][g + l] = p0.lane[l];
      sums[1][g + l] = p1.lane[l];
      sums[2][g + l] = q0.lane[l];
      sums[3][g + l] = q1.lane[l];
    }
  }

  const B128 high = ctx.weights.chunk(a);
  for (uint64_t p = 0; p < valid; ++p) {
    const bool has_p = (has_p_mask >> p) & 1, has_q = (has_q_mask >> p) & 1;
    const B128 p0 = sums[0][p], p1 = sums[1][p], q0 = sums[2][p], q1 = sums[3][p];
    const bool pe = (pl.e >> p) & 1, pd = (pl.d >> p) & 1;
    const bool qe = (ql.e >> p) & 1, qd = (ql.d >> p) & 1;
    const B128 w = high * ctx.weights.low(p);
    for (size_t j = 0; j < ctx.points.size(); ++j) {
      const B128 x = ctx.points[j];
      B128 v = s.acc[0][p] + x * (s.acc[1][p] + x * s.acc[2][p]);
      const B128 sel_p = (pe ? B128::one() : B128::zero()) + (pd ? x : B128::zero());
      const B128 sel_q = (qe ? B128::one() : B128::zero()) + (qd ? x : B128::zero());
      if (has_p) v += sel_p * (p0 + x * p1);
      if (has_q) v += sel_q * (q0 + x * q1);
      values[2 + j] += w * v;
    }
  }
}

}  // namespace

void Sha256Kernel::direct_round(uint64_t mode, std::span<const SourceState> sources,
                                const SourceState& eq_source, std::span<const B128>,
                                uint64_t num_pairs, std::span<const B128> points,
                                uint64_t parallelism, std::span<B128> acc,
                                uint64_t num_points) const {
  if (mode != 0) return;
  const PairWeights weights(eq_source);
  const BitPlan plan(*this, sources);
  static const LiftTable lift;  // constant: made once
  const DirectContext ctx{*this, sources, points, weights, plan, lift};
  const std::span<B128> out = acc.first(std::min<uint64_t>(acc.size(), num_points));
  run_direct_chunks<Sha256DirectScratch>(
      num_pairs, parallelism, out,
      [&](Sha256DirectScratch& s, uint64_t lo, uint64_t hi, std::span<B128> values) {
        sha256_direct_round0(ctx, s, lo / DIRECT_CHUNK_PAIRS, hi - lo, values);
      },
      cancel_points());
}

}  // namespace zintra
