// The chiplet-kernel extension point of the sumcheck engine. A ChipletKernel takes over a
// contiguous range of a zerocheck's eq terms and supplies their share of every round
// polynomial, either per block of four row pairs inside the generic evaluation or, in the
// rounds it accepts, by a direct round over all pairs. The engine owns this interface so the
// chiplets depend on the engine and never the other way round.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <typeinfo>
#include <vector>

#include "core/abort.h"
#include "core/cancel.h"
#include "core/parallel.h"
#include "field/b128.h"
#include "sumcheck/lane_row.h"
#include "sumcheck/source_state.h"

namespace zintra {

// Scratch of one kernel's block path: the rows of its sources at the point being evaluated,
// the list position of each working source it reads, and the pair differences hi + lo. It lives
// on the heap, made once per slot of the engine's round scratch and reused for every block of
// every round (a block keeps nothing in it for the next); kernels that need more scratch derive
// from it.
class KernelRoundState {
 public:
  // ids: the kernel's source list, ascending (the last entry sizes `positions`).
  explicit KernelRoundState(std::span<const uint32_t> ids);
  virtual ~KernelRoundState() = default;

  std::vector<LaneRow> rows;        // one per listed source, zero when made
  std::vector<uint32_t> positions;  // positions[s] = list position of source s, else 0
  std::vector<LaneRow> deltas;      // one per listed source, zero when made
};

// The state as the kernel's own kind S, or the kernel's site code when it is of another kind.
template <class S>
S& kernel_state_as(KernelRoundState& state, std::string_view site) {
  if (typeid(state) != typeid(S)) abort_with(site);
  return static_cast<S&>(state);
}

// Half-open range [start, end) of eq-term positions.
struct TermRange {
  uint64_t start = 0;
  uint64_t end = 0;
};

class ChipletKernel {
 public:
  virtual ~ChipletKernel() = default;

  // Adds into out[w], for skip <= w < min(num_points, out.size()), the four lanes of the
  // covered terms (coefficients included, eq weight not applied) at round point w of the block
  // whose values `pairs` holds (one entry per working source). Never forks onto the pool.
  virtual void evaluate_round(std::span<const PairRow> pairs, std::span<const LaneRow> points,
                              uint64_t num_points, std::span<LaneRow> out, uint64_t skip,
                              KernelRoundState& state) const = 0;

  // The block path in independent shares: the covered terms fall into round_parts() parts
  // (1: the whole), and evaluate_round_parts adds the share of the parts [first, last) under the
  // contract of evaluate_round, so the shares of all parts add up to evaluate_round's. A round
  // with fewer blocks than threads evaluates one block's parts in separate tasks.
  virtual uint64_t round_parts() const { return 1; }
  // The working sources part j reads, ascending; with `fresh` only those part j - 1 does not
  // read (all of them for j = 0).
  virtual std::span<const uint32_t> part_sources(uint64_t j, bool fresh) const {
    return source_indices();
  }
  virtual void evaluate_round_parts(uint64_t first, uint64_t last, std::span<const PairRow> pairs,
                                    std::span<const LaneRow> points, uint64_t num_points,
                                    std::span<LaneRow> out, uint64_t skip,
                                    KernelRoundState& state) const {
    if (first == 0 && last >= 1) evaluate_round(pairs, points, num_points, out, skip, state);
  }

  // The eq-term positions whose coefficient-weighted products the kernel produces.
  virtual TermRange covered_term_indices() const = 0;

  // The working sources the kernel reads, ascending, without repeats.
  virtual std::span<const uint32_t> source_indices() const = 0;

  // A fresh round state, handed back only to this kernel's evaluate_round.
  virtual std::unique_ptr<KernelRoundState> new_round_state() const = 0;

  // True when direct_round produces this round's share straight from the sources' forms.
  virtual bool supports_direct_round(uint64_t mode, std::span<const SourceState> sources) const = 0;

