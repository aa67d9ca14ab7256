/*
 * Copies borrowed columns into a trace that owns its data, so the source buffers may go away
 * afterwards.
 */
#include "testkit/statement_trace.h"

#include <bit>
#include <stdexcept>
#include <string>

namespace zintra::test {

ColumnTrace owned_trace(uint64_t rows, std::span<const ColumnData> columns, std::string_view what) {
  // The count of trailing zeros is the base-2 logarithm for a power of two: 8 rows give 3.
  Result<ColumnTrace> t = ColumnTrace::create(static_cast<uint64_t>(std::countr_zero(rows)));
  if (!t.ok()) throw std::logic_error(std::string(what) + ": trace");
  for (const ColumnData& c : columns) {
    if (!t.value().push_column(ColumnData::copy_of(c.col_type(), c.bytes())).ok()) {
      throw std::logic_error(std::string(what) + ": column length");
    }
  }
  return std::move(t).value();
}

}  // namespace zintra::test
