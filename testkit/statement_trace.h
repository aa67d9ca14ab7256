// The traces of the test kit's statements: owned copies of column views in a trace of a given
// height.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "multilinear/column_trace.h"

namespace zintra::test {

// A trace of `rows` rows (a power of two) holding owned copies of the columns, in order;
// std::logic_error naming `what` when the height or a column's length does not fit.
ColumnTrace owned_trace(uint64_t rows, std::span<const ColumnData> columns, std::string_view what);

}  // namespace zintra::test
