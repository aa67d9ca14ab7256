#include "sumcheck/internal/packed_fold.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <span>
#include <vector>

#include "core/abort.h"
#include "core/parallel.h"
#include "field/column_element.h"

namespace zintra {
namespace {

constexpr std::string_view INDEX_FAILURE = "packed bit group fold index out of bounds";

// Rows folded per work item.
constexpr uint64_t PACKED_FOLD_CHUNK = 1024;

// Member slices of one chunk of rows, with the chunk's index.
struct PackedChunk {
  uint64_t index = 0;
  std::vector<std::span<B128>> slices;
};

// Fills the slices of every chunk: entry a of member s's slice in chunk J is the sum of the
// R2[j] for which canonical bit bits[s] of column[(shift + |R2| x + j) AND mask] is set,
// x = 1024 J + a. Runs the chunks on the worker pool.
template <int W>
void fold_packed(std::span<const PackedChunk> chunks, std::span<const B128> r2, const void* data,
                 uint64_t column_len, uint64_t shift, uint64_t mask, const BitGroup& group) {
  const auto* column = static_cast<const ColumnStorage<packed_column_type(W)>*>(data);
  const size_t n = group.members.size();
  check(n <= 64, INDEX_FAILURE);
  const uint64_t weights = r2.size();
  const MaskedCanonical<W> form(group.bit_mask);
  const bool planes = std::popcount(group.bit_mask) > PLANE_GROUP_BITS;
  const WeightSubsetSums sums = planes ? weight_subset_sums(r2) : WeightSubsetSums{};
  parallel_for(0, chunks.size(), 1, [&](size_t lo, size_t hi) {
    B128 acc[64];
    for (size_t c = lo; c < hi; ++c) {
      const PackedChunk& chunk = chunks[c];
      check(chunk.slices.size() == n, INDEX_FAILURE);
      const uint64_t rows = n == 0 ? 0 : chunk.slices[0].size();
      if (planes) {
        // The slices start zero; run a of the chunk is its row a.
        weighted_bit_runs<W>(column, column_len, shift + weights * PACKED_FOLD_CHUNK * chunk.index,
                             mask, rows, sums, group, [&](uint8_t q, uint64_t a, const B128& v) {
                               check(q < n && a < chunk.slices[q].size(), INDEX_FAILURE);
                               chunk.slices[q][a] += v;
                             });
        continue;
      }
      for (uint64_t a = 0; a < rows; ++a) {
        for (size_t s = 0; s < n; ++s) acc[s] = B128::zero();
        const uint64_t x = PACKED_FOLD_CHUNK * chunk.index + a;
        for (uint64_t j = 0; j < weights; ++j) {
          const uint64_t pos = (shift + weights * x + j) & mask;
          check(pos < column_len, INDEX_FAILURE);
          scatter_bits(form(column[pos]), group.position_of_bit, r2[j], acc, 1);
        }
        for (size_t s = 0; s < n; ++s) {
          check(a < chunk.slices[s].size(), INDEX_FAILURE);
          chunk.slices[s][a] = acc[s];
        }
      }
    }
  });
}

}  // namespace

std::shared_ptr<B128[]> task_handle(const std::shared_ptr<B128[]>& storage) {
  if (!storage) return {};
  const auto holder = std::make_shared<std::shared_ptr<B128[]>>(storage);
  return std::shared_ptr<B128[]>(holder, holder->get());
}

uint64_t packed_fold_entries(const PackedFoldJob& job, std::span<const BitGroup> groups) {
  check(job.group < groups.size() && job.new_len <= (uint64_t{1} << 58), INDEX_FAILURE);
  return groups[job.group].members.size() * ((job.new_len + 3) / 4 * 4);
}

PackedFoldResult fold_packed_sources(const PackedFoldJob& job, std::span<const BitGroup> groups,
                                     std::span<const B128> r2, std::shared_ptr<B128[]> storage,
                                     uint64_t offset) {
  const uint64_t entries = packed_fold_entries(job, groups);
  const BitGroup& g = groups[job.group];
  if (!storage) {
    storage = allocate_dense_storage(entries);
    offset = 0;
  } else {
    storage = task_handle(storage);
  }
  const uint64_t stride = (job.new_len + 3) / 4 * 4;
  B128* base = storage.get() + offset;
  if (entries != 0) std::memset(static_cast<void*>(base), 0, entries * sizeof(B128));
  PackedFoldResult out;
  out.group = job.group;
  out.lists.reserve(g.members.size());
  for (size_t i = 0; i < g.members.size(); ++i)
    out.lists.emplace_back(storage, offset + i * stride, job.new_len);
  const uint64_t count = (job.new_len + PACKED_FOLD_CHUNK - 1) / PACKED_FOLD_CHUNK;
  std::vector<PackedChunk> chunks(count);
  for (uint64_t c = 0; c < count; ++c) {
    const uint64_t a = c * PACKED_FOLD_CHUNK;
    const uint64_t rows = std::min(PACKED_FOLD_CHUNK, job.new_len - a);
    chunks[c].index = c;
    chunks[c].slices.reserve(g.members.size());
    for (size_t i = 0; i < g.members.size(); ++i)
      chunks[c].slices.emplace_back(base + i * stride + a, rows);
  }
  if (job.width > 3) unreachable("packed bit group width");
  dispatch_code<4>(static_cast<uint32_t>(job.width), [&](auto w) {
    fold_packed<w>(chunks, r2, job.column, job.column_len, job.shift, job.mask, g);
  });
  return out;
}

}  // namespace zintra
