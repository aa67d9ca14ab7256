/*
 * Turns problem sources into tagged records and reads field elements out of them by row, computing
 * values on demand instead of first expanding them. make_source_state chooses the tag and fills
 * the fields that tag uses; source_entry then dispatches on the tag for one row, and read_pair
 * does so for two neighbouring rows, sharing work where the form allows. Combinations hold no
 * values of their own and are evaluated from other sources in the same list, while lazy forms
 * weight base entries by a tensor shared by the whole call. DenseList supplies owned storage that
 * is wiped on release.
 */
#include "sumcheck/source_state.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "core/abort.h"
#include "core/huge_pages.h"
#include "core/wiping.h"
#include "field/column_element.h"
#include "multilinear/combination_value.h"
#include "multilinear/poly_variant.h"

namespace zintra {

// A zero count yields a null pointer, so callers must not expect storage for an empty list. The
// length check runs before the multiplication, which therefore cannot overflow.
std::shared_ptr<B128[]> allocate_dense_storage(size_t count) {
  if (count == 0) return {};
  // A fold's lists are read a block at a time across thousands of lists: on 4 KiB pages every
  // list would cost its own page walk.
  check(count <= SIZE_MAX / (2 * sizeof(B128)), "sumcheck dense list too long");
  void* p = allocate_huge_aware(count * sizeof(B128));
  return std::shared_ptr<B128[]>(static_cast<B128*>(p), [](B128* q) { std::free(q); });
}

// The vector is moved into a shared holder, and entries_ points at its buffer while sharing
// ownership of the holder, so the buffer lives until the last share goes.
DenseList::DenseList(std::vector<B128> values) {
  auto holder = std::make_shared<std::vector<B128>>(std::move(values));
  size_ = slice_ = holder->size();
  entries_ = std::shared_ptr<B128>(holder, holder->data());
}

// The pointer is moved to the slice's start but keeps the whole allocation alive. Slices of one
// allocation must not overlap, because each list zeroes its own slice on release.
DenseList::DenseList(std::shared_ptr<B128[]> storage, size_t offset, size_t size)
    : entries_(storage, storage.get() + offset), size_(size), slice_(size) {}

// Only the live entries are copied: after a shrink from 8 to 4, the copy has both size_ and slice_
// equal to 4. An empty source leaves entries_ null.
DenseList::DenseList(const DenseList& other) : size_(other.size_), slice_(other.size_) {
  if (size_ == 0) return;
  std::shared_ptr<B128[]> storage = allocate_dense_storage(size_);
  std::memcpy(static_cast<void*>(storage.get()), other.data(), size_ * sizeof(B128));
  entries_ = std::shared_ptr<B128>(storage, storage.get());
}

DenseList::~DenseList() { release(); }

// The wipe covers slice_ rather than size_, so entries cut off by shrink are zeroed too. It must
// precede the reset, which may free the memory. The two counts are left stale; the move assignment
// overwrites them right after.
void DenseList::release() noexcept {
  if (entries_ != nullptr && slice_ != 0)
    wipe_before_release(entries_.get(), slice_ * sizeof(B128));
  entries_.reset();
}

DenseList& DenseList::operator=(const DenseList& other) {
  // The temporary copy is complete before the move assignment wipes the old entries, so a failed
  // allocation leaves this list unchanged.
  if (this != &other) *this = DenseList(other);
  return *this;
}

// The source ends up null with both counts zero, so its destructor has nothing to wipe.
DenseList::DenseList(DenseList&& other) noexcept
    : entries_(std::move(other.entries_)),
      size_(std::exchange(other.size_, 0)),
      slice_(std::exchange(other.slice_, 0)) {}

DenseList& DenseList::operator=(DenseList&& other) noexcept {
  // Without this test a self-move would zero and drop the list's own entries.
  if (this == &other) return *this;
  release();
  entries_ = std::move(other.entries_);
  size_ = std::exchange(other.size_, 0);
  slice_ = std::exchange(other.slice_, 0);
  return *this;
}

// Only size_ changes. slice_ keeps the original extent so that release still reaches the dropped
// tail.
void DenseList::shrink(size_t n) {
  check(n <= size_, "sumcheck dense list shrunk past its length");
  size_ = n;
}

namespace {

constexpr std::string_view OUT_OF_BOUNDS = "sumcheck source read out of bounds";

inline void bound(bool ok) { check(ok, OUT_OF_BOUNDS); }

// Entry j of a lazy form: sum over t < 2^k of T[t] * v((shift + j 2^k + t) AND mask).
template <class ValueAt>
B128 lazy_entry(const SourceState& s, std::span<const B128> tensor, uint64_t j, ValueAt v) {
  // The tensor must hold at least 2^folds weights. With folds = 2, shift = 1, mask = 7 and j = 1,
  // the positions read are 5, 6, 7 and then 0, the mask wrapping the last one.
  const uint64_t span = uint64_t{1} << s.folds;
  bound(span <= tensor.size());
  B128 acc;
  for (uint64_t t = 0; t < span; ++t) {
    const uint64_t pos = (s.shift + (j << s.folds) + t) & s.mask;
    bound(pos < s.data_len);
    acc += v(pos, tensor[t]);
  }
  return acc;
}

// Also bounds-checks g, so an index taken from a combination's list is tested before its source is
// touched.
bool is_combination(std::span<const SourceState> sources, uint64_t g) {
  bound(g < sources.size());
  return sources[g].tag == source_tag::LINEAR_COMBINATION;
}

CombinationParts parts_of(const SourceState& s) { return {s.lc_indices, s.lc_coeffs}; }

// The two entries of a row pair, as one value of a combination walk.
struct EntryPair {
  B128 a, b;
  EntryPair& operator+=(const EntryPair& o) {
    a += o.a;
    b += o.b;
    return *this;
  }
  friend EntryPair operator*(B128 c, const EntryPair& p) { return {c * p.a, c * p.b}; }
};

// Bit k of j, lowest first, selects the factor point[k] when set and point[k] + 1 when clear. For
// two coordinates and j = 2 the result is scale * (point[0] + 1) * point[1]. The limit of 64 keeps
// the shift of j defined.
B128 eq_entry(const SourceState& s, uint64_t j) {
  B128 acc = s.scale;
  for (size_t k = 0; k < s.point.size() && k < 64; ++k)
    acc *= ((j >> k) & 1) ? s.point[k] : s.point[k] + B128::one();
  return acc;
}

}  // namespace

uint64_t SourceState::len() const {
  using namespace source_tag;
  switch (tag) {
    case DENSE:
      return dense.size();
    case SCALED_EQ:
      // Shifting by 64 or more is undefined, so such a length saturates at the largest uint64_t.
      return point.size() >= 64 ? ~uint64_t{0} : uint64_t{1} << point.size();
    case LAST_ROW_ADJUST:
      return rows;
    case BIT_XOR:
      return slices.empty() ? 0 : slices[0].size();
    case LAZY_VALUES:
      return cur_len;
    case LINEAR_COMBINATION:
      return 0;
    default:
      break;
  }
  // Tag families are base plus type code, so a range test identifies them. Gathered and strided
  // sources have lengths unrelated to their data; the views that reach the last return have one
  // entry per data element.
  if (tag >= GATHERED && tag < GATHERED + 6) return index_len;
  if (tag >= STRIDED && tag < STRIDED + 6) return strided_len;
  if (tag >= LAZY_BIT && tag < LAZY_BIT + 4) return cur_len;
  return data_len;
}

B128 source_entry(std::span<const SourceState> sources, std::span<const B128> tensor, size_t f,
                  uint64_t j) {
  using namespace source_tag;
  bound(f < sources.size());
  const SourceState& s = sources[f];
  const uint32_t tag = s.tag;
  switch (tag) {
    case VALUES:
      bound(j < s.data_len);
      return static_cast<const B128*>(s.data)[j];
    case VALUES_NEXT_ROW:
      bound(s.data_len != 0);
      // The mask wraps the last row to the first: with length 8, j = 7 reads entry 0. This needs a
      // power-of-two length. A zero length would turn the mask into all ones, hence the check
      // before it.
      return static_cast<const B128*>(s.data)[(j + 1) & (s.data_len - 1)];
    case DENSE:
      bound(j < s.dense.size());
      return s.dense[j];
    case SCALED_EQ:
      return eq_entry(s, j);
    case LAST_ROW_ADJUST:
      // scale already holds the complete last-row value, so nothing is added here.
      return j == s.rows - 1 ? s.scale : B128::one();
    // Adding bits is xor, so the result is the parity of row j across the slices, placed in the
    // low word. No slices give zero.
    case BIT_XOR: {
      uint64_t parity = 0;
      for (const BitSlice& slice : s.slices) {
        bound(j < slice.size());
        parity ^= bit_of_byte(slice[j]);
      }
      return B128(parity, 0);
    }
    case LAZY_VALUES: {
      const B128* base = static_cast<const B128*>(s.data);
      return lazy_entry(s, tensor, j, [&](uint64_t pos, B128 w) { return w * base[pos]; });
    }
    // The walk asks which sources are themselves combinations, fetches their indices and
    // coefficients, and reads the other sources by calling back into this function at the same row
    // j.
    case LINEAR_COMBINATION:
      return combination_value<B128>(
          f, [&](uint64_t g) { return is_combination(sources, g); },
          [&](uint64_t g) { return parts_of(sources[g]); },
          [&](uint64_t g) { return source_entry(sources, tensor, g, j); });
    default:
      break;
  }
  if (tag >= EXPAND_BIT && tag < EXPAND_BIT + 4) {
    bound(j < s.data_len);
    // Subtracting the family's base recovers the width code, and the visitor turns it into a
    // compile-time type for the bit read.
    return visit_packed_type(packed_column_type(tag - EXPAND_BIT), [&](auto t) {
      return B128(canonical_bit_at<t>(s.data, j, s.bit), 0);
    });
  }
  if (tag >= EXPAND_BIT_NEXT_ROW && tag < EXPAND_BIT_NEXT_ROW + 4) {
    bound(s.data_len != 0);
    const uint64_t row = (j + 1) & (s.data_len - 1);
    return visit_packed_type(packed_column_type(tag - EXPAND_BIT_NEXT_ROW), [&](auto t) {
      return B128(canonical_bit_at<t>(s.data, row, s.bit), 0);
    });
  }
  if (tag >= LAZY_BIT && tag < LAZY_BIT + 4) {
    return visit_packed_type(packed_column_type(tag - LAZY_BIT), [&](auto type) {
      return lazy_entry(s, tensor, j, [&](uint64_t pos, B128 t) {
        // Negating the bit gives all ones for 1 and zero for 0, so the weight is kept or cleared
        // without a field multiplication or a branch.
        const uint64_t mask = 0 - canonical_bit_at<type>(s.data, pos, s.bit);
        return B128(t.lo & mask, t.hi & mask);
      });
    });
  }
  if (tag >= GATHERED && tag < GATHERED + 6) {
    // Two checks are needed: j against the index list, then the index found there against the
    // data.
    bound(j < s.index_len);
    const uint64_t i = s.index[j];
    bound(i < s.data_len);
    return visit_column_type(ColumnType(tag - GATHERED),
                             [&](auto t) { return lift_at<t>(s.data, i); });
  }
  if (tag >= STRIDED && tag < STRIDED + 6) {
    const uint64_t i = s.offset + j * s.stride;
    // Rows past the data read as zero instead of aborting. With offset 1, stride 4 and 8 elements,
    // rows 0 and 1 read elements 1 and 5, and row 2 would need element 9, so it is zero.
    if (i >= s.data_len) return B128::zero();
    return visit_column_type(ColumnType(tag - STRIDED),
                             [&](auto t) { return lift_at<t>(s.data, i); });
  }
  if (tag >= ROTATED && tag < ROTATED + 6) {
    bound(s.data_len != 0);
    const uint64_t i = (s.offset + j) & (s.data_len - 1);
    return visit_column_type(ColumnType(tag - ROTATED),
                             [&](auto t) { return lift_at<t>(s.data, i); });
  }
  if (tag >= COLUMN && tag < COLUMN + 6) {
    bound(j < s.data_len);
    return visit_column_type(ColumnType(tag - COLUMN),
                             [&](auto t) { return lift_at<t>(s.data, j); });
  }
  if (tag >= COLUMN_NEXT_ROW && tag < COLUMN_NEXT_ROW + 6) {
    bound(s.data_len != 0);
    const uint64_t i = (j + 1) & (s.data_len - 1);
    return visit_column_type(ColumnType(tag - COLUMN_NEXT_ROW),
                             [&](auto t) { return lift_at<t>(s.data, i); });
  }
  unreachable("sumcheck source tag");
}

// j must be even: the special cases below rely on its lowest bit being clear, and an odd j would
// give them wrong pairs.
std::pair<B128, B128> read_pair(std::span<const SourceState> sources, std::span<const B128> tensor,
                                size_t f, uint64_t j) {
  using namespace source_tag;
  bound(f < sources.size());
  const SourceState& s = sources[f];
  switch (s.tag) {
    case SCALED_EQ: {
      if (s.point.empty()) return {s.scale, s.scale};
      B128 p = s.scale;
      // The two rows differ only in bit 0, so the factors for coordinates 1 and up are multiplied
      // once and coordinate 0 then splits the product into both entries.
      for (size_t k = 1; k < s.point.size() && k < 64; ++k)
        p *= ((j >> k) & 1) ? s.point[k] : s.point[k] + B128::one();
      return {p * (s.point[0] + B128::one()), p * s.point[0]};
    }
    case LAST_ROW_ADJUST:
      // The last row has an odd index, so it can only be the second of a pair. With 8 rows that is
      // the pair at j = 6.
      return {B128::one(), j == s.rows - 2 ? s.scale : B128::one()};
    case LINEAR_COMBINATION: {
      const EntryPair p = combination_value<EntryPair>(
          f, [&](uint64_t g) { return is_combination(sources, g); },
          [&](uint64_t g) { return parts_of(sources[g]); },
          [&](uint64_t g) {
            const auto [a, b] = read_pair(sources, tensor, g, j);
            return EntryPair{a, b};
          });
      return {p.a, p.b};
    }
    default:
      return {source_entry(sources, tensor, f, j), source_entry(sources, tensor, f, j + 1)};
  }
}

}  // namespace zintra

