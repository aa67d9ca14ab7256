// Packed bit groups: the bit sources of one packed B8..B64 column (same address, next-row
// shift, width and length) that are read and folded together, one conversion of each packed
// element to its canonical bits serving every member.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "field/b128.h"
#include "field/basis.h"
#include "field/column_element.h"
#include "sumcheck/bit_planes.h"

namespace zintra {

// Canonical planes of a group's packed column kept for the delayed rounds and the fold that
// read the same rows again: window k holds the planes of rows phase + 64 k .. phase + 64 k + 63
// (ANDed with mask) under the group's bit mask, entry b for canonical bit b. The first caller's
// column and phase are the ones kept. Each window is filled once, by the first reader that
// claims it; a reader that finds it being filled converts its own copy. The planes are the
// column's bits, so they are wiped when the cache is released.
class GroupPlaneCache {
 public:
  GroupPlaneCache() = default;
  GroupPlaneCache(const GroupPlaneCache&) = delete;
  GroupPlaneCache& operator=(const GroupPlaneCache&) = delete;
  ~GroupPlaneCache();

  struct Key {
    const void* column = nullptr;
    uint64_t len = 0, mask = 0, bit_mask = 0, phase = 0;
    unsigned width = 0;
    bool operator==(const Key&) const = default;
  };

  // The planes of window k of key's column, filled by fill(out) (out[b] for the bits b of
  // the mask below the width) when nobody has claimed the window yet; nullptr when the cache
  // keeps another column, has no window k, or another reader is filling it.
  template <class Fill>
  const uint64_t* window(const Key& key, uint64_t k, Fill&& fill) {
    std::call_once(once_, [&] { init(key); });
    if (!(key == key_) || k >= windows_) return nullptr;
    std::atomic<uint8_t>& state = state_[k];
    uint64_t* out = planes_ + k * lanes_;
    uint8_t seen = state.load(std::memory_order_acquire);
    if (seen == READY) return out;
    if (seen == EMPTY && state.compare_exchange_strong(seen, FILLING, std::memory_order_acquire)) {
      fill(out);
      state.store(READY, std::memory_order_release);
      return out;
    }
    return nullptr;
  }

 private:
  enum : uint8_t { EMPTY, FILLING, READY };
  void init(const Key& key);

  std::once_flag once_;
  Key key_;
  uint64_t windows_ = 0;
  uint64_t lanes_ = 0;
  uint64_t* planes_ = nullptr;  // windows_ x lanes_, filled window by window
  std::unique_ptr<std::atomic<uint8_t>[]> state_;
};

// A group's own plane cache: a copied group starts an empty one.
struct GroupPlaneCacheRef {
  GroupPlaneCacheRef() : cache(std::make_unique<GroupPlaneCache>()) {}
  GroupPlaneCacheRef(const GroupPlaneCacheRef&) : GroupPlaneCacheRef() {}
  GroupPlaneCacheRef& operator=(const GroupPlaneCacheRef&) {
    cache = std::make_unique<GroupPlaneCache>();
    return *this;
  }
  GroupPlaneCacheRef(GroupPlaneCacheRef&&) = default;
  GroupPlaneCacheRef& operator=(GroupPlaneCacheRef&&) = default;

  std::unique_ptr<GroupPlaneCache> cache;  // null only when moved from
};

struct BitGroup {
  std::vector<uint64_t> members;            // source indices, ascending
  std::vector<uint8_t> bits;                // canonical bit of each member
  uint64_t bit_mask = 0;                    // bit b set when some member reads bit b
  std::array<uint8_t, 64> position_of_bit;  // member position reading bit b, 0xFF for none
  uint8_t width = 0;                        // 0 = B8, 1 = B16, 2 = B32, 3 = B64
  GroupPlaneCacheRef planes;                // canonical planes the delayed rounds share
};

// The group record of members reading `bits` of a column of width code `width`. A bit above
// 63 aborts; a repeated bit leaves the later member in position_of_bit.
BitGroup position_index_64(std::vector<uint64_t> members, std::vector<uint8_t> bits, uint8_t width);

// The canonical form of a packed element of width code W: bit b is its canonical bit b.
// Constant time: the table rows are selected by masks.
template <int W>
inline uint64_t canonical_form(ColumnStorage<packed_column_type(W)> e) {
  if constexpr (W == 0) return apply_basis_rows(INTERNAL_TO_CANONICAL_8, e);
  if constexpr (W == 1) return apply_basis_rows(INTERNAL_TO_CANONICAL_16, e);
  if constexpr (W == 2) return apply_basis_rows(INTERNAL_TO_CANONICAL_32, e);
  if constexpr (W == 3) return apply_basis_rows(INTERNAL_TO_CANONICAL_64, e);
}

// The canonical bits of a group's bit_mask for packed elements of width code W. A group of few
// bits of a wide element takes each bit as the parity of the element under its mask; others
// convert the whole element. Both run in constant time for a given group.
template <int W>
class MaskedCanonical {
 public:
  using Element = ColumnStorage<packed_column_type(W)>;

