// Round evaluation internals: block reads of the working sources, the range evaluation that
// sums the terms over a range of row pairs, and the chunk task of the parallel path.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <span>
#include <type_traits>
#include <vector>

#include "core/wiping.h"
#include "field/b128.h"
#include "sumcheck/internal/state.h"
#include "sumcheck/kernel.h"
#include "sumcheck/lane_row.h"

namespace zintra {

// One slot of the round evaluation's scratch. A chunk task takes the lowest free slot, holds
// it under its lock for the whole chunk and forks nothing meanwhile; a task that fails while
// holding it leaves it poisoned.
using KernelStates = std::vector<std::unique_ptr<KernelRoundState>>;

// Storage for n entries of a four-lane row type, left uninitialised: every entry a block reads
// is written by that block first, so zeroing a buffer (a megabyte and more in a table of
// thousands of sources) would only cost time. The entries are the sources' values: the
// storage is wiped when it is released.
template <class T>
class UninitBuffer {
 public:
  size_t size() const { return size_; }
  T* data() { return entries_.get(); }
  // Makes room for exactly n entries, keeping the storage when the size is unchanged.
  void resize(size_t n) {
    if (n == size_) return;
    entries_.reset();
    if (n != 0) entries_ = make_wiped_array<T>(n);
    size_ = n;
  }

 private:
  WipedArray<T> entries_;
  size_t size_ = 0;
};

// What one range evaluation evaluates: skip s (eq terms only at points >= s), the direct
// flag (the kernels' terms are left out, their direct rounds supply them), whether the
// kernels take part in the blocks, and the sources read per block.
struct RangeMode {
  uint64_t skip = 0;
  bool direct = false;
  bool kernels_on = false;
  std::span<const uint64_t> live;
  std::span<const uint8_t> group_flags;
  bool groups_flagged = false;  // false: every group is read
};

// The mode of a round: direct, the generic live set; kernels on, every live source of the
// generic evaluation and the kernels; else every ungrouped source and every group.
RangeMode round_mode(const SumcheckState& state, uint64_t skip, bool direct);

// With kernels on, one round state per kernel in kernel order (kept when the count matches).
void prepare_kernel_states(const SumcheckState& state, const RangeMode& mode, KernelStates& states);

// Delayed accumulators of the bit-group reads: one four-lane record per member position, for
// the point-0 and the point-1 values. Scratch of the evaluating task, kept in its round slot
// (the planes are a pure function of their key, so a window stays valid for the state's life).
struct GroupAccumulators {
  GroupAccumulators() = default;
  GroupAccumulators(const GroupAccumulators&) = delete;
  GroupAccumulators& operator=(const GroupAccumulators&) = delete;
  // The tables hold sums of the members' values: zeroed on release, like the planes.
  ~GroupAccumulators() {
    wipe_before_release(table0, sizeof table0);
    wipe_before_release(table1, sizeof table1);
  }

  LaneRow table0[64];
  LaneRow table1[64];
  // Canonical planes of 64 rows per group, kept while the blocks of short delayed runs read
  // them: the rows start .. start + 63 (ANDed with mask) of `column` under bit_mask.
  struct Planes {
    const void* column = nullptr;
    uint64_t start = 0;
    uint64_t mask = 0;
    uint64_t bit_mask = 0;
    uint64_t planes[64];
  };
  WipedVector<Planes> planes;  // by group index
};

struct RoundScratch {
  std::mutex lock;
  std::atomic<size_t> holder{SIZE_MAX};  // the worker that held the slot last
  bool poisoned = false;
  UninitBuffer<PairRow> block_buffer;
  UninitBuffer<LaneRow> point_buffer;
  KernelStates kernel_states;
  GroupAccumulators group_acc;  // its plane windows kept from chunk to chunk
};

// Fills the block-buffer entries of every member of every group read for the block at pair x0
// (flagged: only the groups whose flag is 1), one conversion per packed element. `groups` are
// the state's bit groups.
void read_bit_groups(const SumcheckState& state, std::span<const BitGroup> groups,
                     std::span<const uint8_t> group_flags, bool flagged, uint64_t x0,
                     PairRow* buffer, GroupAccumulators& acc);

// Reads entries 2 x0 .. 2 x0 + 7 of a view (every variant that needs neither the other sources
// nor the pending tensor) into `out`; false for the other variants.
bool read_view_block(const SourceState& s, uint64_t x0, PairRow& out);

// Asks the memory system for the data read_source_block reads for a plain view or lazy source
// at the block at pair x0; changes nothing.
void prefetch_source_block(const SourceState& s, uint64_t x0);

// Fills buffer[f] with entries 2 x0 .. 2 x0 + 7 of source f. Sources a combination names
// must already hold this block's values.
void read_source_block(const SumcheckState& state, size_t f, uint64_t x0, PairRow* buffer);

// Sums over the pairs [a, b): with an eq source the eq part at points 0 .. n - 1 (evaluated at
// skip .. eq_base_points - 1) followed by the other part at 0 .. n - 1, n = all_base_points;
// without one the d + 1 values of the round polynomial. group_acc is the group reads' scratch
// (a fresh one when null).
WipedVector<B128> evaluate_round_range(
    const SumcheckState& state, uint64_t a, uint64_t b, const RangeMode& mode, PairRow* block,
    LaneRow* point, std::span<const std::unique_ptr<KernelRoundState>> kernel_states = {},
    GroupAccumulators* group_acc = nullptr);

// How a round's pairs are shared out: `chunks` chunks of `size` pairs (the last one shorter),
// one chunk on the calling thread when the round is too small to share.
struct RoundSchedule {
  uint64_t chunks = 1;
  uint64_t size = 0;
};
RoundSchedule schedule_round(const SumcheckState& state, const RangeMode& mode, uint64_t pairs);

// A round of fewer blocks than threads, split inside its blocks: each block is evaluated in
// `groups` tasks of consecutive kernel parts (see ChipletKernel::round_parts) plus one task for
// the terms the kernels leave to the generic evaluation, each reading the sources it needs.
// blocks == 0: not split.
struct RoundSplit {
  uint64_t blocks = 0;
  uint64_t groups = 1;
};
RoundSplit plan_round_split(const SumcheckState& state, const RangeMode& mode, uint64_t pairs);

// The sums of evaluate_round_range over all `pairs` pairs (a zerocheck with its kernels in the
// blocks), through the split `plan` on the pool.
WipedVector<B128> evaluate_round_split(const SumcheckState& state, std::span<RoundScratch> scratch,
                                       uint64_t pairs, const RangeMode& mode,
                                       const RoundSplit& plan);

// Chunk c of size `size`: pairs [c size, min(pairs, (c + 1) size)), in a slot of `scratch`.
WipedVector<B128> evaluate_round_chunk(const SumcheckState& state, std::span<RoundScratch> scratch,
                                       uint64_t c, uint64_t size, uint64_t pairs, uint64_t skip,
                                       bool direct, size_t result_len);

}  // namespace zintra
