// CoverKernel: a chiplet kernel that covers a range of eq terms and reads the given sources
// but adds nothing, for tests of kernel binding and selection.
#pragma once

#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "sumcheck/kernel.h"

namespace zintra::test {

class CoverKernel : public ChipletKernel {
 public:
  explicit CoverKernel(TermRange range, std::vector<uint32_t> ids = {})
      : range_(range), ids_(std::move(ids)) {}
  void evaluate_round(std::span<const PairRow>, std::span<const LaneRow>, uint64_t,
                      std::span<LaneRow>, uint64_t, KernelRoundState&) const override {}
  TermRange covered_term_indices() const override { return range_; }
  std::span<const uint32_t> source_indices() const override { return ids_; }
  std::unique_ptr<KernelRoundState> new_round_state() const override {
    return std::make_unique<KernelRoundState>(ids_);
  }
  bool supports_direct_round(uint64_t, std::span<const SourceState>) const override {
    return false;
  }
  void direct_round(uint64_t, std::span<const SourceState>, const SourceState&,
                    std::span<const B128>, uint64_t, std::span<const B128>, uint64_t,
                    std::span<B128>, uint64_t) const override {}

 private:
  TermRange range_;
  std::vector<uint32_t> ids_;
};

}  // namespace zintra::test
