/*
 * Evaluates the alpha-weighted sum of the NTT constraints in two rounds, directly on column data,
 * for up to 64 pairs at a time with one bit of a 64-bit word per pair. Columns are read into masks
 * per slot, the masks become polynomials in the round variable X, and the constraint terms
 * computed on them scatter their alphas into per-pair field coefficients. Each pair is then
 * evaluated at the job's points, the word-level constraints are added, and the eq-weighted result
 * is accumulated into values. The scratch holds all intermediate arrays as well as the lists that
 * point into them.
 */
#include "chiplets/ntt/ntt_direct.h"

#include <algorithm>

#include "core/abort.h"
#include "field/basis.h"
#include "field/column_element.h"

namespace zintra {
namespace {

constexpr std::string_view INDEX_ABORT = "ntt direct round: index out of range";

// T(d): the first word of (w0, w1)-degree d in a block.
constexpr uint32_t TRI[4] = {0, 1, 3, 6};
// The (degree, w1 exponent) pair of each word of a block.
constexpr uint8_t WORD_DEGREE[10] = {0, 1, 1, 2, 2, 2, 3, 3, 3, 3};
// Words are sorted by degree, then by w1 exponent, and w0 takes the rest of the degree. Word 7 has
// degree 3 and w1 exponent 1, so it stands for w0^2 w1, and its index is TRI[3] + 1 = 7.
constexpr uint8_t WORD_W1[10] = {0, 0, 1, 0, 1, 2, 0, 1, 2, 3};

// Cuts one flat array into the lists of the binding, in the order of the take calls below. The
// rounds fill element i from list_slots[i], so both must follow the same order; two swapped calls
// would still pass the length check but feed bits to the wrong constraints. The views borrow base,
// so the array must not be resized while they are in use.
template <class E>
BindingLists<E> carve(const NttColumnBinding& b, const E* base, size_t total) {
  size_t at = 0;
  auto take = [&](const NttIdList& l) {
    check(at + l.size() <= total, INDEX_ABORT);
    std::span<const E> s(base + at, l.size());
    at += l.size();
    return s;
  };
  auto take_all = [&](const std::vector<NttIdList>& ls) {
    std::vector<std::span<const E>> out;
    for (const NttIdList& l : ls) out.push_back(take(l));
    return out;
  };
  auto take_mod = [&](const AddModIds& a) {
    AddModLists<E> m;
    m.sum_bits = take(a.raw_sum);
    m.sum_carries = take(a.raw_carries);
    m.check_bits = take(a.wrapped_sum);
    m.check_carries = take(a.wrapped_carries);
    m.range_bits = take(a.check_result);
    m.range_borrows = take(a.check_borrows);
    check(at < total, INDEX_ABORT);
    // The wrap bit is a single element, so it is kept as a pointer. Here it follows all six lists
    // of the block, whereas ntt_layout_inputs reads it before the check lists.
    m.wrap = base + at++;
    return m;
  };
  BindingLists<E> v;
  v.lhs = take(b.lhs_bits);
  v.rhs = take(b.rhs_bits);
  v.factor = take(b.factor_bits);
  v.mul_in = take(b.mul_in_bits);
  v.addend = take(b.addend_bits);
  v.sum = take(b.sum_bits);
  v.diff = take(b.diff_bits);
  v.quotient = take(b.quotient_bits);
  v.remainder = take(b.remainder_bits);
  v.product = take(b.product_bits);
  v.diff_check_result = take(b.diff_check_result);
  v.diff_check_borrows = take(b.diff_check_borrows);
  v.pp0 = take(b.pp0_bits);
  v.mul_sums = take_all(b.mul_sums);
  v.mul_carries = take_all(b.mul_carries);
  v.qmul_bits = take(b.qmul_bits);
  v.qmul_sums = take_all(b.qmul_sums);
  v.qmul_carries = take_all(b.qmul_carries);
  v.reduce_carries = take(b.reduce_carries);
  v.rem_check_result = take(b.rem_check_result);
  v.rem_check_borrows = take(b.rem_check_borrows);
  v.spare = take(b.spare_bits);
  v.sum_mod = take_mod(b.sum_mod);
  v.diff_mod = take_mod(b.diff_mod);
  check(at == total, INDEX_ABORT);
  return v;
}

// The pass-through group: sum over its constraints of alpha_i f_i, from the control values
// (one per column-map entry) and the six word registers at one point.
B128 pass_through_group(const NttKernelRecord& k, std::span<const B128> ctl, B128 A, B128 B,
                        B128 L, B128 S, B128 D, B128 R) {
  const uint64_t m = k.mac_outputs;
  const uint64_t o5 = k.group_ends[5];
  // The group has seven fixed wiring constraints and one register constraint per MAC output. Their
  // emitted indices start at 0, so the alphas are addressed from o5 on.
  check(o5 + 7 + m <= k.alphas.size(), INDEX_ABORT);
  const B128* a = k.alphas.data() + o5;
  B128 f;
  ntt_wiring_constraints<B128>(ctl, A, B, L, S, D, R, m,
                               [&](uint64_t i, const B128& v) { f += a[i] * v; });
  return f;
}

B128 pair_weight(const NttDirectJob& job, uint64_t y) {
  if (job.eq_empty) return B128::zero();
  // The weight is a product of two smaller tables. With eq_low_bits = 4, y = 0x53 takes eq_low[3]
  // and eq_high[5]. The mask on hi works as an index bound only if the size of eq_high is a power
  // of two.
  const uint64_t lo = y & ((uint64_t{1} << job.eq_low_bits) - 1);
  const uint64_t hi = (y >> job.eq_low_bits) & (job.eq_high.size() - 1);
  return job.eq_scale * job.eq_low[lo] * job.eq_high[hi];
}

// Canonical bit planes of 64 words of a B32 column: bit p of out[b] is canonical bit b of word
// p (b < 32; planes 32 .. 63 are zero).
void canonical_planes(std::span<uint64_t, 64> words, std::span<uint64_t, 64> out) {
  // The transpose is done in place, so the caller's words are destroyed. Afterwards words[i] holds
  // stored bit i of all 64 words, and a canonical bit is the XOR of the planes named by its mask:
  // a mask of 0b101 gives words[0] ^ words[2].
  bit_transpose_64(words);
  for (unsigned b = 0; b < 32; ++b) {
    uint32_t m = CANONICAL_BIT_MASKS.b32[b];
    uint64_t acc = 0;
    while (m != 0) {
      acc ^= words[static_cast<unsigned>(__builtin_ctz(m))];
      m &= m - 1;
    }
    out[b] = acc;
  }
  // The callers accept bit numbers up to 63, so the upper planes have to be defined and read as
  // zero.
  std::fill(out.begin() + 32, out.end(), 0);
}

void size_scratch(const NttDirectJob& job, NttDirectScratch& s, bool round1) {
  // Sizing happens once, on first use. A scratch therefore stays bound to the round, the w1_only
  // mode and the job sizes it first saw, since a later call with others returns here without
  // reshaping anything.
  if (s.ready) return;
  s.slots.assign(job.slots, LaneMasks{});
  s.control.assign(3 * job.kernel->column_map.size(), B128::zero());
  if (round1) {
    if (job.w1_only) {
      s.bits_w1.assign(job.list_slots.size(), PowerPoly{});
      s.lists_w1 = carve(job.kernel->binding, s.bits_w1.data(), s.bits_w1.size());
    } else {
      s.bits1.assign(job.list_slots.size(), SlicedPoly{});
      s.lists1 = carve(job.kernel->binding, s.bits1.data(), s.bits1.size());
    }
    s.monomials.resize(1);
    s.w1_cells.resize(1);
    s.word_rows.resize(1);
  } else {
    s.bits0.assign(job.list_slots.size(), BitPoly{});
    s.lists0 = carve(job.kernel->binding, s.bits0.data(), s.bits0.size());
  }
  s.ready = true;
}

constexpr uint32_t B32_BIT = source_tag::EXPAND_BIT + 2;
constexpr uint32_t B32_LAZY_BIT = source_tag::LAZY_BIT + 2;

}  // namespace

BitPoly xor_pair32(const BitPoly& a, const BitPoly& b) {
  return {{a.m[0] ^ b.m[0], a.m[1] ^ b.m[1], a.m[2] ^ b.m[2], a.m[3] ^ b.m[3]}};
}

// Entry m[k] holds, for 64 lanes, the coefficient of X^k over GF(2), so AND multiplies and XOR
// adds. Products beyond X^3 are dropped without a report, so the degrees of the factors must not
// add up to more than 3.
BitPoly operator*(const BitPoly& a, const BitPoly& b) {
  BitPoly z;
  for (unsigned i = 0; i < 4; ++i) {
    if (a.m[i] == 0) continue;
    for (unsigned j = 0; i + j < 4; ++j) z.m[i + j] ^= a.m[i] & b.m[j];
  }
  return z;
}

// Masks 0 and 1 are the rows at X = 0, weighted by w0 and w1, and masks 2 and 3 those at X = 1.
// The constant coefficient is the X = 0 end and the linear one the sum of both ends; words 1 and 2
// are the monomials w0 and w1.
SlicedPoly SlicedPoly::load(const LaneMasks& l) {
  SlicedPoly p;
  p.w[0][1] = l.m[0];
  p.w[0][2] = l.m[1];
  p.w[1][1] = l.m[0] ^ l.m[2];
  p.w[1][2] = l.m[1] ^ l.m[3];
  return p;
}

SlicedPoly xor_vec20(const SlicedPoly& a, const SlicedPoly& b) {
  SlicedPoly z;
  for (unsigned k = 0; k < 4; ++k)
    for (unsigned j = 0; j < 10; ++j) z.w[k][j] = a.w[k][j] ^ b.w[k][j];
  return z;
}

// Multiplies in X and in (w0, w1) together. Degrees and w1 exponents add, so w0 (word 1) times w1
// (word 2) has degree 2 and lands in word TRI[2] + 0 + 1 = 4, which is w0 w1. Too high a degree in
// the weights aborts, while powers of X above the cube are dropped.
SlicedPoly packed_pair_product(const SlicedPoly& x, const SlicedPoly& y) {
  SlicedPoly z;
  for (unsigned a = 0; a < 4; ++a) {
    for (unsigned j = 0; j < 10; ++j) {
      const uint64_t xa = x.w[a][j];
      if (xa == 0) continue;
      for (unsigned b = 0; a + b < 4; ++b) {
        for (unsigned j2 = 0; j2 < 10; ++j2) {
          const uint64_t yb = y.w[b][j2];
          if (yb == 0) continue;
          const unsigned d = WORD_DEGREE[j] + WORD_DEGREE[j2];
          check(d <= 3, "ntt direct round: packed product degree above 3");
          z.w[a + b][TRI[d] + WORD_W1[j] + WORD_W1[j2]] ^= xa & yb;
        }
      }
    }
  }
  return z;
}

void bit_transpose_64(std::span<uint64_t, 64> w) {
  static constexpr std::pair<unsigned, uint64_t> STAGES[6] = {
      {32, 0x00000000FFFFFFFFull}, {16, 0x0000FFFF0000FFFFull}, {8, 0x00FF00FF00FF00FFull},
      {4, 0x0F0F0F0F0F0F0F0Full},  {2, 0x3333333333333333ull},  {1, 0x5555555555555555ull}};
  for (const auto& [d, mask] : STAGES) {
    for (unsigned i = 0; i < 64; ++i) {
      if (i & d) continue;
      // This is an XOR swap of the upper part of w[i] with the lower part of w[i + d]; in the
      // first stage bit 32 of w[0] trades places with bit 0 of w[32]. After all six stages bit p
      // of w[b] is the former bit b of w[p].
      const uint64_t s = ((w[i] >> d) ^ w[i + d]) & mask;
      w[i] ^= s << d;
      w[i + d] ^= s;
    }
  }
}

void xor_masked_cells(std::span<const B128> coefficients, uint64_t index,
                      std::span<LaneCells> cells, const SlicedPoly& p) {
  check(index < coefficients.size(), INDEX_ABORT);
  const B128 c = coefficients[index];
  for (unsigned k = 0; k < 4; ++k) {
    for (unsigned j = 0; j < 10; ++j) {
      uint64_t m = p.w[k][j];
      if (m == 0) continue;
      // Cells are laid out by X degree and then monomial, so k = 2 and j = 4 go to row 24. The
      // bound is tested only for words with a set bit, so zero words may lie past the end of a
      // shorter table.
      check(10 * k + j < cells.size(), INDEX_ABORT);
      LaneCells& row = cells[10 * k + j];
      while (m != 0) {
        row[static_cast<unsigned>(__builtin_ctzll(m))] += c;
        m &= m - 1;
      }
    }
  }
}

// The same value as SlicedPoly::load with w0 replaced by 1 + w1: m0 (1 + w1) + m1 w1 becomes m0 +
// (m0 ^ m1) w1, stored by power of w1.
PowerPoly PowerPoly::load(const LaneMasks& l) {
  PowerPoly p;
  p.w[0][0] = l.m[0];
  p.w[0][1] = l.m[0] ^ l.m[1];
  p.w[1][0] = l.m[0] ^ l.m[2];
  p.w[1][1] = l.m[0] ^ l.m[1] ^ l.m[2] ^ l.m[3];
  return p;
}

// Folds ten monomial words into four powers of w1, which keeps the value only when the two weights
// add up to one.
PowerPoly to_powers(const SlicedPoly& p) {
  PowerPoly z;
  for (unsigned k = 0; k < 4; ++k) {
    const std::array<uint64_t, 10>& w = p.w[k];
    // w0 = 1 + w1, w0^2 = 1 + w1^2, w0 w1 = w1 + w1^2, w0^3 = 1 + w1 + w1^2 + w1^3,
    // w0^2 w1 = w1 + w1^3, w0 w1^2 = w1^2 + w1^3.
    z.w[k] = {w[0] ^ w[1] ^ w[3] ^ w[6], w[1] ^ w[2] ^ w[4] ^ w[6] ^ w[7],
              w[3] ^ w[4] ^ w[5] ^ w[6] ^ w[8], w[6] ^ w[7] ^ w[8] ^ w[9]};
  }
  return z;
}

PowerPoly operator+(const PowerPoly& a, const PowerPoly& b) {
  PowerPoly z;
  for (unsigned k = 0; k < 4; ++k)
    for (unsigned e = 0; e < 4; ++e) z.w[k][e] = a.w[k][e] ^ b.w[k][e];
  return z;
}

// Unlike the product of BitPoly, this one aborts when a power of w1 would exceed 3; powers of X
// above 3 are still skipped by the loop bound.
PowerPoly operator*(const PowerPoly& x, const PowerPoly& y) {
  PowerPoly z;
  for (unsigned a = 0; a < 4; ++a) {
    for (unsigned e = 0; e < 4; ++e) {
      const uint64_t xa = x.w[a][e];
      if (xa == 0) continue;
      for (unsigned b = 0; a + b < 4; ++b) {
        for (unsigned f = 0; f < 4; ++f) {
          const uint64_t yb = y.w[b][f];
          if (yb == 0) continue;
          check(e + f <= 3, "ntt direct round: packed product degree above 3");
          z.w[a + b][e + f] ^= xa & yb;
        }
      }
    }
  }
  return z;
}

void xor_power_cells(std::span<const B128> coefficients, uint64_t index, std::span<LaneCells> cells,
                     const PowerPoly& p) {
  check(index < coefficients.size(), INDEX_ABORT);
  const B128 c = coefficients[index];
  for (unsigned k = 0; k < 4; ++k) {
    for (unsigned e = 0; e < 4; ++e) {
      uint64_t m = p.w[k][e];
      if (m == 0) continue;
      check(4 * k + e < cells.size(), INDEX_ABORT);
      LaneCells& row = cells[4 * k + e];
      while (m != 0) {
        row[static_cast<unsigned>(__builtin_ctzll(m))] += c;
        m &= m - 1;
      }
    }
  }
}

void xor_w1_cells(std::span<const B128> coefficients, uint64_t index, std::span<LaneCells> cells,
                  const SlicedPoly& p) {
  xor_power_cells(coefficients, index, cells, to_powers(p));
}

void ntt_direct_round0(const NttDirectJob& job, NttDirectScratch& s, uint64_t lo, uint64_t hi,
                       std::span<B128> values) {
  const NttKernelRecord& k = *job.kernel;
  size_scratch(job, s, false);
  // A lane is one bit of a 64-bit mask, which limits a batch to 64 pairs; an empty range is
  // allowed and adds nothing.
  check(lo <= hi && hi - lo <= 64, INDEX_ABORT);
  const uint64_t rows = hi - lo;

  // B32 columns: each read once, its canonical bit planes taken for every bit source over it.
  alignas(64) uint64_t even[64], odd[64], planes_even[64], planes_odd[64];
  for (const NttPackedColumn& col : job.columns) {
    const SourceState& src = job.sources[col.source];
    if (src.tag != B32_BIT) unreachable("kn02");
    const uint32_t* words = static_cast<const uint32_t*>(src.data);
    for (uint64_t p = 0; p < 64; ++p) {
      if (p < rows) {
        const uint64_t row = 2 * (lo + p);
        check(row + 1 < src.data_len, INDEX_ABORT);
        even[p] = words[row];
        odd[p] = words[row + 1];
      } else {
        // The transpose reads all 64 words, so a short batch must clear the lanes it does not use.
        even[p] = odd[p] = 0;
      }
    }
    canonical_planes(even, planes_even);
    canonical_planes(odd, planes_odd);
    for (const auto& [slot, bit] : col.bits) {
      check(bit < 64 && slot < job.slots, INDEX_ABORT);
      // A pair here is two neighbouring rows, so just the first two masks carry data: the even row
      // is the X = 0 end and the odd row the X = 1 end.
      s.slots[slot].m = {planes_even[bit], planes_odd[bit], 0, 0};
    }
  }
  // Bit columns.
  for (const auto& [slot, id] : job.plain) {
    const SourceState& src = job.sources[id];
    if (src.tag != source_tag::COLUMN) unreachable("kn03");
    const uint8_t* bytes = static_cast<const uint8_t*>(src.data);
    uint64_t e = 0, o = 0;
    for (uint64_t p = 0; p < rows; ++p) {
      const uint64_t row = 2 * (lo + p);
      check(row + 1 < src.data_len, INDEX_ABORT);
      e |= bit_of_byte(bytes[row]) << p;
      o |= bit_of_byte(bytes[row + 1]) << p;
    }
    check(slot < job.slots, INDEX_ABORT);
    s.slots[slot].m = {e, o, 0, 0};
  }
  for (size_t i = 0; i < job.list_slots.size(); ++i) {
    const LaneMasks& l = s.slots[job.list_slots[i]];
    // The line through both ends is m0 + (m0 ^ m1) X, because subtraction is XOR: a bit going from
    // 1 to 0 becomes 1 + X.
    s.bits0[i] = {{l.m[0], l.m[0] ^ l.m[1], 0, 0}};
  }
  const BindingLists<BitPoly>& v = s.lists0;

  // The bit-level constraints: alpha_i enters coefficient k of pair p where that coefficient
  // of constraint i is set.
  for (LaneCells& a : s.acc) a.fill(B128::zero());
  auto emit = [&](uint64_t i, const BitPoly& y) {
    check(i < k.alphas.size(), INDEX_ABORT);
    const B128 alpha = k.alphas[i];
    for (unsigned d = 0; d < 4; ++d) {
      uint64_t m = y.m[d];
      while (m != 0) {
        s.acc[d][static_cast<unsigned>(__builtin_ctzll(m))] += alpha;
        m &= m - 1;
      }
    }
  };
  check(k.column_map.size() >= 7, INDEX_ABORT);
  const uint64_t inverse = k.column_map[6];
  check(inverse < job.slot_of.size() && job.slot_of[inverse] < job.slots, INDEX_ABORT);
  const LaneMasks& im = s.slots[job.slot_of[inverse]];
  // In this round the inverse flag is still a bit column, so it can join the bit-level terms as a
  // linear polynomial. The next round has it as field elements and handles it apart.
  const BitPoly mode{{im.m[0], im.m[0] ^ im.m[1], 0, 0}};
  ButterflyTerms<BitPoly, decltype(emit)> terms(k, emit);
  terms.run(v, &mode);

  // The six word registers: P0 and P1 of A, B, L, S, D, R per pair.
  const std::span<const BitPoly> regs[6] = {v.lhs, v.rhs, v.factor, v.sum, v.diff, v.remainder};
  for (LaneCells& r : s.registers) r.fill(B128::zero());
  for (unsigned r = 0; r < 6; ++r) {
    // Packs the bits of a word into one field element per pair, separately for the constant and
    // the linear coefficient. If a list and the weight table differ in length, the shorter one
    // sets the count.
    const uint64_t n = std::min<uint64_t>(regs[r].size(), k.bit_weights.size());
    for (uint64_t l = 0; l < n; ++l) {
      const B128 wgt = k.bit_weights[l];
      for (unsigned h = 0; h < 2; ++h) {
        uint64_t m = regs[r][l].m[h];
        while (m != 0) {
          s.registers[2 * r + h][static_cast<unsigned>(__builtin_ctzll(m))] += wgt;
          m &= m - 1;
        }
      }
    }
  }

  // Per pair: the pass-through group at every point, the eq weight.
  const size_t nctl = k.column_map.size();
  // One array is split in three: the control values at X = 0, those at X = 1, and their
  // interpolation at the current point, which is overwritten for each point.
  const std::span<B128> v0(s.control.data(), nctl), v1(s.control.data() + nctl, nctl),
      ctl(s.control.data() + 2 * nctl, nctl);
  for (uint64_t p = 0; p < rows; ++p) {
    const uint64_t y = lo + p;
    for (size_t i = 0; i < nctl; ++i) {
      const std::pair<B128, B128> e = read_pair(job.sources, {}, k.column_map[i], 2 * y);
      v0[i] = e.first;
      v1[i] = e.second;
    }
    const B128 w = pair_weight(job, y);
    if (w.is_zero()) continue;
    for (uint64_t m = 0; m < job.points.size(); ++m) {
      const B128 x = job.points[m];
      // In characteristic 2 this is the line through both ends: x = 0 gives v0, and x = 1 gives v0
      // + v0 + v1 = v1.
      for (size_t i = 0; i < nctl; ++i) ctl[i] = v0[i] + x * (v0[i] + v1[i]);
      B128 reg[6];
      for (unsigned r = 0; r < 6; ++r)
        reg[r] = s.registers[2 * r][p] + x * s.registers[2 * r + 1][p];
      // Horner's rule on the cubic whose four coefficients the emitted alphas have built up for
      // this pair.
      B128 value = s.acc[3][p];
      for (int d = 2; d >= 0; --d) value = value * x + s.acc[d][p];
      value += pass_through_group(k, ctl, reg[0], reg[1], reg[2], reg[3], reg[4], reg[5]);
      const uint64_t at_point = job.first_point + m;
      check(at_point < values.size(), INDEX_ABORT);
      // Results are added to what values already holds, so batches over disjoint ranges sum up and
      // the caller decides the starting content.
      values[at_point] += w * value;
    }
  }
}

void ntt_direct_round1(const NttDirectJob& job, NttDirectScratch& s, uint64_t lo, uint64_t hi,
                       std::span<B128> values) {
  const NttKernelRecord& k = *job.kernel;
  size_scratch(job, s, true);
  check(lo <= hi && hi - lo <= 64, INDEX_ABORT);
  const uint64_t lanes = hi - lo;

  // B32 columns at the four committed rows of each pair.
  alignas(64) uint64_t words[64], planes[4][64];
  for (const NttPackedColumn& col : job.columns) {
    const SourceState& src = job.sources[col.source];
    if (src.tag != B32_LAZY_BIT) unreachable("kn06");
    const uint32_t* data = static_cast<const uint32_t*>(src.data);
    for (unsigned t = 0; t < 4; ++t) {
      for (uint64_t j = 0; j < 64; ++j) {
        if (j < lanes) {
          // A pair now spans four stored rows, and the shift rotates the column with wrap-around.
          // With shift 1 and mask 15, pair 3 reads rows 13, 14, 15 and then 0.
          const uint64_t row = (4 * (lo + j) + t + src.shift) & src.mask;
          check(row < src.data_len, INDEX_ABORT);
          words[j] = data[row];
        } else {
          words[j] = 0;
        }
      }
      canonical_planes(words, planes[t]);
    }
    for (const auto& [slot, bit] : col.bits) {
      check(bit < 64 && slot < job.slots, INDEX_ABORT);
      // Rows 0 and 1 form the X = 0 end and rows 2 and 3 the X = 1 end, the order both load
      // functions rely on.
      s.slots[slot].m = {planes[0][bit], planes[1][bit], planes[2][bit], planes[3][bit]};
    }
  }
  for (size_t i = 0; i < job.list_slots.size(); ++i) {
    const LaneMasks& l = s.slots[job.list_slots[i]];
    // Both forms describe the same bits. The w1_only form keeps four words per power of X instead
    // of ten, so it needs 16 cell rows instead of 40, but it relies on w0 = 1 + w1.
    if (job.w1_only) {
      s.bits_w1[i] = PowerPoly::load(l);
    } else {
      s.bits1[i] = SlicedPoly::load(l);
    }
  }

  MonomialTable& cells = s.monomials[0];
  std::array<LaneCells, 16>& w1_cells = s.w1_cells[0];
  if (job.w1_only) {
    for (LaneCells& c : w1_cells) c.fill(B128::zero());
    auto emit = [&](uint64_t i, const PowerPoly& y) { xor_power_cells(k.alphas, i, w1_cells, y); };
    ButterflyTerms<PowerPoly, decltype(emit)> terms(k, emit);
    terms.run(s.lists_w1, nullptr);
  } else {
    for (LaneCells& c : cells) c.fill(B128::zero());
    auto emit = [&](uint64_t i, const SlicedPoly& y) { xor_masked_cells(k.alphas, i, cells, y); };
    ButterflyTerms<SlicedPoly, decltype(emit)> terms(k, emit);
    // No mode polynomial is passed in either branch, because the inverse flag is no longer a bit
    // here. The terms it gates are collected in word row 6 and multiplied by the flag's field
    // value for each point.
    terms.run(s.lists1, nullptr);
  }

  // Word rows 0 .. 5: the registers at each committed row; row 6: the gated multiplexer terms.
  WordRowTable& words4 = s.word_rows[0];
  for (LaneCells& c : words4) c.fill(B128::zero());
  auto add_masks = [&](unsigned r, const LaneMasks& l, const B128& c) {
    for (unsigned t = 0; t < 4; ++t) {
      uint64_t m = l.m[t];
      while (m != 0) {
        // Rows of the table are grouped by register, then by stored row: register 2 at row 3 is
        // entry 11.
        words4[4 * r + t][static_cast<unsigned>(__builtin_ctzll(m))] += c;
        m &= m - 1;
      }
    }
  };
  auto slot_masks = [&](uint64_t id) -> const LaneMasks& {
    check(id < job.slot_of.size() && job.slot_of[id] < job.slots, INDEX_ABORT);
    return s.slots[job.slot_of[id]];
  };
  const NttIdList* regs[6] = {&k.binding.lhs_bits, &k.binding.rhs_bits,
                              &k.binding.factor_bits, &k.binding.sum_bits,
                              &k.binding.diff_bits, &k.binding.remainder_bits};
  for (unsigned r = 0; r < 6; ++r) {
    const uint64_t n = std::min<uint64_t>(regs[r]->size(), k.bit_weights.size());
    for (uint64_t l = 0; l < n; ++l) add_masks(r, slot_masks((*regs[r])[l]), k.bit_weights[l]);
  }
  for (const auto& [id, c] : k.mux_terms) add_masks(6, slot_masks(id), c);

  const size_t nctl = k.column_map.size();
  check(nctl >= 7, INDEX_ABORT);
  const std::span<B128> c0(s.control.data(), nctl), c1(s.control.data() + nctl, nctl),
      ctl(s.control.data() + 2 * nctl, nctl);
  for (uint64_t j = 0; j < lanes; ++j) {
    const uint64_t y = lo + j;
    const B128 w = pair_weight(job, y);
    if (w.is_zero()) continue;
    B128 S[4];
    for (unsigned d = 0; d < 4; ++d) {
      B128 acc;
      if (job.w1_only) {
        // Puts the weights into the cells, leaving one field coefficient per power of X. The
        // zeroth power of w1 is one, so that cell is added without a factor and the loop starts at
        // 1.
        acc = w1_cells[4 * d][j];
        for (unsigned e = 1; e < 4; ++e) acc += w1_cells[4 * d + e][j] * job.w1_powers[e];
      } else {
        for (unsigned m = 0; m < 10; ++m) acc += cells[10 * d + m][j] * job.monomials[m];
      }
      S[d] = acc;
    }
    for (size_t i = 0; i < nctl; ++i) {
      const SourceState& src = job.sources[k.column_map[i]];
      // Control columns are dense field elements with two entries per pair, at 2y and 2y + 1,
      // while the committed columns are still read at four rows per pair.
      if (src.tag != source_tag::DENSE) unreachable("kn07");
      check(2 * y + 1 < src.dense.size(), INDEX_ABORT);
      c0[i] = src.dense[2 * y];
      c1[i] = src.dense[2 * y + 1];
    }
    B128 wlo[7], whi[7];
    // Registers and gated terms are linear in the bits, so each end can be folded with t0 and t1
    // straight away instead of carrying the monomials along.
    for (unsigned r = 0; r < 7; ++r) {
      wlo[r] = job.t0 * words4[4 * r][j] + job.t1 * words4[4 * r + 1][j];
      whi[r] = job.t0 * words4[4 * r + 2][j] + job.t1 * words4[4 * r + 3][j];
    }
    for (uint64_t m = 0; m < job.points.size(); ++m) {
      const B128 x = job.points[m];
      for (size_t i = 0; i < nctl; ++i) ctl[i] = c0[i] + x * (c0[i] + c1[i]);
      B128 reg[7];
      for (unsigned r = 0; r < 7; ++r) reg[r] = wlo[r] + x * (wlo[r] + whi[r]);
      B128 value = S[3];
      for (int d = 2; d >= 0; --d) value = value * x + S[d];
      // Entry 6 of the control values is the inverse flag, the same column_map entry that supplies
      // the mode polynomial in round 0, so this adds the gated multiplexer terms left out of the
      // cubic.
      value += reg[6] * ctl[6];
      value += pass_through_group(k, ctl, reg[0], reg[1], reg[2], reg[3], reg[4], reg[5]);
      const uint64_t at_point = job.first_point + m;
      check(at_point < values.size(), INDEX_ABORT);
      values[at_point] += w * value;
    }
  }
}

}  // namespace zintra
