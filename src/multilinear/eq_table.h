// Eq tables: the values of eq(x, r) at every vertex x of {0,1}^k for a point r of k
// coordinates. Entry x is the product over i of (bit i of x ? r_i : 1 + r_i): coordinate i
// belongs to bit i of the index, the first coordinate to the least significant bit. For
// k = k1 + k2, entry x_lo + 2^k1 x_hi is the product of the entries of the two half points.
// Every builder refuses k >= 59 (the table would pass the largest allocation) with the abort
// "capacity overflow" before allocating.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/cancel.h"
#include "field/b128.h"

namespace zintra {

// Built in place in one allocation of 2^k entries on the calling thread.
std::vector<B128> eq_table(std::span<const B128> point);

// The same table; doubling steps of 0x4000 pairs or more run on the worker pool in chunks
// of 0x4000 pairs. The result does not depend on the thread count.
std::vector<B128> eq_table_par(std::span<const B128> point);

// eq_table_par with the table's first fill and each chunk a part of `cancel`
// (resize_polled, CancelPoints::stop): once a part is skipped the table is incomplete and the
// caller returns cancel.status().
std::vector<B128> eq_table_polled(std::span<const B128> point, CancelPoints& cancel);

// The table of a point in canonical coordinates, with constant-time canonical products:
// the canonical form of the internal table of the same point.
std::vector<B128> eq_table_canonical(std::span<const B128> point);

// The Boolean point of a row: `count` (at most 64) elements, element i = bit i of row.
std::vector<B128> int_bits_as_elements(uint64_t row, uint64_t count);

}  // namespace zintra
