// ColRange and Packed: the virtual column indices under which a column layout hands out a
// group of columns.
#pragma once

#include <cstdint>

#include "core/abort.h"

namespace zintra {

// A run of consecutive column indices.
struct ColRange {
  uint64_t start = 0;
  uint64_t len = 0;

  uint64_t at(uint64_t i) const {
    check(i < len, "ColRange::at out of range");
    return start + i;
  }
  bool operator==(const ColRange&) const = default;
};

// The bit columns of `count` packed words: word i owns the `stride` virtual columns starting
// at base + i * stride, and is committed as physical column word_start + i.
struct Packed {
  uint64_t base = 0;        // first virtual bit column
  uint64_t bit_count = 0;   // count * stride
  uint64_t word_start = 0;  // first physical word column
  uint64_t count = 0;       // number of words
  uint64_t stride = 0;      // bits per word

  ColRange bits(uint64_t i) const {
    check(i < count, "Packed::bits out of range");
    return {base + i * stride, stride};
  }
  ColRange bit_range() const { return {base, bit_count}; }
  ColRange word_range() const { return {word_start, count}; }
  bool operator==(const Packed&) const = default;
};

}  // namespace zintra
