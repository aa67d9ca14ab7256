// Block reads: entries 2 x0 .. 2 x0 + 7 of a source, once per source and block of four row
// pairs, placed as lanes 0..3 = even entries (point 0) and lanes 4..7 = odd entries (point 1).
// The set-up guarantees every source has at least current_len entries, so the plain reads
// need no bound test.
#include "core/abort.h"
#include "sumcheck/elements.h"
#include "sumcheck/round_eval.h"

namespace zintra {
namespace {

// Lane j belongs to row pair x0 + j. With x0 = 4, so j0 = 8, lo receives entries 8, 10, 12, 14 and
// hi receives 9, 11, 13, 15.
template <class Get>
inline void fill(PairRow& out, uint64_t j0, Get get) {
  for (uint64_t j = 0; j < 4; ++j) {
    out.lo.lane[j] = get(j0 + 2 * j);
    out.hi.lane[j] = get(j0 + 2 * j + 1);
  }
}

inline B128 bit_value(uint64_t bit) { return B128(bit, 0); }

// Computes entries of the scaled eq polynomial straight from their index, without a table. The two
// entries of a pair differ in bit 0 alone, so the product over the other coordinates is shared and
// coordinate 0 is multiplied in last.
void read_scaled_eq(const SourceState& s, uint64_t x0, PairRow& out) {
  // The product over no coordinates is 1, which leaves the scale in all eight entries.
  if (s.point.empty()) {
    out.lo = out.hi = LaneRow::broadcast(s.scale);
    return;
  }
  // Pair x = x0 + j: P = c * prod_{k >= 1} (bit k of 2x ? r_k : 1 + r_k), four pairs at once.
  LaneRow p = LaneRow::broadcast(s.scale);
  // The cap keeps k - 1 below 64, where the shift in the loop is defined.
  const size_t n = s.point.size() < 64 ? s.point.size() : 64;
  for (size_t k = 1; k < n; ++k) {
    const B128 on = s.point[k];
    const B128 off = on + B128::one();
    LaneRow factor;
    // Bit k of the entry index 2x is bit k - 1 of x. For x = 5, binary 101, coordinates 1 and 3
    // take r and coordinate 2 takes 1 + r.
    for (uint64_t j = 0; j < 4; ++j) factor.lane[j] = (((x0 + j) >> (k - 1)) & 1) ? on : off;
    p = mul4(p, factor);
  }
  out.lo = mul4(p, LaneRow::broadcast(s.point[0] + B128::one()));
  out.hi = mul4(p, LaneRow::broadcast(s.point[0]));
}

// Reads a source whose last s.folds folds are still pending: entry e is the sum over t of
// tensor[t] times the value at row (e << folds) + t. With two pending folds, pair 3 sums rows 24
// to 27 for the even entry and 28 to 31 for the odd one, before shift and mask.
template <class ValueAt>
void read_lazy(const SourceState& s, std::span<const B128> tensor, uint64_t x0, PairRow& out,
               ValueAt v) {
  const uint64_t span = uint64_t{1} << s.folds;
  check(span <= tensor.size(), "sumcheck source read out of bounds");
  out = PairRow{};
  for (uint64_t t = 0; t < span; ++t) {
    const LaneRow w = LaneRow::broadcast(tensor[t]);
    LaneRow lo, hi;
    for (uint64_t j = 0; j < 4; ++j) {
      const uint64_t e = 2 * (x0 + j);
      // The shift is added before masking so that a shifted read wraps: with shift 1 and mask 31,
      // row 31 becomes row 0.
      const uint64_t p0 = (s.shift + (e << s.folds) + t) & s.mask;
      const uint64_t p1 = (s.shift + ((e + 1) << s.folds) + t) & s.mask;
      check(p0 < s.data_len && p1 < s.data_len, "sumcheck source read out of bounds");
      lo.lane[j] = v(p0);
      hi.lane[j] = v(p1);
    }
    mul_add4(out.lo, w, lo);
    mul_add4(out.hi, w, hi);
  }
}

}  // namespace

// Handles the sources whose entries follow from s alone, with no pending tensor and no other
// source. Returns false for any other tag and leaves out untouched, so the caller must test the
// result.
bool read_view_block(const SourceState& s, uint64_t x0, PairRow& out) {
  using namespace source_tag;
  const uint32_t tag = s.tag;
  const uint64_t j0 = 2 * x0;
  // Code 5 is B128, which needs no lift, so such a column reads like plain values. DENSE differs
  // in keeping its values in the source itself.
  if (tag == VALUES || tag == DENSE || tag == COLUMN + 5) {
    const B128* v = tag == DENSE ? s.dense.data() : static_cast<const B128*>(s.data);
    fill(out, j0, [v](uint64_t j) { return v[j]; });
    return true;
  }
  if (tag == VALUES_NEXT_ROW || tag == COLUMN_NEXT_ROW + 5) {
    const B128* v = static_cast<const B128*>(s.data);
    // The mask replaces a modulo, which holds for a power-of-two length. With 8 rows, entry 7
    // reads row 0.
    const uint64_t m = s.data_len - 1;
    fill(out, j0, [v, m](uint64_t j) { return v[(j + 1) & m]; });
    return true;
  }
  if (tag >= COLUMN && tag < COLUMN + 5) {
    // Makes the type code a compile-time constant, so the lift is selected once per block, not
    // once per entry.
    dispatch_code<6>(tag - COLUMN, [&](auto t) {
      fill(out, j0, [&](uint64_t j) { return lift_at<t>(s.data, j); });
    });
    return true;
  }
  if (tag >= COLUMN_NEXT_ROW && tag < COLUMN_NEXT_ROW + 5) {
    const uint64_t m = s.data_len - 1;
    dispatch_code<6>(tag - COLUMN_NEXT_ROW, [&](auto t) {
      fill(out, j0, [&](uint64_t j) { return lift_at<t>(s.data, (j + 1) & m); });
    });
    return true;
  }
  if (tag >= EXPAND_BIT && tag < EXPAND_BIT + 4) {
    dispatch_code<4>(tag - EXPAND_BIT, [&](auto w) {
      fill(out, j0, [&](uint64_t j) { return bit_value(canonical_bit_at<w>(s.data, j, s.bit)); });
    });
    return true;
  }
  if (tag >= EXPAND_BIT_NEXT_ROW && tag < EXPAND_BIT_NEXT_ROW + 4) {
    // A zero length would turn the mask into all ones and let the index through unwrapped.
    check(s.data_len != 0, "sumcheck source read out of bounds");
    const uint64_t m = s.data_len - 1;
    dispatch_code<4>(tag - EXPAND_BIT_NEXT_ROW, [&](auto w) {
      fill(out, j0,
           [&](uint64_t j) { return bit_value(canonical_bit_at<w>(s.data, (j + 1) & m, s.bit)); });
    });
    return true;
  }
  // Addition in this field is XOR, so the parity of the slices' bits, lifted once, equals the sum
  // of the lifted bits.
  if (tag == BIT_XOR) {
    fill(out, j0, [&](uint64_t j) {
      uint64_t parity = 0;
      for (const BitSlice& slice : s.slices) parity ^= bit_of_byte(slice[j]);
      return bit_value(parity);
    });
    return true;
  }
  if (tag >= GATHERED && tag < GATHERED + 6) {
    dispatch_code<6>(tag - GATHERED, [&](auto t) {
      fill(out, j0, [&](uint64_t j) {
        // Two bounds are needed: one on the position in the index list, one on the row number
        // found there.
        check(j < s.index_len && s.index[j] < s.data_len, "sumcheck source read out of bounds");
        return lift_at<t>(s.data, s.index[j]);
      });
    });
    return true;
  }
  if (tag >= STRIDED && tag < STRIDED + 6) {
    dispatch_code<6>(tag - STRIDED, [&](auto t) {
      fill(out, j0, [&](uint64_t j) {
        // Entries past the data read as zero. With offset 3, stride 4 and 16 values, entries 0 to
        // 3 read 3, 7, 11 and 15, and entry 4 would be 19, so it is zero.
        const uint64_t i = s.offset + j * s.stride;
        return i < s.data_len ? lift_at<t>(s.data, i) : B128::zero();
      });
    });
    return true;
  }
  if (tag >= ROTATED && tag < ROTATED + 6) {
    check(s.data_len != 0, "sumcheck source read out of bounds");
    const uint64_t m = s.data_len - 1;
    dispatch_code<6>(tag - ROTATED, [&](auto t) {
      // An offset of 1 gives the same rows as the next-row tags; larger offsets rotate further.
      fill(out, j0, [&](uint64_t j) { return lift_at<t>(s.data, (s.offset + j) & m); });
    });
    return true;
  }
  return false;
}

// Fills slot f of buffer for the block at x0. The buffer is shared by the sources of a block,
// because a linear combination takes its inputs from the other slots.
void read_source_block(const SumcheckState& state, size_t f, uint64_t x0, PairRow* buffer) {
  using namespace source_tag;
  check(f < state.sources.size(), "sumcheck source index out of bounds");
  const SourceState& s = state.sources[f];
  PairRow& out = buffer[f];
  switch (s.tag) {
    case SCALED_EQ:
      read_scaled_eq(s, x0, out);
      return;
    case LAST_ROW_ADJUST: {
      out.lo = out.hi = LaneRow::broadcast(B128::one());
      // The one entry that differs from 1 is the last, rows - 1, the odd half of the pair starting
      // at rows - 2. With 16 rows that is pair 7, lane 3 of the block at x0 = 4.
      for (uint64_t j = 0; j < 4; ++j)
        if (2 * (x0 + j) == s.rows - 2) out.hi.lane[j] = s.scale;
      return;
    }
    case LAZY_VALUES: {
      const B128* base = static_cast<const B128*>(s.data);
      read_lazy(s, state.pending_tensor, x0, out, [base](uint64_t p) { return base[p]; });
      return;
    }
    case LINEAR_COMBINATION: {
      check(s.lc_lanes.size() >= s.lc_indices.size(), "sumcheck source read out of bounds");
      PairRow acc{};
      // Slots g must already hold this same block, so the caller has to read the inputs before the
      // combination; a stale slot would go unnoticed here. Summing into acc leaves out unwritten
      // until the inputs have been read.
      for (size_t i = 0; i < s.lc_indices.size(); ++i) {
        const uint64_t g = s.lc_indices[i];
        check(g < state.sources.size(), "sumcheck source index out of bounds");
        mul_add4(acc.lo, s.lc_lanes[i], buffer[g].lo);
        mul_add4(acc.hi, s.lc_lanes[i], buffer[g].hi);
      }
      out = acc;
      return;
    }
    default:
      break;
  }
  if (s.tag >= LAZY_BIT && s.tag < LAZY_BIT + 4) {
    dispatch_code<4>(s.tag - LAZY_BIT, [&](auto w) {
      // The weights of the tensor entries whose row has the bit set: masks, no products.
      const uint64_t span = uint64_t{1} << s.folds;
      check(span <= state.pending_tensor.size(), "sumcheck source read out of bounds");
      out = PairRow{};
      for (uint64_t t = 0; t < span; ++t) {
        const B128 tw = state.pending_tensor[t];
        for (uint64_t j = 0; j < 4; ++j) {
          const uint64_t e = 2 * (x0 + j);
          const uint64_t p0 = (s.shift + (e << s.folds) + t) & s.mask;
          const uint64_t p1 = (s.shift + ((e + 1) << s.folds) + t) & s.mask;
          check(p0 < s.data_len && p1 < s.data_len, "sumcheck source read out of bounds");
          // Subtracting the bit from 0 gives all ones for 1 and zero for 0, so the AND keeps the
          // whole weight or drops it without a branch.
          const uint64_t m0 = 0 - canonical_bit_at<w>(s.data, p0, s.bit);
          const uint64_t m1 = 0 - canonical_bit_at<w>(s.data, p1, s.bit);
          out.lo.lane[j] += B128(tw.lo & m0, tw.hi & m0);
          out.hi.lane[j] += B128(tw.lo & m1, tw.hi & m1);
        }
      }
    });
    return;
  }
  // A tag nobody handles must not pass silently, or buffer[f] would keep whatever it held before.
  if (!read_view_block(s, x0, out)) unreachable("sumcheck block read of an unknown source");
}

}  // namespace zintra
