// KeccakKernel: the native evaluator of the Keccak chiplet's 1,600 round constraints. The block
// path evaluates them on the engine's values four row pairs at a time in any round; the direct
// rounds 0 and 1 read the committed bit-packed columns 64 row pairs at a time as bit masks, run
// the linear part of the round as word XORs and turn set bits into coefficient sums.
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

// Indexed [x][y][z] as 320x + 64y + z.
using KeccakStateIds = std::array<uint64_t, 1600>;

class KeccakKernel final : public ChipletKernel {
 public:
  // selector_ids: the 24 round selectors in round order; alphas: the 1,600 round-constraint
  // coefficients. Ids must fit in 32 bits.
  KeccakKernel(const KeccakStateIds& current_ids, const KeccakStateIds& next_ids,
               std::span<const uint64_t> selector_ids, uint64_t control_id,
               std::vector<B128> alphas, uint64_t term_begin, uint64_t term_end);

  void evaluate_round(std::span<const PairRow> pairs, std::span<const LaneRow> points,
                      uint64_t num_points, std::span<LaneRow> out, uint64_t skip,
                      KernelRoundState& state) const override;
  TermRange covered_term_indices() const override { return {term_begin_, term_end_}; }
  std::span<const uint32_t> source_indices() const override { return source_ids_; }
  std::unique_ptr<KernelRoundState> new_round_state() const override;
  bool supports_direct_round(uint64_t mode, std::span<const SourceState> sources) const override;
  void direct_round(uint64_t mode, std::span<const SourceState> sources,
                    const SourceState& eq_source, std::span<const B128> tensor, uint64_t num_pairs,
                    std::span<const B128> points, uint64_t parallelism, std::span<B128> acc,
                    uint64_t num_points) const override;

  std::span<const B128> alphas() const { return alphas_; }
  const KeccakStateIds& current_ids() const { return current_ids_; }
  const KeccakStateIds& next_ids() const { return next_ids_; }
  // Row z: the selectors of the rounds whose constant has bit z set, first counts[z] valid.
  const std::array<std::array<uint64_t, 15>, 64>& rc_selector_ids() const {
    return rc_selector_ids_;
  }
  const std::array<uint64_t, 64>& rc_selector_counts() const { return rc_selector_counts_; }
  uint64_t control_id() const { return control_id_; }

 private:
  std::vector<LaneRow> alpha_lanes_;
  std::vector<B128> alphas_;
  std::vector<uint32_t> source_ids_;
  KeccakStateIds current_ids_;
  KeccakStateIds next_ids_;
  std::array<std::array<uint64_t, 15>, 64> rc_selector_ids_{};
  std::array<uint64_t, 64> rc_selector_counts_{};
  uint64_t control_id_;
  uint64_t term_begin_;
  uint64_t term_end_;
};

// The Keccak entry's kernel builder: none when a column is missing from the map, fewer than
// 1,625 coefficients or 1,626 term offsets are given, or an id does not fit in 32 bits.
std::unique_ptr<ChipletKernel> keccak_kernel_builder(const SourceColumnMap& columns,
                                                     std::span<const B128> alphas,
                                                     std::span<const uint64_t> term_offsets);

// Round-0 bit masks of a source for chunk a: bit i of the first mask is its bit at row
// 128a + 2i, of the second at row 128a + 2i + 1 (rows wrap at the column's length).
std::pair<uint64_t, uint64_t> extract_bit_pairs(std::span<const SourceState> sources,
                                                uint64_t source, uint64_t a);
// Round-1 bit mask of a once-folded packed source: bit i is its bit at committed row
// 256a + 4(d + i) + c, the source's row offset added.
uint64_t extract_bit_pairs_stride4(std::span<const SourceState> sources, uint64_t source,
                                   uint64_t a, uint64_t c, uint64_t d);

}  // namespace zintra