  explicit MaskedCanonical(uint64_t bit_mask) : bit_mask_(bit_mask) {
    constexpr unsigned PER_BIT_LIMIT = W == 3 ? 16 : W == 2 ? 4 : 0;
    const unsigned count = static_cast<unsigned>(__builtin_popcountll(bit_mask));
    per_bit_ = count <= PER_BIT_LIMIT;
    if (!per_bit_) return;
    for (uint64_t m = bit_mask; m != 0; m &= m - 1) {
      const unsigned b = static_cast<unsigned>(__builtin_ctzll(m));
      if (b >= 8 * sizeof(Element)) continue;  // no element has such a bit
      bits_[count_] = static_cast<uint8_t>(b);
      masks_[count_++] = bit_masks()[b];
    }
  }

  // canonical_form(e) AND bit_mask.
  uint64_t operator()(Element e) const {
    if (!per_bit_) return canonical_form<W>(e) & bit_mask_;
    uint64_t out = 0;
    for (unsigned i = 0; i < count_; ++i)
      out |= static_cast<uint64_t>(__builtin_parityll(e & masks_[i])) << bits_[i];
    return out;
  }

 private:
  static const Element* bit_masks() {
    if constexpr (W == 0) return CANONICAL_BIT_MASKS.b8;
    if constexpr (W == 1) return CANONICAL_BIT_MASKS.b16;
    if constexpr (W == 2) return CANONICAL_BIT_MASKS.b32;
    if constexpr (W == 3) return CANONICAL_BIT_MASKS.b64;
  }

