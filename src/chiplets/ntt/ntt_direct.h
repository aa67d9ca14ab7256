// The NTT kernel's direct rounds: rounds 0 and 1 of a zerocheck evaluated straight from the
// packed B32 words of the chiplet's bit area, 64 row pairs to a machine word. Every bit-level
// constraint is evaluated with AND and XOR on bit-sliced polynomials, and a constraint's
// batching coefficient enters only where its polynomial has a set coefficient; field products
// are spent per row pair (the word registers, the pass-through group, the eq weight).
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "chiplets/ntt/ntt_kernel.h"
#include "chiplets/ntt/ntt_terms.h"
#include "field/b128.h"
#include "sumcheck/source_state.h"

namespace zintra {

// A polynomial of degree at most 3 in the round variable X for 64 row pairs: bit p of m[k] is
// the coefficient of X^k at pair p. A bit with values b0, b1 on a pair's rows is
// b0 + X (b0 + b1).
struct BitPoly {
  std::array<uint64_t, 4> m{};
  static BitPoly one() { return {{~uint64_t{0}, 0, 0, 0}}; }
  bool operator==(const BitPoly&) const = default;
};

// Word-by-word XOR of two four-mask values (their sum).
BitPoly xor_pair32(const BitPoly& a, const BitPoly& b);
inline BitPoly operator+(const BitPoly& a, const BitPoly& b) { return xor_pair32(a, b); }
// The product in GF(2)[X], coefficients of X^4 and above dropped (the circuit never forms
// them).
BitPoly operator*(const BitPoly& a, const BitPoly& b);
inline BitPoly term_product(const BitPoly& a, const BitPoly& b) { return a * b; }
template <>
inline BitPoly term_one<BitPoly>() {
  return BitPoly::one();
}

// One bit source on the four committed rows of each of 64 round-1 pairs: bit j of m[t] is the
// bit at committed row 4 (64 h + j) + t of chunk h. In round 0, m[0] and m[1] hold the even and
// odd rows of the 64 pairs.
struct LaneMasks {
  std::array<uint64_t, 4> m{};
};

// A polynomial in X, w0 and w1 with GF(2) coefficients for 64 pairs: block k is the
// coefficient of X^k, word T(d) + e of a block (T = 0, 1, 3, 6) the coefficient of
// w0^(d - e) w1^e, d <= 3. Bit j of a word belongs to pair j.
struct SlicedPoly {
  std::array<std::array<uint64_t, 10>, 4> w{};
  static SlicedPoly one() {
    SlicedPoly p;
    p.w[0][0] = ~uint64_t{0};
    return p;
  }
  // The folded bit lo + X (lo + hi), lo = m0 w0 + m1 w1 and hi = m2 w0 + m3 w1.
  static SlicedPoly load(const LaneMasks& l);
  bool operator==(const SlicedPoly&) const = default;
};

SlicedPoly xor_vec20(const SlicedPoly& a, const SlicedPoly& b);
// The product: X degrees add, blocks past X^3 are not formed; the (w0, w1) degrees add and a
// pair of nonzero words whose degrees sum past 3 aborts.
SlicedPoly packed_pair_product(const SlicedPoly& x, const SlicedPoly& y);
inline SlicedPoly operator+(const SlicedPoly& a, const SlicedPoly& b) { return xor_vec20(a, b); }
inline SlicedPoly operator*(const SlicedPoly& a, const SlicedPoly& b) {
  return packed_pair_product(a, b);
}
inline SlicedPoly term_product(const SlicedPoly& a, const SlicedPoly& b) {
  return packed_pair_product(a, b);
}
template <>
inline SlicedPoly term_one<SlicedPoly>() {
  return SlicedPoly::one();
}

// Transposes the 64 x 64 bit matrix in place: afterwards bit j of w[i] is the former bit i of
// w[j].
void bit_transpose_64(std::span<uint64_t, 64> w);

using LaneCells = std::array<B128, 64>;

// Cell 10 k + j, lane t, receives coefficients[index] for every set bit t of p.w[k][j]. An index
// past the coefficients or a cell past the table aborts.
void xor_masked_cells(std::span<const B128> coefficients, uint64_t index,
                      std::span<LaneCells> cells, const SlicedPoly& p);

// A SlicedPoly when the fold weights satisfy w0 = 1 + w1, written in the powers of w1 alone:
// word e of block k is the coefficient of X^k w1^e (w0^a w1^b expanded as (1 + w1)^a w1^b).
// The same ring: sums and products commute with to_powers, in a quarter of the words.
struct PowerPoly {
  std::array<std::array<uint64_t, 4>, 4> w{};
  static PowerPoly one() {
    PowerPoly p;
    p.w[0][0] = ~uint64_t{0};
    return p;
  }
  // The folded bit lo + X (lo + hi), lo = m0 w0 + m1 w1 and hi = m2 w0 + m3 w1.
  static PowerPoly load(const LaneMasks& l);
  bool operator==(const PowerPoly&) const = default;
};
PowerPoly to_powers(const SlicedPoly& p);
PowerPoly operator+(const PowerPoly& a, const PowerPoly& b);
// The product: blocks past X^3 are not formed; a pair of nonzero words whose w1 degrees sum
// past 3 aborts.
PowerPoly operator*(const PowerPoly& a, const PowerPoly& b);
inline PowerPoly term_product(const PowerPoly& a, const PowerPoly& b) { return a * b; }
template <>
inline PowerPoly term_one<PowerPoly>() {
  return PowerPoly::one();
}

// Cell 4 k + e, lane t, receives coefficients[index] for every set bit t of p.w[k][e]. Index
// aborts as xor_masked_cells.
void xor_power_cells(std::span<const B128> coefficients, uint64_t index, std::span<LaneCells> cells,
                     const PowerPoly& p);
// xor_power_cells of to_powers(p): cells of the powers of w1 instead of the ten monomials.
void xor_w1_cells(std::span<const B128> coefficients, uint64_t index, std::span<LaneCells> cells,
                  const SlicedPoly& p);

// The monomial cells of round 1: row 10 k + word, one cell per pair of the chunk.
using MonomialTable = std::array<LaneCells, 40>;
// Round 1's word rows: the six word registers and the weighted multiplexer terms at the four
// committed rows of each pair, row r and offset t at [4 r + t].
using WordRowTable = std::array<LaneCells, 28>;

// A packed B32 column of the sources the round reads, with the (slot, bit) pairs of every
// bit source over it.
struct NttPackedColumn {
  uint32_t source = 0;  // the source that opened the group
  std::vector<std::pair<uint32_t, uint64_t>> bits;
};

// What direct_round hands its chunk bodies; built once per call, then only read.
struct NttDirectJob {
  const NttKernelRecord* kernel = nullptr;
  std::span<const SourceState> sources;
  std::vector<uint32_t> slot_of;  // per source, 0xFFFFFFFF when the round does not read it
  uint32_t slots = 0;
  std::vector<NttPackedColumn> columns;
  std::vector<std::pair<uint32_t, uint32_t>> plain;  // round 0: (slot, Bit column source)
  // Slots of every binding list in the binding walk's order.
  std::vector<uint32_t> list_slots;
  // The eq weight of pair y: scale * low[y mod 2^h] * high[(y >> h) mod |high|].
  B128 eq_scale;
  bool eq_empty = true;
  uint64_t eq_low_bits = 0;
  std::vector<B128> eq_low, eq_high;
  std::span<const B128> points;
  uint64_t first_point = 0;  // the point number of points[0]
  uint64_t num_pairs = 0;
  // Round 1: the fold weights t0 = 1 + r, t1 = r and the monomials 1, t0, t1, t0^2, t0 t1,
  // t1^2, t0^3, t0^2 t1, t0 t1^2, t1^3.
  B128 t0, t1;
  std::array<B128, 10> monomials{};
  bool w1_only = false;  // t0 = 1 + t1: the cells are kept in the powers of t1
  std::array<B128, 4> w1_powers{};
};

// The chunk bodies: the job's contribution at every point number from first_point on for the
// pairs [lo, hi) of one chunk (at most 64 pairs), added into values[point number]. The scratch
// is made once per task and sizes itself on its first chunk.
struct NttDirectScratch;
void ntt_direct_round0(const NttDirectJob& job, NttDirectScratch& scratch, uint64_t lo,
                       uint64_t hi, std::span<B128> values);
void ntt_direct_round1(const NttDirectJob& job, NttDirectScratch& scratch, uint64_t lo,
                       uint64_t hi, std::span<B128> values);

struct NttDirectScratch {
  bool ready = false;
  BindingLists<BitPoly> lists0;     // views of bits0
  BindingLists<SlicedPoly> lists1;  // views of bits1
  BindingLists<PowerPoly> lists_w1;  // views of bits_w1
  std::vector<LaneMasks> slots;
  std::vector<BitPoly> bits0;
  std::vector<SlicedPoly> bits1;
  std::vector<PowerPoly> bits_w1;
  std::array<LaneCells, 4> acc{};  // round 0: coefficient of X^k per pair
  std::array<LaneCells, 12> registers{};  // round 0: P0 and P1 of the six registers
  std::vector<B128> control;
  std::vector<MonomialTable> monomials;  // round 1, one table
  std::vector<std::array<LaneCells, 16>> w1_cells;  // round 1 when w0 = 1 + w1, one table
  std::vector<WordRowTable> word_rows;   // round 1, one table
};

// Walks the binding's id lists in the direct path's order: the single lists, the nested lists,
// the modular-addition blocks (six lists, then the wrap id) last. f(id) returning false stops
// the walk, which then returns false.
template <class F>
bool walk_binding_ids(const NttColumnBinding& b, F&& f) {
  auto list = [&](const NttIdList& l) {
    for (uint64_t id : l)
      if (!f(id)) return false;
    return true;
  };
  auto lists = [&](const std::vector<NttIdList>& ls) {
    for (const NttIdList& l : ls)
      if (!list(l)) return false;
    return true;
  };
  auto add_mod = [&](const AddModIds& a) {
    return list(a.raw_sum) && list(a.raw_carries) && list(a.wrapped_sum) &&
           list(a.wrapped_carries) && list(a.check_result) && list(a.check_borrows) && f(a.wrap);
  };
  return list(b.lhs_bits) && list(b.rhs_bits) && list(b.factor_bits) && list(b.mul_in_bits) &&
         list(b.addend_bits) && list(b.sum_bits) && list(b.diff_bits) &&
         list(b.quotient_bits) && list(b.remainder_bits) && list(b.product_bits) &&
         list(b.diff_check_result) && list(b.diff_check_borrows) && list(b.pp0_bits) &&
         lists(b.mul_sums) && lists(b.mul_carries) && list(b.qmul_bits) &&
         lists(b.qmul_sums) && lists(b.qmul_carries) && list(b.reduce_carries) &&
         list(b.rem_check_result) && list(b.rem_check_borrows) && list(b.spare_bits) &&
         add_mod(b.sum_mod) && add_mod(b.diff_mod);
}

}  // namespace zintra