  // Adds into acc[w], for skip <= w < num_points, the sum over all pairs x of E(x) times the
  // covered terms at round point w, E(x) = c prod_{k >= 1} (bit k of 2x ? r_k : 1 + r_k) from
  // the eq source's scale c and point r. points holds P_skip .. P_(num_points - 1), acc the
  // first num_points entries of the eq part. May run its work on the pool (`parallelism`
  // threads); does nothing for a mode it does not take.
  virtual void direct_round(uint64_t mode, std::span<const SourceState> sources,
                            const SourceState& eq_source, std::span<const B128> tensor,
                            uint64_t num_pairs, std::span<const B128> points, uint64_t parallelism,
                            std::span<B128> acc, uint64_t num_points) const = 0;

  // The cancel polls of the sumcheck that took the kernel over (none before): a direct round
  // polls them between its chunks (run_direct_chunks) and leaves the rest undone once they
  // stop, which the sumcheck then reports.
  void bind_cancel(CancelPoints* points) { cancel_ = points; }
  CancelPoints* cancel_points() const { return cancel_; }

 private:
  CancelPoints* cancel_ = nullptr;
};

using KernelList = std::vector<std::unique_ptr<ChipletKernel>>;

// Moves the state's rows of the sources `ids` to round point b >= 2, from the block's pairs:
// at b = 2 rows = lo + (lo + hi) P_2 (and the deltas are taken), at odd b the delta is added
// (P_b + P_(b-1) = 1), at even b >= 4 the delta times P_b + P_(b-1). Called for b = 2, 3, ...
// in order, each call continuing from the previous point.
void fold_kernel_rows(KernelRoundState& state, std::span<const uint32_t> ids,
                      std::span<const PairRow> pairs, std::span<const LaneRow> points, uint64_t b);

// The shared shape of a direct round: the pairs are cut into chunks of 64, each chunk gives
// values indexed by point, and those are added into acc in chunk order. body(scratch, lo, hi,
// values) fills values (acc.size() entries, zeroed) for the pairs [lo, hi). Each task of the
// pool (or the calling thread when parallelism < 2) makes one Scratch on the heap and reuses
// it for all the chunks it runs. With `cancel`, polled before each chunk: once it stops one,
// the chunks left are skipped and acc is incomplete.
inline constexpr uint64_t DIRECT_CHUNK_PAIRS = 64;

template <class Scratch, class Body>
void run_direct_chunks(uint64_t num_pairs, uint64_t parallelism, std::span<B128> acc, Body&& body,
                       CancelPoints* cancel = nullptr) {
  const uint64_t chunks = (num_pairs + DIRECT_CHUNK_PAIRS - 1) / DIRECT_CHUNK_PAIRS;
  const size_t width = acc.size();
  // Sums of consecutive chunks per task; field addition commutes, so the total is the chunk-
  // order sum whatever the split.
  auto run = [&](uint64_t lo, uint64_t hi, B128* sum) {
    auto scratch = std::make_unique<Scratch>();
    std::vector<B128> values(width);
    for (uint64_t c = lo; c < hi; ++c) {
      if (cancel != nullptr && cancel->stop()) return;
      const uint64_t a = c * DIRECT_CHUNK_PAIRS;
      const uint64_t b = a + DIRECT_CHUNK_PAIRS < num_pairs ? a + DIRECT_CHUNK_PAIRS : num_pairs;
      std::fill(values.begin(), values.end(), B128::zero());
      body(*scratch, a, b, std::span<B128>(values));
      for (size_t j = 0; j < width; ++j) sum[j] += values[j];
    }
  };
  if (parallelism < 2 || chunks < 2) {
    run(0, chunks, acc.data());
    return;
  }
  const uint64_t per_task = std::max<uint64_t>(1, chunks / (4 * parallelism));
  const uint64_t tasks = (chunks + per_task - 1) / per_task;
  std::vector<B128> sums(tasks * width);
  parallel_for(0, tasks, 1, [&](size_t lo, size_t hi) {
    for (size_t t = lo; t < hi; ++t)
      run(t * per_task, std::min<uint64_t>(chunks, (t + 1) * per_task), &sums[t * width]);
  });
  for (uint64_t t = 0; t < tasks; ++t)
    for (size_t j = 0; j < width; ++j) acc[j] += sums[t * width + j];
}

}  // namespace zintra
