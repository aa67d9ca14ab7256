/*
 * Turns the caller's C column records into a ColumnTrace that borrows their buffers. The table's
 * row count is settled first; then one pass checks each record and pushes it before looking at the
 * next. A fault in a later record discards the partly filled trace, and only a code and message
 * leave in the ImportResult. On success the trace moves into the result, and the caller's buffers
 * must outlive it.
 */
#include "driver/witness_import.h"

#include <bit>

#include "core/abort.h"
#include "statement/table_height.h"

namespace zintra {
namespace {

static_assert(MAX_TABLE_ROWS == ZINTRA_MAX_TABLE_ROWS, "the header names the library's limit");

std::string column_message(std::string_view table, size_t index, const std::string& rest) {
  return std::string(table) + ": column " + std::to_string(index) + ": " + rest;
}

// A Bit byte other than 0 or 1 would be read one way by the commitment and other ways by the
// provers, giving a proof that verifies nowhere.
bool bits_are_binary(const uint8_t* bytes, uint64_t len) {
  // ORing keeps any stray high bit: bytes 0, 1 and 2 give 3, and 3 & 0xfe is 2, so the column is
  // refused.
  uint8_t seen = 0;
  for (uint64_t i = 0; i < len; ++i) seen |= bytes[i];
  return (seen & 0xfe) == 0;
}

}  // namespace

ColumnTrace& ImportResult::trace() {
  check(ok(), "ImportResult::trace called on a failed import");
  return *trace_;
}

ImportResult import_witness_columns(std::span<const ZintraWitnessColumn> records, uint64_t num_rows,
                                    std::string_view table) {
  if (!std::has_single_bit(num_rows)) {
    return {ZINTRA_ERR_BAD_ARGUMENT, "num_rows must be a non-zero power of two"};
  }
  // A taller table is refused before any record is read: its buffers may not be that long.
  if (num_rows > MAX_TABLE_ROWS) {
    return {ZINTRA_ERR_BAD_ARGUMENT, "num_rows " + std::to_string(num_rows) +
                                         " exceeds the maximum table height " +
                                         std::to_string(MAX_TABLE_ROWS)};
  }
  // For a power of two the trailing zero count is its base-2 logarithm, so 8 rows pass 3 to
  // create.
  auto created = ColumnTrace::create(static_cast<uint64_t>(std::countr_zero(num_rows)));
  if (!created.ok()) {
    return {ZINTRA_ERR_BAD_ARGUMENT, "ColumnTrace::new: " + created.error().message()};
  }
  ColumnTrace trace = std::move(created).value();
  for (size_t i = 0; i < records.size(); ++i) {
    const ZintraWitnessColumn& r = records[i];
    // Null goes first because address 0 would pass the alignment test below.
    if (r.data == nullptr)
      return {ZINTRA_ERR_BAD_ARGUMENT, column_message(table, i, "data pointer is null")};
    if (r.num_rows != num_rows) {
      return {ZINTRA_ERR_ROW_COUNT,
              column_message(table, i,
                             "num_rows " + std::to_string(r.num_rows) + " != table num_rows " +
                                 std::to_string(num_rows))};
    }
    // Checked on the raw number, before the cast and the width lookup rely on it.
    if (!is_valid_column_type(r.col_type)) {
      return {ZINTRA_ERR_COLUMN_TYPE,
              column_message(table, i, "unknown col_type " + std::to_string(r.col_type))};
    }
    const auto type = static_cast<ColumnType>(r.col_type);
    const uint64_t width = column_type_bytes(type);
    if (reinterpret_cast<uintptr_t>(r.data) % width != 0) {
      return {
          ZINTRA_ERR_MISALIGNED,
          column_message(table, i, "pointer not aligned to " + std::to_string(width) + " bytes")};
    }
    // The one check that reads column contents, so it waits until pointer and row count have
    // passed.
    if (type == ColumnType::Bit &&
        !bits_are_binary(static_cast<const uint8_t*>(r.data), num_rows)) {
      return {ZINTRA_ERR_BAD_ARGUMENT,
              column_message(table, i, "Bit column contains non-binary value")};
    }
    // The row count matches the trace's, so the push cannot fail.
    Status pushed = trace.push_column(ColumnData::borrowed(type, r.data, num_rows));
    check(pushed.ok(), "witness import: column length mismatch after the row check");
  }
  return trace;
}

}  // namespace zintra
