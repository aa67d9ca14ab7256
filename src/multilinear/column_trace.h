// ColumnTrace: one table's columns over 2^num_vars rows; WitnessSet: the main table's trace
// followed by one trace per chiplet table.
//
// A column either owns its elements (the bundle's traces, tables the prover builds) or is a view
// of memory someone else owns (the caller's witness). Views are never written or freed. A trace
// with the wipe mark arms every owned column it takes, and its column list, on the wiping
// allocator: every element, the spare capacity of each buffer and the list are zeroed before
// they are released.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/result.h"
#include "core/wiping.h"
#include "field/b128.h"
#include "field/column_type.h"

namespace zintra {

class ColumnData {
 public:
  // An owned column of `len` zero elements.
  static ColumnData zeros(ColumnType type, uint64_t len);
  // An owned copy of `bytes`, a whole number of elements of `type` in their stored form.
  static ColumnData copy_of(ColumnType type, std::span<const uint8_t> bytes);
  // An owned B128 column that takes over `values` and its buffer (wiped on release when
  // `values` was).
  static ColumnData from_b128(WipedVector<B128> values);
  // A view of `len` elements of `type` at `data`.
  static ColumnData borrowed(ColumnType type, const void* data, uint64_t len);

  ColumnData(ColumnData&& o) noexcept;
  ColumnData& operator=(ColumnData&& o) noexcept;
  ColumnData(const ColumnData&) = delete;
  ColumnData& operator=(const ColumnData&) = delete;
  ~ColumnData() = default;

  ColumnType col_type() const { return type_; }
  uint64_t len() const { return len_; }
  uint64_t width() const { return column_type_bytes(type_); }
  uint64_t byte_len() const { return len_ * width(); }
  bool is_borrowed() const { return borrowed_; }
  // The elements in their stored little-endian form, aligned to the element width.
  const uint8_t* data() const { return data_; }
  std::span<const uint8_t> bytes() const { return {data_, byte_len()}; }
  // Writable elements of an owned column; aborts on a view.
  std::span<uint8_t> mutable_bytes();

 private:
  friend void arm_wipe(ColumnData& column);
  ColumnData(ColumnType type, uint64_t len, WipedVector<B128> owned);

  ColumnType type_ = ColumnType::Bit;
  uint64_t len_ = 0;
  bool borrowed_ = false;
  const uint8_t* data_ = nullptr;
  // 16-byte blocks holding the elements of an owned column; made unarmed, armed by a trace
  // with the wipe mark.
  WipedVector<B128> owned_;
};

// From now on the column's buffer, elements and spare capacity alike, is zeroed when it is
// released; the buffer stays where it is. A view is left untouched.
void arm_wipe(ColumnData& column);

class ColumnTrace {
 public:
  // An empty trace of 2^num_vars rows (`ColumnTrace::new`), or a Trace InvalidParameters error:
  // "num_vars too large" from 2^32 on, "num_rows overflow" from 64 on.
  static Result<ColumnTrace> create(uint64_t num_vars);
  // The same with the wipe mark set.
  static Result<ColumnTrace> with_wipe(uint64_t num_vars);

  ColumnTrace(ColumnTrace&& o) noexcept;
  ColumnTrace& operator=(ColumnTrace&& o) noexcept;
  ColumnTrace(const ColumnTrace&) = delete;
  ColumnTrace& operator=(const ColumnTrace&) = delete;
  ~ColumnTrace() { release(); }

  // Appends a column of exactly 2^num_vars elements, else ColumnLengthMismatch (expected,
  // got); a refused column is released (zeroed first under the wipe mark), the trace unchanged.
  Status push_column(ColumnData column);

  std::span<const ColumnData> columns() const { return columns_; }
  const ColumnData& column(size_t index) const;  // aborts past the end
  size_t num_columns() const { return columns_.size(); }
  uint64_t num_vars() const { return num_vars_; }
  uint64_t num_rows() const { return uint64_t{1} << num_vars_; }
  bool wipe() const { return wipe_; }

 private:
  ColumnTrace(uint64_t num_vars, bool wipe)
      : columns_(WipingAllocator<ColumnData>(wipe ? Wipe::On : Wipe::Off)),
        num_vars_(num_vars),
        wipe_(wipe) {}
  static Result<ColumnTrace> make(uint64_t num_vars, bool wipe);
  // Releases the columns (zeroed under the wipe mark) and the list.
  void release();

  WipedVector<ColumnData> columns_;
  uint64_t num_vars_ = 0;
  bool wipe_ = false;
};

struct WitnessSet {
  ColumnTrace main;
  std::vector<ColumnTrace> chiplets;
};

WitnessSet attach_chiplet_traces(ColumnTrace main, std::vector<ColumnTrace> chiplets);

// A column's bytes as the commitment and LogUp code read them.
struct ColumnByteView {
  const uint8_t* data;
  uint64_t byte_len;  // len × width
  uint64_t width;     // element width in bytes
};
std::vector<ColumnByteView> column_byte_views(std::span<const ColumnData> columns);

// Appends the element at `row` in its stored little-endian form (width bytes); aborts when
// `row` is past the end.
void encode_cell(const ColumnData& column, uint64_t row, std::vector<uint8_t>& out);

}  // namespace zintra
