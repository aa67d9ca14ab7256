// ForwardingKernel: wraps a chiplet kernel, optionally refusing every direct round, and counts
// the direct rounds the engine asks of it.
#pragma once

#include <atomic>
#include <memory>
#include <span>
#include <utility>

#include "sumcheck/kernel.h"

namespace zintra::test {

// Lets a test steer and observe whether direct rounds are taken: support is decided here,
// direct_round does the counting, and the remaining calls go to the wrapped kernel with arguments
// and results unchanged.
class ForwardingKernel final : public ChipletKernel {
 public:
  // Takes ownership of k, which must not be null since the methods call through it, but holds the
  // counter by reference, so the counter must outlive this object.
  ForwardingKernel(std::unique_ptr<ChipletKernel> k, bool direct, std::atomic<int>& direct_calls)
      : k_(std::move(k)), direct_(direct), calls_(direct_calls) {}
  void evaluate_round(std::span<const PairRow> pairs, std::span<const LaneRow> points,
                      uint64_t num_points, std::span<LaneRow> out, uint64_t skip,
                      KernelRoundState& state) const override {
    k_->evaluate_round(pairs, points, num_points, out, skip, state);
  }
  uint64_t round_parts() const override { return k_->round_parts(); }
  std::span<const uint32_t> part_sources(uint64_t j, bool fresh) const override {
    return k_->part_sources(j, fresh);
  }
  void evaluate_round_parts(uint64_t first, uint64_t last, std::span<const PairRow> pairs,
                            std::span<const LaneRow> points, uint64_t num_points,
                            std::span<LaneRow> out, uint64_t skip,
                            KernelRoundState& state) const override {
    k_->evaluate_round_parts(first, last, pairs, points, num_points, out, skip, state);
  }
  TermRange covered_term_indices() const override { return k_->covered_term_indices(); }
  std::span<const uint32_t> source_indices() const override { return k_->source_indices(); }
  // The state comes from the wrapped kernel because that same kernel receives it back in its
  // evaluate calls.
  std::unique_ptr<KernelRoundState> new_round_state() const override {
    return k_->new_round_state();
  }
  // With direct_ false the wrapped kernel is not asked at all; with it true, that kernel can still
  // decline.
  bool supports_direct_round(uint64_t mode, std::span<const SourceState> s) const override {
    return direct_ && k_->supports_direct_round(mode, s);
  }
  void direct_round(uint64_t mode, std::span<const SourceState> sources, const SourceState& eq,
                    std::span<const B128> tensor, uint64_t num_pairs, std::span<const B128> points,
                    uint64_t parallelism, std::span<B128> acc, uint64_t num_points) const override {
    // Counted before the call, so a round that throws is counted too; the atomic keeps the count
    // exact under concurrent calls.
    ++calls_;
    k_->direct_round(mode, sources, eq, tensor, num_pairs, points, parallelism, acc, num_points);
  }

 private:
  std::unique_ptr<ChipletKernel> k_;
  bool direct_;
  std::atomic<int>& calls_;
};

}  // namespace zintra::test
