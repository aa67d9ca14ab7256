/*
 * Stores trace columns as typed byte arrays, either owned in 16-byte blocks or borrowed from the
 * caller, and collects columns of equal length into a trace. A column's data pointer aliases its
 * owned buffer, so moves must hand over that buffer rather than copy it. Owned columns from the
 * zeroing and copying factories start without wiping; a trace created with the wipe mark arms them
 * on push, and its own release then zeroes them.
 */
#include "multilinear/column_trace.h"

#include <cstring>
#include <limits>
#include <utility>

#include "core/abort.h"

namespace zintra {
namespace {

// Number of 16-byte blocks that hold `len` elements of `type`; aborts on sizes no buffer holds.
size_t blocks_for(ColumnType type, uint64_t len) {
  const uint64_t width = column_type_bytes(type);
  // Keeps len * width + 15 from wrapping. The 15 rounds up to whole blocks: 5 elements of 4 bytes
  // take (20 + 15) / 16 = 2 blocks.
  check(len <= (std::numeric_limits<uint64_t>::max() - 15) / width, "column too large");
  const uint64_t blocks = (len * width + 15) / 16;
  check(blocks <= WipedVector<B128>().max_size(), "column too large");
  return static_cast<size_t>(blocks);
}

// Columns start unarmed: a trace with the wipe mark arms those it takes.
WipedVector<B128> unarmed_blocks(size_t count) {
  return WipedVector<B128>(count, WipingAllocator<B128>(Wipe::Off));
}

}  // namespace

ColumnData::ColumnData(ColumnType type, uint64_t len, WipedVector<B128> owned)
    : type_(type), len_(len), owned_(std::move(owned)) {
  // Taken from owned_, since the parameter has already been moved from.
  data_ = reinterpret_cast<const uint8_t*>(owned_.data());
}

ColumnData ColumnData::zeros(ColumnType type, uint64_t len) {
  return ColumnData(type, len, unarmed_blocks(blocks_for(type, len)));
}

ColumnData ColumnData::copy_of(ColumnType type, std::span<const uint8_t> bytes) {
  const uint64_t width = column_type_bytes(type);
  check(bytes.size() % width == 0, "column bytes are not a whole number of elements");
  ColumnData column = zeros(type, bytes.size() / width);
  // Bytes after the copied data in the last block stay zero. The empty case is skipped because
  // memcpy must not be given a null pointer, even for zero bytes.
  if (!bytes.empty()) std::memcpy(column.owned_.data(), bytes.data(), bytes.size());
  return column;
}

ColumnData ColumnData::from_b128(WipedVector<B128> values) {
  // Read before the move, which leaves values without its elements.
  const uint64_t len = values.size();
  return ColumnData(ColumnType::B128, len, std::move(values));
}

// Keeps only the pointer: the caller's memory must outlive the column, and arm_wipe leaves it
// untouched.
ColumnData ColumnData::borrowed(ColumnType type, const void* data, uint64_t len) {
  ColumnData column(type, len, unarmed_blocks(0));
  column.borrowed_ = true;
  column.data_ = static_cast<const uint8_t*>(data);
  return column;
}

// The source ends up with length 0 and a null pointer, so it cannot reach the buffer it gave away.
// data_ stays valid because moving a vector keeps its storage.
ColumnData::ColumnData(ColumnData&& o) noexcept
    : type_(o.type_),
      len_(std::exchange(o.len_, 0)),
      borrowed_(std::exchange(o.borrowed_, false)),
      data_(std::exchange(o.data_, nullptr)),
      owned_(std::move(o.owned_)) {}

ColumnData& ColumnData::operator=(ColumnData&& o) noexcept {
  if (this != &o) {
    type_ = o.type_;
    len_ = std::exchange(o.len_, 0);
    borrowed_ = std::exchange(o.borrowed_, false);
    data_ = std::exchange(o.data_, nullptr);
    owned_ = std::move(o.owned_);
    // A vector that was moved from by assignment has unspecified contents; clearing it matches the
    // zero length set above.
    o.owned_.clear();
  }
  return *this;
}

std::span<uint8_t> ColumnData::mutable_bytes() {
  check(!borrowed_, "borrowed column data is read only");
  // Covers the elements only, not the padding of the last block.
  return {reinterpret_cast<uint8_t*>(owned_.data()), byte_len()};
}

void arm_wipe(ColumnData& column) {
  if (column.borrowed_) return;
  // Equal allocators: the buffer moves over as it is, under an allocator that wipes it.
  column.owned_ = WipedVector<B128>(std::move(column.owned_), WipingAllocator<B128>(Wipe::On));
}

Result<ColumnTrace> ColumnTrace::make(uint64_t num_vars, bool wipe) {
  // Must come before the test against 64, which would otherwise catch these values too. A num_vars
  // of 100 passes here and fails there; 63 is the largest accepted.
  if (num_vars >= (uint64_t{1} << 32)) {
    return ProverError::trace_invalid_parameters("num_vars too large");
  }
  if (num_vars >= 64) return ProverError::trace_invalid_parameters("num_rows overflow");
  return ColumnTrace(num_vars, wipe);
}

Result<ColumnTrace> ColumnTrace::create(uint64_t num_vars) { return make(num_vars, false); }

Result<ColumnTrace> ColumnTrace::with_wipe(uint64_t num_vars) { return make(num_vars, true); }

ColumnTrace::ColumnTrace(ColumnTrace&& o) noexcept
    : columns_(std::move(o.columns_)), num_vars_(o.num_vars_), wipe_(o.wipe_) {
  o.columns_.clear();
}

ColumnTrace& ColumnTrace::operator=(ColumnTrace&& o) noexcept {
  if (this != &o) {
    // Runs while wipe_ still describes the old columns; after the assignments below they could be
    // dropped under the other trace's mark.
    release();
    columns_ = std::move(o.columns_);
    o.columns_.clear();
    num_vars_ = o.num_vars_;
    wipe_ = o.wipe_;
  }
  return *this;
}

// Swaps the list into a temporary that dies at the end of the statement, which frees the storage
// as well; clear() would keep the capacity.
void ColumnTrace::release() {
  // Under the wipe mark the columns and the list are armed: destroying them zeroes them.
  WipedVector<ColumnData>(WipingAllocator<ColumnData>(wipe_ ? Wipe::On : Wipe::Off))
      .swap(columns_);
}

Status ColumnTrace::push_column(ColumnData column) {
  if (column.len() != num_rows()) {
    const uint64_t got = column.len();
    if (wipe_) arm_wipe(column);  // zeroed as it goes out of scope
    return ProverError::column_length_mismatch(num_rows(), got);
  }
  // Armed before it joins the list, so the column is wiped whenever the trace drops it.
  if (wipe_) arm_wipe(column);
  columns_.push_back(std::move(column));
  return {};
}

// The reference can dangle after the next push_column, which may reallocate the list.
const ColumnData& ColumnTrace::column(size_t index) const {
  check(index < columns_.size(), "column index past the end of the trace");
  return columns_[index];
}

WitnessSet attach_chiplet_traces(ColumnTrace main, std::vector<ColumnTrace> chiplets) {
  return WitnessSet{std::move(main), std::move(chiplets)};
}

// The views point into the columns' buffers and are valid only while those live.
std::vector<ColumnByteView> column_byte_views(std::span<const ColumnData> columns) {
  std::vector<ColumnByteView> views;
  views.reserve(columns.size());
  for (const ColumnData& c : columns) views.push_back({c.data(), c.byte_len(), c.width()});
  return views;
}

// Appends the cell's bytes as they lie in memory, after whatever out already holds.
void encode_cell(const ColumnData& column, uint64_t row, std::vector<uint8_t>& out) {
  check(row < column.len(), "encode_cell: row past the end of the column");
  const uint64_t width = column.width();
  const uint8_t* cell = column.data() + row * width;
  out.insert(out.end(), cell, cell + width);
}

}  // namespace zintra