namespace zintra {

// s must arrive default-constructed, since only fields relevant to the source's kind are set
// beyond the common ones. The borrowed data must outlive s.
void make_source_state(const PolyVariant& v, CombinationLists& lists, SourceState& s) {
  using namespace source_tag;
  const uint64_t t = v.tag;
  s.data = v.data;
  s.data_len = v.count;
  s.bit = v.bit;
  s.offset = v.offset;
  s.stride = v.stride;
  if (t == PolyVariant::TAG_VALUES || t == PolyVariant::TAG_VALUES_NEXT_ROW) {
    s.tag = static_cast<uint32_t>(t);
  } else if (t == PolyVariant::TAG_SCALED_EQ) {
    s.tag = SCALED_EQ;
    s.scale = v.scale;
    s.point = v.point;
  } else if (t == PolyVariant::TAG_BIT_XOR) {
    s.tag = BIT_XOR;
    // Folds read every slice over the first one's length.
    for (const auto& c : v.columns)
      check(c.size() == v.columns.front().size(),
            "sumcheck BitXor source with slices of different lengths");
    s.slices.assign(v.columns.begin(), v.columns.end());
  } else if (t == PolyVariant::TAG_LAST_ROW_ADJUST) {
    check(v.n < 64, "sumcheck last-row source of 64 or more variables");
    s.tag = LAST_ROW_ADJUST;
    s.rows = uint64_t{1} << v.n;
    // Stores the value the last row will return, v.scale + 1; the other rows return 1.
    s.scale = v.scale + B128::one();
  } else if (t == PolyVariant::TAG_LINEAR_COMBINATION) {
    s.tag = LINEAR_COMBINATION;
    const size_t k = v.combination_indices.size();
    const size_t m = v.coefficients.size();
    // Growing a list would move the entries earlier sources' spans point at.
    check(lists.indices.capacity() - lists.indices.size() >= k &&
              lists.coeffs.capacity() - lists.coeffs.size() >= m &&
              lists.lanes.capacity() - lists.lanes.size() >= m,
          "sumcheck combination lists without room for a combination");
    const size_t i0 = lists.indices.size();
    // c0 serves both coeffs and lanes, which must therefore have equal lengths on entry. Each
    // combination adds m entries to both, which keeps them in step.
    const size_t c0 = lists.coeffs.size();
    lists.indices.insert(lists.indices.end(), v.combination_indices.begin(),
                         v.combination_indices.end());
    lists.coeffs.insert(lists.coeffs.end(), v.coefficients.begin(), v.coefficients.end());
    for (const B128& c : v.coefficients) lists.lanes.push_back(LaneRow::broadcast(c));
    s.lc_indices = std::span<const uint64_t>(lists.indices).subspan(i0, k);
    s.lc_coeffs = std::span<const B128>(lists.coeffs).subspan(c0, m);
    s.lc_lanes = std::span<const LaneRow>(lists.lanes).subspan(c0, m);
  } else if ((t >= 3 && t <= 6) || (t >= 9 && t <= 42)) {
    s.tag = static_cast<uint32_t>(t + 1);
    s.index = v.indices;
    s.index_len = v.indices_count;
    s.strided_len = v.length;
  } else {
    unreachable("sumcheck source of an unknown kind");
  }
}

}  // namespace zintra
