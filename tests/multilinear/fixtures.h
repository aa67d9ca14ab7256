// Shared fixtures of the multilinear tests: deterministic random values and one column of
// every element type.
#pragma once

#include <cstdint>
#include <vector>

#include "field/b128.h"
#include "field/basis.h"
#include "field/column_type.h"
#include "field/subfield.h"
#include "support/random.h"

namespace zintra::testing_random {

inline constexpr ColumnType ALL_TYPES[] = {ColumnType::Bit, ColumnType::B8,  ColumnType::B16,
                                           ColumnType::B32, ColumnType::B64, ColumnType::B128};
inline constexpr ColumnType PACKED_TYPES[] = {ColumnType::B8, ColumnType::B16, ColumnType::B32,
                                              ColumnType::B64};

using Rng = test_support::Rng;

// One column of every type over the same rows, with an independent element reading.
struct TypedColumns {
  explicit TypedColumns(size_t rows, uint64_t seed) {
    Rng rng(seed);
    bit = rng.bits(rows);
    b8 = rng.words<uint8_t>(rows);
    b16 = rng.words<uint16_t>(rows);
    b32 = rng.words<uint32_t>(rows);
    b64 = rng.words<uint64_t>(rows);
    b128 = rng.b128s(rows);
  }
  const void* data(ColumnType t) const {
    switch (t) {
      case ColumnType::Bit:
        return bit.data();
      case ColumnType::B8:
        return b8.data();
      case ColumnType::B16:
        return b16.data();
      case ColumnType::B32:
        return b32.data();
      case ColumnType::B64:
        return b64.data();
      case ColumnType::B128:
        return b128.data();
    }
    return nullptr;
  }
  B128 value(ColumnType t, size_t i) const {
    switch (t) {
      case ColumnType::Bit:
        return B128(bit.at(i), 0);
      case ColumnType::B8:
        return lift_b8(b8.at(i));
      case ColumnType::B16:
        return lift_b16(b16.at(i));
      case ColumnType::B32:
        return lift_b32(b32.at(i));
      case ColumnType::B64:
        return lift_b64(b64.at(i));
      case ColumnType::B128:
        return b128.at(i);
    }
    return {};
  }
  // Canonical bit b of the packed element, read from its canonical form.
  uint64_t canonical(ColumnType t, size_t i, uint64_t b) const {
    const B128 c = to_canonical(value(t, i));
    return b < 64 ? (c.lo >> b) & 1 : (c.hi >> (b - 64)) & 1;
  }
  std::vector<uint8_t> bit;
  std::vector<uint8_t> b8;
  std::vector<uint16_t> b16;
  std::vector<uint32_t> b32;
  std::vector<uint64_t> b64;
  std::vector<B128> b128;
};

}  // namespace zintra::testing_random
