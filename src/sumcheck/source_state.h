// SourceState: the working form of one sumcheck source inside the round engine. It starts as
// a read-only view of the caller's data (built from the problem's PolyVariant), is read in
// row pairs by the round evaluation, and is replaced by lazily folded or dense forms as the
// rounds bind its variables. The tag numbers are fixed: chiplet kernels test them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "field/b128.h"
#include "sumcheck/lane_row.h"

namespace zintra {

struct PolyVariant;

namespace source_tag {
inline constexpr uint32_t VALUES = 0;
inline constexpr uint32_t VALUES_NEXT_ROW = 1;
inline constexpr uint32_t DENSE = 2;
inline constexpr uint32_t SCALED_EQ = 3;
inline constexpr uint32_t EXPAND_BIT = 4;  // + width code (B8, B16, B32, B64)
inline constexpr uint32_t LAST_ROW_ADJUST = 8;
inline constexpr uint32_t BIT_XOR = 9;
inline constexpr uint32_t GATHERED = 10;             // + ColumnType (Bit .. B128)
inline constexpr uint32_t STRIDED = 16;              // + ColumnType
inline constexpr uint32_t ROTATED = 22;              // + ColumnType
inline constexpr uint32_t COLUMN = 28;               // + ColumnType
inline constexpr uint32_t COLUMN_NEXT_ROW = 34;      // + ColumnType
inline constexpr uint32_t EXPAND_BIT_NEXT_ROW = 40;  // + width code
inline constexpr uint32_t LAZY_BIT = 44;             // + width code
inline constexpr uint32_t LAZY_VALUES = 48;
inline constexpr uint32_t LINEAR_COMBINATION = 49;
inline constexpr uint32_t COUNT = 50;

// The twelve tags whose values are 0 or 1 on every row.
inline constexpr bool is_bit_valued(uint32_t t) {
  return (t >= EXPAND_BIT && t < EXPAND_BIT + 4) || t == GATHERED || t == ROTATED || t == COLUMN ||
         t == COLUMN_NEXT_ROW || (t >= EXPAND_BIT_NEXT_ROW && t < LAZY_BIT);
}
}  // namespace source_tag

// The entries of a Dense source. Lists made by one fold share one allocation (on huge pages
// where the system offers them, so a block that reads thousands of lists touches few pages);
// each list reads and writes only its own slice and folds in place. Copies own their entries.
// The entries are folded witness values: a list zeroes its whole slice when it lets it go (on
// destruction or assignment), so the folds that replace a fold's lists wipe them side by side.
class DenseList {
 public:
  DenseList() = default;
  // Takes the vector's buffer over (no copy).
  DenseList(std::vector<B128> values);  // NOLINT: implicit, a list from a vector
  // Entries [offset, offset + size) of a shared allocation.
  DenseList(std::shared_ptr<B128[]> storage, size_t offset, size_t size);
  DenseList(const DenseList& other);
  DenseList& operator=(const DenseList& other);
  DenseList(DenseList&& other) noexcept;
  DenseList& operator=(DenseList&& other) noexcept;
  ~DenseList();

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  B128* data() { return entries_.get(); }
  const B128* data() const { return entries_.get(); }
  B128& operator[](size_t i) { return entries_.get()[i]; }
  const B128& operator[](size_t i) const { return entries_.get()[i]; }
  const B128* begin() const { return data(); }
  const B128* end() const { return data() + size_; }
  // Keeps the first n <= size() entries.
  void shrink(size_t n);

 private:
  // Zeroes the slice and drops the share of the allocation.
  void release() noexcept;

  std::shared_ptr<B128> entries_;  // shares the allocation's ownership
  size_t size_ = 0;
  size_t slice_ = 0;  // the entries of its slice, size_ before any shrink
};

// Uninitialised storage for `count` entries, one allocation; advised onto huge pages when it
// spans several.
std::shared_ptr<B128[]> allocate_dense_storage(size_t count);

// A borrowed Bit column of a BitXor source.
using BitSlice = std::span<const uint8_t>;

// One tagged record; each variant uses the fields its comment names.
struct SourceState {
  uint32_t tag = source_tag::DENSE;

  // Borrowed data: the value list, column or packed column of the view and lazy variants.
  const void* data = nullptr;
  uint64_t data_len = 0;
  // Gathered: the borrowed index list.
  const uint64_t* index = nullptr;
  uint64_t index_len = 0;
  // Strided (offset, stride, length) and Rotated (offset).
  uint64_t offset = 0;
  uint64_t stride = 0;
  uint64_t strided_len = 0;
  // ExpandBit, ExpandBitNextRow, LazyBit: the canonical bit read.
  uint64_t bit = 0;
  // Lazy forms: shift (0, or 1 for next-row bases), folds absorbed k, current length and
  // mask (base length - 1).
  uint64_t shift = 0;
  uint64_t folds = 0;
  uint64_t cur_len = 0;
  uint64_t mask = 0;
  // ScaledEq: the scale c. LastRowAdjust: the last-row value, with rows = L.
  B128 scale;
  uint64_t rows = 0;
  // ScaledEq: the remaining point coordinates, lowest variable first.
  std::vector<B128> point;
  // Dense: the owned values.
  DenseList dense;
  // BitXor: the slices.
  std::vector<BitSlice> slices;
  // LinearCombination: source indices, coefficients and their four-lane copies, in the
  // combination lists of the state that holds the source.
  std::span<const uint64_t> lc_indices;
  std::span<const B128> lc_coeffs;
  std::span<const LaneRow> lc_lanes;

  // Number of entries of the source (0 for a combination, which is never folded).
  uint64_t len() const;
};

// The combination lists of all sources of one state, one allocation per list instead of
// three per combination. Reserved up front: the sources' spans point into them.
struct CombinationLists {
  std::vector<uint64_t> indices;
  std::vector<B128> coeffs;
  std::vector<LaneRow> lanes;
};

// Makes the default-constructed `out` the working form of a problem source (copies only the
// eq point and the BitXor slice list, and appends a combination's lists to `lists`, whose
// reserved room must hold them; views borrow the caller's data). Built in place: a source is
// a large record to move.
void make_source_state(const PolyVariant& source, CombinationLists& lists, SourceState& out);

// Entry j of source f. `sources` is the state's list (combinations read the sources they
// name), `tensor` the pending-challenge tensor (lazy forms). Reads outside the data abort.
B128 source_entry(std::span<const SourceState> sources, std::span<const B128> tensor, size_t f,
                  uint64_t j);

// Entries (j, j + 1) of source f for an even j: the row pair j / 2.
std::pair<B128, B128> read_pair(std::span<const SourceState> sources, std::span<const B128> tensor,
                                size_t f, uint64_t j);

}  // namespace zintra