  uint64_t bit_mask_;
  bool per_bit_ = false;
  unsigned count_ = 0;
  uint8_t bits_[16];
  Element masks_[16];
};

// Adds w into acc[position_of_bit[b]] for every set bit b of `bits`, lowest first.
inline void scatter_bits(uint64_t bits, const std::array<uint8_t, 64>& position_of_bit, B128 w,
                         B128* acc, size_t lane_stride) {
  while (bits != 0) {
    const uint8_t q = position_of_bit[__builtin_ctzll(bits)];
    check(q < 64, "packed bit group position out of bounds");
    acc[q * lane_stride] += w;
    bits &= bits - 1;
  }
}

template <int W>
void canonical_group_planes(const ColumnStorage<packed_column_type(W)>* column, uint64_t column_len,
                            uint64_t start, uint64_t mask, uint64_t n, uint64_t bit_mask,
                            uint64_t out[64]);

// The canonical planes of the 64 rows start + i (ANDed with mask, below column_len) under the
// group's bit mask, as canonical_group_planes leaves them: the group's kept window when it can
// serve them (filling it on first use), else converted into `local`.
template <int W>
const uint64_t* group_window_planes(const ColumnStorage<packed_column_type(W)>* column,
                                    uint64_t column_len, uint64_t start, uint64_t mask,
                                    const BitGroup& g, uint64_t local[64]) {
  if (GroupPlaneCache* const kept = g.planes.cache.get()) {
    const GroupPlaneCache::Key key{column, column_len, mask, g.bit_mask, start & 63, W};
    const uint64_t* planes = kept->window(key, (start & mask) >> 6, [&](uint64_t* out) {
      canonical_group_planes<W>(column, column_len, start, mask, 64, g.bit_mask, out);
    });
    if (planes != nullptr) return planes;
  }
  canonical_group_planes<W>(column, column_len, start, mask, 64, g.bit_mask, local);
  return local;
}

// Groups reading more bits than this take their weighted runs through bit planes; fewer
// bits convert each element under its masks.
inline constexpr int PLANE_GROUP_BITS = 8;

// Canonical planes of the n <= 64 elements at rows start + i (every row ANDed with mask, then
// below column_len): out[b] holds canonical bit b of element i at bit i, for the bits b of
// bit_mask an element has.
template <int W>
void canonical_group_planes(const ColumnStorage<packed_column_type(W)>* column, uint64_t column_len,
                            uint64_t start, uint64_t mask, uint64_t n, uint64_t bit_mask,
                            uint64_t out[64]) {
  check(n <= 64, "packed bit group read out of bounds");
  uint64_t planes[64];
  for (uint64_t i = 0; i < n; ++i) {
    const uint64_t row = (start + i) & mask;
    check(row < column_len, "packed bit group read out of bounds");
    planes[i] = static_cast<uint64_t>(column[row]);
  }
  for (uint64_t i = n; i < 64; ++i) planes[i] = 0;
  packed_planes(planes, W);
  canonical_planes(planes, W, bit_mask, out);
}

// Bits first .. first + n - 1 of the planes are the rows pos0 .. pos0 + n - 1 of consecutive
// runs of sums.length rows (row p in run p / length): calls add(q, r, v) once for every bit b
// of the group (an element has) and run r these rows meet, q = position_of_bit[b] and v the
// sum of weight j over those rows j of run r here whose bit b is set, from the subset-sum
// tables a segment at a time. first, n and pos0 are multiples of the segment width.
template <int W, class Add>
void add_plane_runs(const uint64_t planes[64], uint64_t first, uint64_t n, uint64_t pos0,
                    const WeightSubsetSums& sums, const BitGroup& g, Add&& add) {
  const uint64_t length = sums.length;
  const unsigned seg = sums.seg_bits;
  check(length != 0 && (length & (length - 1)) == 0 && seg != 0 && seg <= 8 && length % seg == 0 &&
            first % seg == 0 && n % seg == 0 && pos0 % seg == 0 && first + n <= 64,
        "weighted bit runs: bad weight tables");
  const uint64_t seg_mask = (uint64_t{1} << seg) - 1;
  const unsigned length_log = static_cast<unsigned>(__builtin_ctzll(length));
  const unsigned seg_log = static_cast<unsigned>(__builtin_ctz(seg));
  for (uint64_t bits = g.bit_mask; bits != 0; bits &= bits - 1) {
    const unsigned b = static_cast<unsigned>(__builtin_ctzll(bits));
    if (b >= 8u << W) continue;  // no element has such a bit
    const uint8_t q = g.position_of_bit[b];
    check(q < 64, "packed bit group position out of bounds");
    const uint64_t plane = planes[b] >> first;
    // The segments of one run are summed here, one call per run.
    for (uint64_t k = 0; k < n;) {
      const uint64_t run = (pos0 + k) >> length_log;
      const uint64_t end = std::min(n, ((run + 1) << length_log) - pos0);
      B128 v = B128::zero();
      for (; k < end; k += seg) {
        const uint64_t pos = pos0 + k;
        v += sums.at((pos & (length - 1)) >> seg_log, (plane >> k) & seg_mask);
      }
      add(q, run, v);
    }
  }
}

// For runs r < runs of sums.length consecutive rows, run r starting at row start + r length
// (every row ANDed with mask, then below column_len): calls add(q, r, v) for every bit b of the
// group, q = position_of_bit[b] and v the sum of weight j over the rows j of the run whose
// element has canonical bit b set. Reads each element once; 64 elements at a time become bit
// planes (kept in the group's plane cache), and the weights of a plane's set bits come from the
// subset-sum tables.
template <int W, class Add>
void weighted_bit_runs(const ColumnStorage<packed_column_type(W)>* column, uint64_t column_len,
                       uint64_t start, uint64_t mask, uint64_t runs, const WeightSubsetSums& sums,
                       const BitGroup& g, Add&& add) {
  const uint64_t length = sums.length;
  const uint64_t total = runs * length;
  uint64_t planes[64];
  for (uint64_t p0 = 0; p0 < total; p0 += 64) {
    const uint64_t n = total - p0 < 64 ? total - p0 : 64;
    const uint64_t* window = planes;
    if (n == 64)
      window = group_window_planes<W>(column, column_len, start + p0, mask, g, planes);
    else
      canonical_group_planes<W>(column, column_len, start + p0, mask, n, g.bit_mask, planes);
    add_plane_runs<W>(window, 0, n, p0, sums, g, add);
  }
}

}  // namespace zintra
