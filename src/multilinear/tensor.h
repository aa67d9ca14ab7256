// Tensor constructions of eq tables: growing a table coordinate by coordinate, and the
// outer product of two tables laid out as one longer table.
#pragma once

#include <span>
#include <vector>

#include "field/b128.h"

namespace zintra {

// The eq table of the point (same layout and values as eq_table), built by appending to a
// vector reserved at 2^k entries: one product and one addition per entry.
std::vector<B128> tensor_expand(std::span<const B128> point);

// Entry i c + j = a[i] b[j] for a of m values and b of c values (b's index fastest). With
// a the eq table of s and b that of t it is the eq table of (t, s). Takes b; when m = 1 it
// returns b unchanged (callers pass eq tables, whose one-entry form is [1]).
std::vector<B128> tensor_product(std::vector<B128> b, std::span<const B128> a);

}  // namespace zintra
