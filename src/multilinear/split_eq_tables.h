// SplitEqTables: the eq table of a point r of n coordinates held as its two halves, so a
// source over 2^n rows is evaluated against tables of 2^(n div 2) and 2^(n - n div 2)
// entries instead of one of 2^n. With h = n div 2, L = 2^h, x_lo = x mod L and
// x_hi = x div L:
//   eq(x, r)     = lo[x_lo] hi[x_hi]
//   eq(x - 1, r) = shifted[x_lo] hi[x_hi]     for x_lo >= 1
//   eq(x - 1, r) = wrap hi[x_hi - 1]          for x_lo = 0, x_hi >= 1
// Read-only after construction, shared by every thread of an evaluation.
#pragma once

#include <span>
#include <vector>

#include "field/b128.h"
#include "field/b128x4.h"

namespace zintra {

struct SplitEqTables {
  // Builds the tables of `point` (internal basis) with the serial eq_table.
  explicit SplitEqTables(std::span<const B128> point);

  B128 wrap;                           // lo[L - 1]
  std::vector<B128> lo;                // eq table of r_0 .. r_{h-1}
  std::vector<B128> hi;                // eq table of r_h .. r_{n-1}
  std::vector<B128> shifted;           // 0, lo[0], .., lo[L - 2]
  std::vector<B128x4> packed_lo;       // pack_b128_quads(lo)
  std::vector<B128x4> packed_shifted;  // pack_b128_quads(shifted)
};

// ceil(count / 4) four-lane rows holding the values in order, lanes past the end zero;
// the storage is aligned to 32 bytes.
std::vector<B128x4> pack_b128_quads(std::span<const B128> values);

}  // namespace zintra
