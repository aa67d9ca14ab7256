// The modexp kernel's direct rounds: blocks of four row pairs read straight from the sources'
// B128 lists, on the pool in tasks of one block and a run of its points. A block costs the
// composite once per point, so a late round with fewer blocks than threads splits each
// block's points over several tasks instead of leaving threads idle.
#include <algorithm>
#include <memory>
#include <optional>

#include "chiplets/modexp/modexp_kernel.h"
#include "core/abort.h"
#include "core/parallel.h"
#include "multilinear/eq_table.h"

namespace zintra {
namespace {

constexpr std::string_view DIRECT_ABORT = "modexp direct round outside its sources";

// The list behind a source the direct rounds read, or none for another form.
std::optional<ModexpDirectSource> direct_source(const SourceState& s) {
  using namespace source_tag;
  const uint64_t len = s.len();
  if (len < 2 || (len & (len - 1)) != 0) return std::nullopt;
  switch (s.tag) {
    case VALUES:
    case COLUMN + 5:
      return ModexpDirectSource{static_cast<const B128*>(s.data), len - 1, 0};
    case VALUES_NEXT_ROW:
    case COLUMN_NEXT_ROW + 5:
      return ModexpDirectSource{static_cast<const B128*>(s.data), len - 1, 1};
    case DENSE:
      return ModexpDirectSource{s.dense.data(), len - 1, 0};
    default:
      return std::nullopt;
  }
}

}  // namespace

bool ModexpKernel::supports_direct_round(uint64_t, std::span<const SourceState> all) const {
  uint64_t len = 0;
  for (uint32_t id : sources) {
    if (id >= all.size() || !direct_source(all[id])) return false;
    const uint64_t l = all[id].len();
    if (len != 0 && l != len) return false;
    len = l;
  }
  return len != 0;
}

void ModexpKernel::direct_round(uint64_t, std::span<const SourceState> all,
                                const SourceState& eq_source, std::span<const B128>,
                                uint64_t num_pairs, std::span<const B128> points,
                                uint64_t parallelism, std::span<B128> acc,
                                uint64_t num_points) const {
  if (num_pairs == 0 || points.empty()) return;
  check(points.size() <= num_points && num_points <= acc.size(), DIRECT_ABORT);
  ModexpDirectJob job;
  job.num_pairs = num_pairs;
  job.points = points;
  job.first = num_points - points.size();
  job.sources.reserve(sources.size());
  for (uint32_t id : sources) {
    check(id < all.size(), DIRECT_ABORT);
    const std::optional<ModexpDirectSource> d = direct_source(all[id]);
    check(d.has_value() && d->mask + 1 == 2 * num_pairs, DIRECT_ABORT);
    job.sources.push_back(*d);
  }
  // Pair x's weight c prod_{k >= 1} (bit k - 1 of x ? r_k : 1 + r_k).
  const std::span<const B128> r = eq_source.point;
  check(!r.empty(), DIRECT_ABORT);
  job.weights = eq_table(r.subspan(1));
  check(job.weights.size() >= num_pairs, DIRECT_ABORT);
  for (B128& w : job.weights) w *= eq_source.scale;

  // Tasks: each block's points in `groups` runs, as few runs as keep every thread busy.
  const uint64_t blocks = (num_pairs + 3) / 4;
  const uint64_t npts = points.size();
  const uint64_t threads = std::max<uint64_t>(parallelism, 1);
  uint64_t groups = 1;
  while (threads > 1 && groups < npts && blocks * groups < 2 * threads) ++groups;
  const uint64_t tasks = blocks * groups;
  const auto group_start = [&](uint64_t g) { return job.first + g * npts / groups; };

  // values[b * npts + (w - first)]: block b at point w, each written by one task.
  std::vector<LaneRow> values(blocks * npts);
  // One scratch per worker, made by its first task: a worker runs one task at a time.
  std::vector<std::unique_ptr<ModexpDirectScratch>> scratch(pool_threads());
  const auto run = [&](size_t lo, size_t hi) {
    const size_t w = worker_index();
    check(w < scratch.size(), "modexp direct round: worker outside the caller's pool");
    std::unique_ptr<ModexpDirectScratch>& mine = scratch[w];
    if (!mine) mine = std::make_unique<ModexpDirectScratch>();
    CancelPoints* const cancel = cancel_points();
    for (size_t t = lo; t < hi; ++t) {
      if (cancel != nullptr && cancel->stop()) return;
      const uint64_t b = t / groups, g = t % groups;
      const uint64_t w0 = group_start(g), w1 = group_start(g + 1);
      modexp_dispatch.ops().direct_block(*this, job, b, w0, w1, *mine,
                                         &values[b * npts + (w0 - job.first)]);
    }
  };
  if (threads < 2 || tasks < 2)
    run(0, tasks);
  else
    parallel_for(0, tasks, 1, run);
  for (uint64_t b = 0; b < blocks; ++b)
    for (uint64_t i = 0; i < npts; ++i) acc[job.first + i] += lane_sum(values[b * npts + i]);
}

}  // namespace zintra
