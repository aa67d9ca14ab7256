// The modexp chiplet's native kernel: all 3,684 constraints of the chiplet, evaluated family by
// family from id lists bound to the table's sources, four row pairs per call.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "chiplets/modexp/modexp_chiplet.h"
#include "chiplets/registry.h"
#include "core/isa_dispatch.h"
#include "field/b128x4.h"
#include "sumcheck/kernel.h"

namespace zintra {

// Id lists hold positions into ModexpKernel::sources once bound.
using IdList = std::vector<uint32_t>;

struct ModexpSide {
  IdList digit_bits;
  IdList operand_bits;  // the multiplier's (side 0) or modulus's (side 1) 2,048 bits
  IdList digit_chain;
  IdList digit_squares;
  IdList partial_products;
  IdList partial_product_ends_next;  // column 16j + 15 at the next row
  IdList low_windows_cur;
  IdList low_windows_next;
  IdList high_windows_cur;
  IdList high_windows_next;
  uint64_t side = 0;
  uint64_t carry_low_even_word = 0;
  uint64_t carry_low_odd_word = 0;
  uint64_t carry_high_even_word = 0;
  uint64_t carry_high_odd_word = 0;
  std::array<uint32_t, 6> carries_cur{};   // ModexpCarry order
  std::array<uint32_t, 2> carries_next{};  // carry_in_low, carry_in_high
};

// Per-chunk scratch: the rows, their deltas and the 32 digit-power factors of a side.
class ModexpRoundState : public KernelRoundState {
 public:
  using KernelRoundState::KernelRoundState;
  std::vector<LaneRow> digit_factors = std::vector<LaneRow>(32);
};

// A direct round's view of one kernel source: entry j of the round's list is
// v[(j + shift) AND mask] (shift 1 for a next-row list over the table's whole length).
struct ModexpDirectSource {
  const B128* v = nullptr;
  uint64_t mask = 0;
  uint64_t shift = 0;
};

// What the blocks of one direct round read: the sources by kernel position, each pair's eq
// weight, and the round points P_first, P_(first + 1), ...
struct ModexpDirectJob {
  std::vector<ModexpDirectSource> sources;
  std::vector<B128> weights;
  uint64_t num_pairs = 0;
  std::span<const B128> points;
  uint64_t first = 0;
};

// Scratch of one direct task: the rows at the point being evaluated, the pair differences and
// the 32 digit-power factors of a side.
struct ModexpDirectScratch {
  std::vector<LaneRow> rows;
  std::vector<LaneRow> deltas;
  std::vector<LaneRow> digit_factors = std::vector<LaneRow>(32);
};

class ModexpKernel final : public ChipletKernel {
 public:
  std::array<IdList, 8> carry_chains;
  std::array<IdList, 8> carry_bits;  // word bits then the six top bits
  std::array<IdList, 8> carry_shifts;
  std::array<IdList, 4> product_limb_chains;
  std::array<IdList, 4> product_limb_bits;
  LaneRow one;
  LaneRow zero;
  LaneRow shift32;
  LaneRow g_plus_one;
  LaneRow g2e32_plus_one;
  std::vector<LaneRow> exp_factors;  // g^(2^i) + 1, internal
  std::vector<B128> alphas;          // one per constraint, broadcast where used
  std::array<IdList, 6> numbers_cur;
  std::array<IdList, 6> numbers_next;
  std::array<ModexpSide, 2> sides;
  std::array<IdList, 6> limb_pair_chains;
  std::array<IdList, 6> limb_pair_bits;
  TermRange term_range;
  IdList carry_top_high_bits;
  IdList phase;
  IdList limb_pair_words;
  std::vector<uint32_t> sources;
  uint32_t borrow_in = 0;
  uint32_t borrow_mid = 0;
  uint32_t borrow_in_next = 0;
  uint32_t block_last = 0;
  uint32_t chain_last = 0;
  uint32_t first_row = 0;
  uint32_t square_last = 0;
  uint32_t digit_word = 0;

  void evaluate_round(std::span<const PairRow> pairs, std::span<const LaneRow> points,
                      uint64_t num_points, std::span<LaneRow> out, uint64_t skip,
                      KernelRoundState& state) const override;
  TermRange covered_term_indices() const override { return term_range; }
  std::span<const uint32_t> source_indices() const override { return sources; }
  std::unique_ptr<KernelRoundState> new_round_state() const override;
  // Every round whose sources the kernel reads are B128 lists of one power-of-two length
  // (value lists, B128 columns, dense lists).
  bool supports_direct_round(uint64_t mode, std::span<const SourceState> sources) const override;
  // Blocks of four pairs on the pool, each block's points split over several tasks when the
  // blocks alone would leave threads idle; each worker's tasks share one scratch of the call.
  void direct_round(uint64_t mode, std::span<const SourceState> sources,
                    const SourceState& eq_source, std::span<const B128> tensor, uint64_t num_pairs,
                    std::span<const B128> points, uint64_t parallelism, std::span<B128> acc,
                    uint64_t num_points) const override;
};

// The kernel over the table's sources, or none when a column is missing, a source id does not
// fit 32 bits or the counts do not fit.
std::optional<ModexpKernel> bind_modexp_columns(const ModexpChiplet& chiplet,
                                                const SourceColumnMap& columns,
                                                std::span<const B128> coefficients,
                                                std::span<const uint64_t> term_offsets);

// What the builder binds of the chiplet (its layout, square table and generator): a constant of
// the process, built on first use and published once without a lock; none when the build fails.
const ModexpChiplet* modexp_binding_chiplet();

// The registry's builder: binds the binding chiplet to the table's sources.
std::unique_ptr<ChipletKernel> modexp_kernel_builder(const SourceColumnMap& columns,
                                                     std::span<const B128> coefficients,
                                                     std::span<const uint64_t> term_offsets);

// Sum over the constraints of alpha_i C_i on the rows (one per position of `sources`), with
// scratch for the 32 digit-power factors.
LaneRow modexp_composite(const ModexpKernel& k, std::span<const LaneRow> rows,
                         std::span<LaneRow> digit_factors);

// The kernel's round evaluation per instruction set: each path inlines its lane products (the
// portable one calls the dispatched products). Every path gives the same values.
struct ModexpOps {
  void (*evaluate)(const ModexpKernel& k, std::span<const PairRow> pairs,
                   std::span<const LaneRow> points, uint64_t num_points, std::span<LaneRow> out,
                   uint64_t skip, ModexpRoundState& state);
  LaneRow (*composite)(const ModexpKernel& k, std::span<const LaneRow> rows,
                       std::span<LaneRow> digit_factors);
  // Adds into values[w - w0], w0 <= w < w1, the sum over the pairs of block `block` of their
  // eq weight times the composite at round point w.
  void (*direct_block)(const ModexpKernel& k, const ModexpDirectJob& job, uint64_t block,
                       uint64_t w0, uint64_t w1, ModexpDirectScratch& scratch, LaneRow* values);
};

// Paths Portable, Avx2 (VPCLMULQDQ) and Neon (PMULL).
extern IsaDispatch<ModexpOps> modexp_dispatch;

}  // namespace zintra
