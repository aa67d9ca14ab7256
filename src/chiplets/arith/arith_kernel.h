// IntArithKernel: the native evaluator of the integer arithmetic chiplet's bit-level run of
// 13n + 1 constraints (roots 27 to 13n + 27): the add and sub chains, and, xor, not and the
// less-than borrow chain with its result bits. It reads only the bit and flag columns; the
// flag checks, the word packings and the carry word's zero rule stay generic.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "chiplets/registry.h"
#include "field/b128.h"
#include "sumcheck/kernel.h"

namespace zintra {

inline constexpr uint64_t INT_ARITH_MAX_BITS = 64;

// Per-chunk scratch: the rows of every source at the current point, and per point the bit
// rows of the four words, the carries into each bit, the flags and the term values.
struct IntArithRoundState final : KernelRoundState {
  using KernelRoundState::KernelRoundState;
  LaneRow a[INT_ARITH_MAX_BITS];
  LaneRow b[INT_ARITH_MAX_BITS];
  LaneRow r[INT_ARITH_MAX_BITS];
  LaneRow w[INT_ARITH_MAX_BITS];
  LaneRow cin[INT_ARITH_MAX_BITS];  // carry into bit i: 0, then w[i - 1]
  LaneRow flags[6];
  LaneRow terms[13 * INT_ARITH_MAX_BITS];  // in the kernel's grouped coefficient order
};

class IntArithKernel final : public ChipletKernel {
 public:
  // The bit lists hold n ids each, bit 0 first; flag_sources in operation order; alphas the
  // 13n + 1 coefficients of roots 27 .. 13n + 27. Ids must fit in 32 bits.
  IntArithKernel(uint64_t bit_width, std::vector<uint64_t> a_bit_sources,
                 std::vector<uint64_t> b_bit_sources, std::vector<uint64_t> res_bit_sources,
                 std::vector<uint64_t> carry_bit_sources,
                 const std::array<uint64_t, 6>& flag_sources, std::vector<B128> alphas, uint64_t lo,
                 uint64_t hi);

  void evaluate_round(std::span<const PairRow> pairs, std::span<const LaneRow> points,
                      uint64_t num_points, std::span<LaneRow> out, uint64_t skip,
                      KernelRoundState& state) const override;
  TermRange covered_term_indices() const override { return term_range_; }
  std::span<const uint32_t> source_indices() const override { return source_ids_; }
  std::unique_ptr<KernelRoundState> new_round_state() const override;
  bool supports_direct_round(uint64_t, std::span<const SourceState>) const override {
    return false;
  }
  void direct_round(uint64_t, std::span<const SourceState>, const SourceState&,
                    std::span<const B128>, uint64_t, std::span<const B128>, uint64_t,
                    std::span<B128>, uint64_t) const override {}

  uint64_t bit_width() const { return bit_width_; }
  std::span<const uint64_t> a_bit_sources() const { return a_bit_sources_; }
  std::span<const uint64_t> b_bit_sources() const { return b_bit_sources_; }
  std::span<const uint64_t> res_bit_sources() const { return res_bit_sources_; }
  std::span<const uint64_t> carry_bit_sources() const { return carry_bit_sources_; }
  const std::array<uint64_t, 6>& flag_sources() const { return flag_sources_; }
  std::span<const LaneRow> alpha_lanes() const { return alpha_lanes_; }

 private:
  std::vector<uint64_t> a_bit_sources_;
  std::vector<uint64_t> b_bit_sources_;
  std::vector<uint64_t> res_bit_sources_;
  std::vector<uint64_t> carry_bit_sources_;
  std::vector<LaneRow> alpha_lanes_;     // root order
  std::vector<LaneRow> grouped_alphas_;  // per flag, in the order the terms are formed
  std::vector<uint32_t> source_ids_;
  uint64_t bit_width_;
  std::array<uint64_t, 6> flag_sources_;
  TermRange term_range_;
};

// The kernel builder of the arithmetic entries: none for a width other than 32 or 64, a bit or
// flag column missing at the current row, fewer than 13n + 28 coefficients or 13n + 29 term
// offsets, or a source id that does not fit in 32 bits.
std::unique_ptr<ChipletKernel> int_arith_kernel_builder(uint64_t bit_width,
                                                        const SourceColumnMap& columns,
                                                        std::span<const B128> alphas,
                                                        std::span<const uint64_t> term_offsets);

}  // namespace zintra
