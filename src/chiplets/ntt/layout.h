// NttLayout: the column map of the NTT chiplet. Seven groups, pushed in this order: the bit
// area (packed B32 words used bit by bit), the coefficient values and twiddle (B32), the MAC
// accumulators (B32), the labels and positions (B16), the ten flags, and the per-output
// select and accumulate flags (Bit). The bit area is cut into the slices of one row's
// datapath: operands, a modular sum and difference, a product and its reduction mod q.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "chiplets/gadgets.h"
#include "chiplets/ntt/wiring.h"
#include "statement/col_range.h"
#include "statement/column_layout_builder.h"

namespace zintra {

// A run of bit offsets of the bit area.
struct BitRange {
  uint64_t first = 0;
  uint64_t width = 0;
  bool operator==(const BitRange&) const = default;
};

// First bits of one modular-addition block: raw_sum (w), raw_carries (w + 1), wrapped_sum (w),
// wrapped_carries (w + 1), wrap (1), check_result (w), check_borrows (w + 1).
struct AddModColumns {
  uint64_t raw_sum = 0;
  uint64_t raw_carries = 0;
  uint64_t wrapped_sum = 0;
  uint64_t wrapped_carries = 0;
  uint64_t wrap = 0;
  uint64_t check_result = 0;
  uint64_t check_borrows = 0;
};

// Indices of the ten flags.
enum NttFlag : uint64_t {
  FLAG_INVERSE = 0,
  FLAG_MAC,
  FLAG_SIGN,
  FLAG_SCALE_ZERO,
  FLAG_SEL_IN1,
  FLAG_SEL_IN2,
  FLAG_SEL_OUT1,
  FLAG_SEL_OUT2,
  FLAG_TERM_HOLD,
  FLAG_MAC_CONTINUE,
  NTT_FLAG_COUNT,
};

struct NttLayout {
  std::vector<BitRange> mul_sums;
  std::vector<BitRange> mul_carries;
  std::vector<BitRange> qmul_sums;
  std::vector<BitRange> qmul_carries;
  SchoolbookMulLayout mul;  // for w x w
  MulConstLayout qmul;      // for w x q
  uint64_t w = 0;           // bit width of q
  uint64_t m = 0;           // MAC outputs

  // First bits of the slices.
  uint64_t lhs_bits = 0;
  uint64_t rhs_bits = 0;
  uint64_t factor_bits = 0;
  uint64_t mul_in_bits = 0;
  uint64_t addend_bits = 0;
  uint64_t sum_bits = 0;
  AddModColumns sum_mod;
  uint64_t diff_bits = 0;
  AddModColumns diff_mod;
  uint64_t diff_check_result = 0;
  uint64_t diff_check_borrows = 0;
  uint64_t pp0_bits = 0;
  uint64_t product_bits = 0;
  uint64_t quotient_bits = 0;
  uint64_t remainder_bits = 0;
  uint64_t qmul_bits = 0;
  uint64_t reduce_carries = 0;
  uint64_t rem_check_result = 0;
  uint64_t rem_check_borrows = 0;
  uint64_t total_bits = 0;
  uint64_t bit_words = 0;

  // Virtual column ids.
  uint64_t value_in1 = 0;
  uint64_t value_in2 = 0;
  uint64_t value_out1 = 0;
  uint64_t value_out2 = 0;
  uint64_t twiddle = 0;
  ColRange mac_acc;
  uint64_t poly_in1 = 0;
  uint64_t poly_in2 = 0;
  uint64_t poly_out = 0;
  uint64_t pos1 = 0;
  uint64_t pos2 = 0;
  std::array<uint64_t, NTT_FLAG_COUNT> flags{};
  ColRange out_select;
  ColRange out_accumulate;

  // Widths of raw_sum, raw_carries, wrapped_sum, wrapped_carries; width of one block.
  std::array<uint64_t, 4> add_widths{};
  uint64_t add_block_width = 0;

  uint64_t flag(NttFlag f) const { return flags[f]; }
  uint64_t virtual_width() const { return 32 * bit_words + 20 + 3 * m; }

  // The slice offsets for q and the schedule's MAC size (the ids stay zero).
  static NttLayout compute(uint32_t q, const PqcWiring& wiring);
  // Pushes the seven groups and records their column ids.
  void push(ColumnLayoutBuilder& builder);
};

// Bit width of q: 32 minus its leading zeros.
uint64_t ntt_bit_width(uint32_t q);

}  // namespace zintra
