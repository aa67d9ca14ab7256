// Block reads: entries 2 x0 .. 2 x0 + 7 of a source, once per source and block of four row
// pairs, placed as lanes 0..3 = even entries (point 0) and lanes 4..7 = odd entries (point 1).
// The set-up guarantees every source has at least current_len entries, so the plain reads
// need no bound test.
#include "core/abort.h"
#include "field/column_element.h"
#include "field/lift8.h"
#include "sumcheck/internal/round_eval.h"

namespace zintra {
namespace {

// Splits eight consecutive entries by parity: for j0 = 8, lo takes entries 8, 10, 12, 14 and hi
// takes 9, 11, 13, 15.
template <class Get>
inline void fill(PairRow& out, uint64_t j0, Get get) {
  for (uint64_t j = 0; j < 4; ++j) {
    out.lo.lane[j] = get(j0 + 2 * j);
    out.hi.lane[j] = get(j0 + 2 * j + 1);
  }
}

inline B128 bit_value(uint64_t bit) { return B128(bit, 0); }

// Entries j0 .. j0 + 7 of a typed view: element pos(j) of the data, or zero where pos gives
// nothing. Sub-field elements are gathered and lifted eight at a time.
template <ColumnType T, class Pos>
void fill_view(PairRow& out, const void* data, uint64_t j0, Pos pos) {
  if constexpr (is_packed_type(T)) {
    using E = ColumnStorage<T>;
    const E* d = static_cast<const E*>(data);
    E gathered[8];
    for (uint64_t e = 0; e < 8; ++e) {
      const auto [i, inside] = pos(j0 + e);
      gathered[e] = inside ? d[i] : E{0};  // the lift of 0 is 0
    }
    // The gathered entries are in source order, not lane order, so the lift itself has to place
    // even entries in out.lo and odd ones in out.hi, as fill does.
    lift8_of<E>(lift8_ops())(gathered, reinterpret_cast<B128*>(&out));
  } else {
    // Types that are not packed go one entry at a time, and the data is not touched for an entry
    // that pos puts outside.
    fill(out, j0, [&](uint64_t j) {
      const auto [i, inside] = pos(j);
      return inside ? lift_at<T>(data, i) : B128::zero();
    });
  }
}

// The blocks of a round walk dozens of sources side by side, more streams than the hardware
// prefetcher follows; fetching two blocks ahead hides the memory latency. A prefetch past the
// end of the data is harmless.
inline void prefetch_ahead(const void* data, uint64_t byte_offset) {
  __builtin_prefetch(static_cast<const uint8_t*>(data) + byte_offset);
}

// Answer of a pos function: index may be used to read the data only when inside is true; otherwise
// the entry is zero.
struct Inside {
  uint64_t index;
  bool inside;
};

// Computes the block from the point instead of reading stored data. The product p over coordinates
// 1 and up is shared by both halves of a pair, which differ only in the factor of point[0]. With
// no coordinates left the source is the constant scale.
void read_scaled_eq(const SourceState& s, uint64_t x0, PairRow& out) {
  if (s.point.empty()) {
    out.lo = out.hi = LaneRow::broadcast(s.scale);
    return;
  }
  // Pair x = x0 + j: P = c * prod_{k >= 1} (bit k of 2x ? r_k : 1 + r_k). Factor k depends
  // on bit k - 1 of x; for a block starting at a multiple of four only the factors of bits 0
  // and 1 differ between the lanes, and the others form one scalar product.
  const size_t n = s.point.size() < 64 ? s.point.size() : 64;
  auto factor = [&](size_t k, uint64_t x) {
    return ((x >> (k - 1)) & 1) ? s.point[k] : s.point[k] + B128::one();
  };
  auto lanes = [&](size_t k, uint64_t x) {
    return LaneRow{{factor(k, x), factor(k, x + 1), factor(k, x + 2), factor(k, x + 3)}};
  };
  LaneRow p = LaneRow::broadcast(s.scale);
  if (x0 % 4 == 0 && n >= 3) {
    B128 common = s.scale;
    for (size_t k = 3; k < n; ++k) common *= factor(k, x0);
    // The low two bits of x0 are zero here, so lanes can take x = 0 for them. With x0 = 4 and n =
    // 4, common is scale * point[3], since bit 2 of 4 is set, and the lanes supply the factors of
    // point[1] and point[2].
    p = mul4(mul4(lanes(1, 0), lanes(2, 0)), LaneRow::broadcast(common));
  } else {
    // An unaligned block can carry into higher bits between lanes, so every factor is taken per
    // lane. Short points come here too, and with n = 1 the product is just the scale.
    for (size_t k = 1; k < n; ++k) p = mul4(p, lanes(k, x0));
  }
  out.lo = mul4(p, LaneRow::broadcast(s.point[0] + B128::one()));
  out.hi = mul4(p, LaneRow::broadcast(s.point[0]));
}

// Evaluates entries whose last s.folds folds have not been applied to the data: entry e is the sum
// over t < 2^folds of tensor[t] times the value at row shift + e 2^folds + t, wrapped by mask.
// With folds = 2, shift = 0 and x0 = 1, lane 0 sums rows 8..11 into lo and rows 12..15 into hi.
template <class ValueAt>
void read_lazy(const SourceState& s, std::span<const B128> tensor, uint64_t x0, PairRow& out,
               ValueAt v) {
  const uint64_t span = uint64_t{1} << s.folds;
  check(span <= tensor.size(), "sumcheck source read out of bounds");
  // mul_add4 accumulates into out, so whatever the buffer held from an earlier block has to be
  // cleared first.
  out = PairRow{};
  for (uint64_t t = 0; t < span; ++t) {
    const LaneRow w = LaneRow::broadcast(tensor[t]);
    LaneRow lo, hi;
    for (uint64_t j = 0; j < 4; ++j) {
      const uint64_t e = 2 * (x0 + j);
      const uint64_t p0 = (s.shift + (e << s.folds) + t) & s.mask;
      const uint64_t p1 = (s.shift + ((e + 1) << s.folds) + t) & s.mask;
      // Masking alone does not prove a row is in range, so the wrapped rows are tested against the
      // data length before v reads them.
      check(p0 < s.data_len && p1 < s.data_len, "sumcheck source read out of bounds");
      lo.lane[j] = v(p0);
      hi.lane[j] = v(p1);
    }
    mul_add4(out.lo, w, lo);
    mul_add4(out.hi, w, hi);
  }
}

}  // namespace

// Serves the sources whose entries are read straight from data, with no pending challenges. The
// tag is a base plus a type code, so each range test also yields the element type. Returns false,
// leaving out unwritten, for other tags.
bool read_view_block(const SourceState& s, uint64_t x0, PairRow& out) {
  using namespace source_tag;
  const uint32_t tag = s.tag;
  const uint64_t j0 = 2 * x0;
  if (tag == VALUES || tag == DENSE || tag == COLUMN + 5) {
    const B128* v = tag == DENSE ? s.dense.data() : static_cast<const B128*>(s.data);
    // A block of eight B128 entries is 128 bytes, so offsets 256 and 320 are the two 64-byte lines
    // of the block two ahead.
    prefetch_ahead(v + j0, 256);
    prefetch_ahead(v + j0, 320);
    fill(out, j0, [v](uint64_t j) { return v[j]; });
    return true;
  }
  if (tag == VALUES_NEXT_ROW || tag == COLUMN_NEXT_ROW + 5) {
    const B128* v = static_cast<const B128*>(s.data);
    // The length serves as a wrap mask, which needs a power of two: with 8 entries, entry 7 reads
    // v[0].
    const uint64_t m = s.data_len - 1;
    fill(out, j0, [v, m](uint64_t j) { return v[(j + 1) & m]; });
    return true;
  }
  if (tag >= COLUMN && tag < COLUMN + 5) {
    visit_column_type(ColumnType(tag - COLUMN), [&](auto t) {
      if constexpr (is_packed_type(t)) {
        using E = ColumnStorage<t>;
        prefetch_ahead(static_cast<const E*>(s.data) + j0, 16 * sizeof(E));
        // The eight elements are already contiguous, so they are lifted in place without the
        // gathering step of fill_view.
        lift8_of<E>(lift8_ops())(static_cast<const E*>(s.data) + j0, reinterpret_cast<B128*>(&out));
      } else {
        fill(out, j0, [&](uint64_t j) { return lift_at<t>(s.data, j); });
      }
    });
    return true;
  }
  if (tag >= COLUMN_NEXT_ROW && tag < COLUMN_NEXT_ROW + 5) {
    const uint64_t m = s.data_len - 1;
    visit_column_type(ColumnType(tag - COLUMN_NEXT_ROW), [&](auto t) {
      fill_view<t>(out, s.data, j0, [m](uint64_t j) { return Inside{(j + 1) & m, true}; });
    });
    return true;
  }
  if (tag >= EXPAND_BIT && tag < EXPAND_BIT + 4) {
    // The offset in the tag is a packed width code, 0 for B8, not a ColumnType code, hence the
    // conversion.
    visit_packed_type(packed_column_type(tag - EXPAND_BIT), [&](auto t) {
      fill(out, j0, [&](uint64_t j) { return bit_value(canonical_bit_at<t>(s.data, j, s.bit)); });
    });
    return true;
  }
  if (tag >= EXPAND_BIT_NEXT_ROW && tag < EXPAND_BIT_NEXT_ROW + 4) {
    // A zero length would make the mask all ones and let every index through.
    check(s.data_len != 0, "sumcheck source read out of bounds");
    const uint64_t m = s.data_len - 1;
    visit_packed_type(packed_column_type(tag - EXPAND_BIT_NEXT_ROW), [&](auto t) {
      fill(out, j0,
           [&](uint64_t j) { return bit_value(canonical_bit_at<t>(s.data, (j + 1) & m, s.bit)); });
    });
    return true;
  }
  if (tag == BIT_XOR) {
    fill(out, j0, [&](uint64_t j) {
      uint64_t parity = 0;
      // Adding bits in the field is XOR, so only the parity of the slices matters: three set bits
      // give 1, and no slices give 0.
      for (const BitSlice& slice : s.slices) parity ^= bit_of_byte(slice[j]);
      return bit_value(parity);
    });
    return true;
  }
  if (tag >= GATHERED && tag < GATHERED + 6) {
    visit_column_type(ColumnType(tag - GATHERED), [&](auto t) {
      fill_view<t>(out, s.data, j0, [&](uint64_t j) {
        // The list position is tested first, so the index is not loaded from beyond its list, and
        // then the row it names is tested.
        check(j < s.index_len && s.index[j] < s.data_len, "sumcheck source read out of bounds");
        return Inside{s.index[j], true};
      });
    });
    return true;
  }
  if (tag >= STRIDED && tag < STRIDED + 6) {
    visit_column_type(ColumnType(tag - STRIDED), [&](auto t) {
      fill_view<t>(out, s.data, j0, [&](uint64_t j) {
        // Rows past the end read as zero instead of aborting: with offset 3, stride 4 and 16 rows,
        // entry 3 is row 15 and entry 4 is zero.
        const uint64_t i = s.offset + j * s.stride;
        return Inside{i, i < s.data_len};
      });
    });
    return true;
  }
  if (tag >= ROTATED && tag < ROTATED + 6) {
    check(s.data_len != 0, "sumcheck source read out of bounds");
    const uint64_t m = s.data_len - 1;
    visit_column_type(ColumnType(tag - ROTATED), [&](auto t) {
      // The rotation wraps by mask: with 8 rows and offset 6, entry 3 is row 1.
      fill_view<t>(out, s.data, j0, [&](uint64_t j) { return Inside{(s.offset + j) & m, true}; });
    });
    return true;
  }
  return false;
}

// Issues hints only and writes no result, so skipping it changes speed, not values. Tags without a
// branch here get no prefetch.
void prefetch_source_block(const SourceState& s, uint64_t x0) {
  using namespace source_tag;
  const uint32_t tag = s.tag;
  const uint64_t j0 = 2 * x0;
  if (tag == VALUES || tag == COLUMN + 5 || tag == DENSE) {
    const B128* v = tag == DENSE ? s.dense.data() : static_cast<const B128*>(s.data);
    prefetch_ahead(v + j0, 0);
    prefetch_ahead(v + j0, 64);
  } else if (tag == LAZY_VALUES) {
    // 8 << folds consecutive entries, one cache line (four entries) at a time.
    const B128* base = static_cast<const B128*>(s.data);
    const uint64_t first = s.shift + (j0 << s.folds);
    // Each step is masked on its own because the run of rows may wrap around within the block.
    for (uint64_t e = 0; e < (uint64_t{8} << s.folds); e += 4)
      prefetch_ahead(base + ((first + e) & s.mask), 0);
  } else if ((tag >= COLUMN && tag < COLUMN + 5) || (tag >= EXPAND_BIT && tag < EXPAND_BIT + 4)) {
    const uint64_t width = tag >= COLUMN ? column_type_bytes(ColumnType(tag - COLUMN))
                                         : column_type_bytes(packed_column_type(tag - EXPAND_BIT));
    prefetch_ahead(s.data, j0 * width);
  } else if (tag >= LAZY_BIT && tag < LAZY_BIT + 4) {
    const uint64_t width = column_type_bytes(packed_column_type(tag - LAZY_BIT));
    const uint64_t first = (s.shift + (j0 << s.folds)) & s.mask;
    // With folds = 2 and 8-byte elements this is 32 elements, 256 bytes, so four prefetches.
    const uint64_t bytes = (uint64_t{8} << s.folds) * width;
    for (uint64_t b = 0; b < bytes; b += 64) prefetch_ahead(s.data, first * width + b);
  }
}

// Fills buffer[f] for one block. A combination reads the buffer entries of its inputs, so those
// must already have been read for the same x0; buffer is indexed by source and must reach f and
// all such inputs.
void read_source_block(const SumcheckState& state, size_t f, uint64_t x0, PairRow* buffer) {
  using namespace source_tag;
  check(f < state.sources().size(), "sumcheck source index out of bounds");
  const SourceState& s = state.sources()[f];
  PairRow& out = buffer[f];
  switch (s.tag) {
    case SCALED_EQ:
      read_scaled_eq(s, x0, out);
      return;
    case LAST_ROW_ADJUST: {
      out.lo = out.hi = LaneRow::broadcast(B128::one());
      // Entries are one except the last, rows - 1, which is the odd half of the pair starting at
      // rows - 2. With rows = 8 and x0 = 0 that is lane 3 of hi.
      for (uint64_t j = 0; j < 4; ++j)
        if (2 * (x0 + j) == s.rows - 2) out.hi.lane[j] = s.scale;
      return;
    }
    case LAZY_VALUES: {
      const B128* base = static_cast<const B128*>(s.data);
      read_lazy(s, state.pending_tensor(), x0, out, [base](uint64_t p) { return base[p]; });
      return;
    }
    case LINEAR_COMBINATION: {
      check(s.lc_lanes.size() >= s.lc_indices.size() && s.lc_coeffs.size() >= s.lc_indices.size(),
            "sumcheck source read out of bounds");
      // Sums build up in locals and reach out at the end; a combination with no terms gives zero.
      LaneRow lo = LaneRow::broadcast(B128::zero());
      LaneRow hi = lo;
      for (size_t i = 0; i < s.lc_indices.size(); ++i) {
        const uint64_t g = s.lc_indices[i];
        check(g < state.sources().size(), "sumcheck source index out of bounds");
        if (s.lc_coeffs[i] == B128::one()) {  // no product for a unit coefficient
          lo += buffer[g].lo;
          hi += buffer[g].hi;
        } else {
          mul_add4(lo, s.lc_lanes[i], buffer[g].lo);
          mul_add4(hi, s.lc_lanes[i], buffer[g].hi);
        }
      }
      out.lo = lo;
      out.hi = hi;
      return;
    }
    default:
      break;
  }
  if (s.tag >= LAZY_BIT && s.tag < LAZY_BIT + 4) {
    visit_packed_type(packed_column_type(s.tag - LAZY_BIT), [&](auto type) {
      // The weights of the tensor entries whose row has the bit set: masks, no products.
      const uint64_t span = uint64_t{1} << s.folds;
      check(span <= state.pending_tensor().size(), "sumcheck source read out of bounds");
      out = PairRow{};
      for (uint64_t t = 0; t < span; ++t) {
        const B128 tw = state.pending_tensor()[t];
        for (uint64_t j = 0; j < 4; ++j) {
          const uint64_t e = 2 * (x0 + j);
          const uint64_t p0 = (s.shift + (e << s.folds) + t) & s.mask;
          const uint64_t p1 = (s.shift + ((e + 1) << s.folds) + t) & s.mask;
          check(p0 < s.data_len && p1 < s.data_len, "sumcheck source read out of bounds");
          // Negating the bit gives all ones for 1 and zero for 0, so the weight is kept or dropped
          // without a branch on column data.
          const uint64_t m0 = 0 - canonical_bit_at<type>(s.data, p0, s.bit);
          const uint64_t m1 = 0 - canonical_bit_at<type>(s.data, p1, s.bit);
          out.lo.lane[j] += B128(tw.lo & m0, tw.hi & m0);
          out.hi.lane[j] += B128(tw.lo & m1, tw.hi & m1);
        }
      }
    });
    return;
  }
  // Remaining tags must be plain views; one that read_view_block does not recognise aborts instead
  // of leaving stale lanes in the buffer.
  if (!read_view_block(s, x0, out)) unreachable("sumcheck block read of an unknown source");
}

}  // namespace zintra
