// Import of the caller's witness columns: the C records become a ColumnTrace of views into the
// caller's buffers, after the checks whose failures the C interface reports as codes 1 to 4.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "multilinear/column_trace.h"
#include "zintra.h"

namespace zintra {

// The imported trace, or the result code and message of the first failed check.
class [[nodiscard]] ImportResult {
 public:
  ImportResult(ColumnTrace trace) : trace_(std::move(trace)) {}  // NOLINT
  ImportResult(int32_t code, std::string message) : code_(code), message_(std::move(message)) {}

  bool ok() const { return trace_.has_value(); }
  int32_t code() const { return code_; }  // ZINTRA_OK on success
  const std::string& message() const { return message_; }
  ColumnTrace& trace();  // aborts on a failed import

 private:
  std::optional<ColumnTrace> trace_;
  int32_t code_ = ZINTRA_OK;
  std::string message_;
};

// Checks, in this order: `num_rows` is a non-zero power of two (code 1) and at most
// ZINTRA_MAX_TABLE_ROWS (code 1); then for each record in order: data not NULL (1), its
// num_rows equal to the table's (3), col_type at most 5 (4), data aligned to the element width
// (2), every byte of a Bit column 0 or 1 (1). The first failure is reported; a column's message
// starts with `table` ("main_witness: column 50: ..."). Nothing is copied and the caller's
// memory is only read: exactly records.size() records, which the caller has checked against
// the table's layout.
ImportResult import_witness_columns(std::span<const ZintraWitnessColumn> records, uint64_t num_rows,
                                    std::string_view table);

}  // namespace zintra
