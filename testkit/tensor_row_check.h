// The verifier's check of the batched evaluation's tensor row against the opened trace and h
// columns, written apart from the prover's reduction and encoders: only the public layouts,
// the published row and masters, the replayed challenges and the opened bytes are read.
//
// With k the pool's base variables, n = 2^k, (s, N) the pooled code's shape and r the pooled
// challenges, the row q (n message entries, then s support entries) must satisfy:
//  - at every opened position x, the codeword of q in the commitment's coefficient order
//    (support part, message part, zeros up to N; novel basis, evaluated over the Cantor
//    subspace) equals sum over tables and their ring columns m (packed column first when the
//    table has packed units, then the whole column) of
//      lambda^m * factor * sum_i e[i] * sum_c W_m[c] * lift(symbol of segment i, slot c at x),
//    with factor = prod over j >= v of (1 + r_j) (v the table's slot height), e the eq table
//    of r_k .. r_(v-1) over the table's segments, W_m the powers of eta the table's
//    evaluation positions put on its slots (W1 for packed positions, W0 for the rest; h slots
//    follow the trace slots and belong to the whole column);
//  - <message part, eq(r_0 .. r_(k-1))> = sum_m lambda^m * master_m.
// Call it after replay_eval_batch (which gives eta, lambda and r) with the query indices drawn
// after the phase and the two openings of the proof.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "field/b128.h"
#include "statement/config.h"
#include "statement/pool_plan.h"
#include "testkit/eval_replay.h"

namespace zintra::test {

struct TensorRowView {
  const PoolPlan* plan = nullptr;  // layouts in pool order; num_vars = k
  const Config* config = nullptr;  // the pooled code's shape
  const EvalReplay* replay = nullptr;
  std::span<const B128> tensor_row;  // canonical, as published (message part, support part)
  std::span<const B128> masters;     // canonical, as published
};

// The two sides of the check at every opened position (index order): the row's codeword there
// and the combination of the opened columns; or, in `fault`, the first fault before them (the
// message part against the masters included).
struct TensorRowSides {
  std::string fault;
  std::vector<B128> codeword;
  std::vector<B128> opened;
};
TensorRowSides tensor_row_sides(const TensorRowView& view, std::span<const uint64_t> indices,
                                std::span<const std::vector<uint8_t>> trace_rows,
                                std::span<const std::vector<uint8_t>> h_rows);

// Empty when the row holds against the masters and against the opened rows at every index;
// otherwise the first fault found. `trace_rows` and `h_rows` hold one opened row per index
// (the h rows only when some table carries h slots); each row is cut into the tables'
// records (pool order; the h pool holds the tables with h slots), segment by segment, slot
// by slot, every symbol little-endian at its code field's width.
std::string tensor_row_fault(const TensorRowView& view, std::span<const uint64_t> indices,
                             std::span<const std::vector<uint8_t>> trace_rows,
                             std::span<const std::vector<uint8_t>> h_rows);

}  // namespace zintra::test
