// ColumnType: a column's element type, as its byte code.
#pragma once

#include <cstdint>

namespace zintra {

enum class ColumnType : uint8_t { Bit = 0, B8 = 1, B16 = 2, B32 = 3, B64 = 4, B128 = 5 };

inline constexpr bool is_valid_column_type(uint8_t code) { return code <= 5; }

// Bytes per stored element: 1, 1, 2, 4, 8, 16.
inline constexpr uint64_t column_type_bytes(ColumnType t) {
  constexpr uint64_t BYTES[6] = {1, 1, 2, 4, 8, 16};
  return BYTES[static_cast<uint8_t>(t)];
}

// Bits of the field the type stands for: 1, 8, 16, 32, 64, 128.
inline constexpr uint64_t column_type_bits(ColumnType t) {
  constexpr uint64_t BITS[6] = {1, 8, 16, 32, 64, 128};
  return BITS[static_cast<uint8_t>(t)];
}

// The type's name: "Bit", "B8", "B16", "B32", "B64", "B128".
inline constexpr const char* column_type_name(ColumnType t) {
  constexpr const char* NAMES[6] = {"Bit", "B8", "B16", "B32", "B64", "B128"};
  return NAMES[static_cast<uint8_t>(t)];
}

}  // namespace zintra
