// The ring-switch benchmark's table: 2^num_vars rows of 32 whole B32 columns, a B8 column
// claimed as 8 packed bits, one whole blind stream and the ring blind, and two h columns, alone
// in a pool of its own height; with its evaluation input and pseudo-random point.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "crypto/mask_prg.h"
#include "reduction/eval_input.h"
#include "statement/pool_plan.h"

namespace zintra::test {

inline constexpr uint64_t RING_BENCH_B32_COLUMNS = 32;

struct RingBenchTable {
  PoolPlan plan;
  std::vector<std::vector<uint32_t>> b32;
  std::vector<uint8_t> b8;
  std::vector<std::vector<B128>> h;
  std::unique_ptr<MaskPrg> prg;
  std::unique_ptr<MaskPrg> h_prg;
  std::vector<PolyVariant> variants;  // the 32 columns, then the B8 column's 8 bit sources
  std::vector<BlindStream> blinds;
  std::vector<PolyVariant> h_columns;
  std::vector<B128> point;
  std::vector<B128> claimed;  // zeros: the right count, values not read by the ring switch

  EvalTableInput input() const;
  // The 35 columns as plain sources (32 B32, the B8, two h) for a row-sum pass.
  std::vector<PolyVariant> row_sum_sources() const;
};

RingBenchTable ring_bench_table(uint64_t num_vars, uint64_t seed);

}  // namespace zintra::test
