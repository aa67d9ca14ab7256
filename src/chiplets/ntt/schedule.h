// The fixed columns of the NTT chiplet: which polynomials and positions each row reads and
// writes, its twiddle and its mode flags, stored by structure (runs of one value and repeated
// row patterns) rather than row by row.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "chiplets/ntt/layout.h"
#include "chiplets/ntt/wiring.h"
#include "statement/fixed_column.h"

namespace zintra {

// The segments one fixed column collects while the schedule is walked.
struct FixedSegments {
  std::vector<Segment> segments;

  // count rows of `value` from origin; grows the last segment when it is a run of the same
  // value ending at origin. Nothing for count 0 or value 0.
  void push_run(uint64_t origin, uint64_t count, uint64_t value);
  // values repeated count times from origin; nothing when every value is 0.
  void push_block(std::vector<B128> values, uint64_t count, uint64_t origin);
  // Segments, or an empty Sparse shape (zero everywhere) when nothing was pushed.
  FixedShape shape() const;
};

// f(l / d, l mod d) for l = 0 .. count - 1, as small integers.
std::vector<B128> tabulate_row_fn(uint64_t count, uint64_t d,
                                  const std::function<uint64_t(uint64_t, uint64_t)>& f);

// 16 + 2m fixed columns: twiddle, poly_in1, poly_in2, poly_out, pos1, pos2, the ten flags,
// out_select 0 .. m - 1, out_accumulate 0 .. m - 1.
std::vector<FixedColumn> layout_ntt_schedule(const PqcWiring& wiring, const NttLayout& layout);

}  // namespace zintra
