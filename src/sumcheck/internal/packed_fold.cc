#include "sumcheck/internal/packed_fold.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <span>
#include <type_traits>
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

// The plane fold of runs of SPAN = 8 .. 64 rows (a power of two): window by window of 64 rows
// (64 / SPAN entries of every member), each member's entries summed from its bit's plane a byte
// at a time through the subset-sum tables, with the run length fixed at compile time. Every
// entry of the chunk's slices is written (members whose bit no element has, or whose bit a
// later member reads, with zeros).
template <int W, uint64_t SPAN>
void fold_plane_chunk(const ColumnStorage<packed_column_type(W)>* column, uint64_t column_len,
                      uint64_t start, uint64_t mask, uint64_t rows, const WeightSubsetSums& sums,
                      const BitGroup& g, const PackedChunk& chunk) {
  static_assert(SPAN >= 8 && SPAN <= 64 && (SPAN & (SPAN - 1)) == 0);
  constexpr uint64_t PER = 64 / SPAN;  // entries per window
  constexpr uint64_t SEGS = SPAN / 8;
  const size_t n = g.members.size();
  check(sums.length == SPAN && sums.seg_bits == 8 && sums.sums.size() >= SEGS << 8 &&
            chunk.slices.size() == n && g.bits.size() >= n,
        INDEX_FAILURE);
  for (size_t i = 0; i < n; ++i) check(chunk.slices[i].size() >= rows, INDEX_FAILURE);
  const B128* table = sums.sums.data();
  uint64_t local[64];
  for (uint64_t a0 = 0; a0 < rows; a0 += PER) {
    const uint64_t count = std::min(PER, rows - a0);
    const uint64_t first = start + a0 * SPAN;
    const uint64_t* planes = local;
    if (count == PER)
      planes = group_window_planes<W>(column, column_len, first, mask, g, local);
    else
      canonical_group_planes<W>(column, column_len, first, mask, count * SPAN, g.bit_mask, local);
    for (size_t i = 0; i < n; ++i) {
      B128* out = chunk.slices[i].data() + a0;
      const unsigned b = g.bits[i];
      if (b >= (8u << W) || g.position_of_bit[b] != i) {
        for (uint64_t r = 0; r < count; ++r) out[r] = B128::zero();
        continue;
      }
      const uint64_t plane = planes[b];
      for (uint64_t r = 0; r < count; ++r) {
        B128 v = table[(plane >> (r * SPAN)) & 0xff];
        for (uint64_t k = 1; k < SEGS; ++k)
          v += table[(k << 8) + ((plane >> (r * SPAN + 8 * k)) & 0xff)];
        out[r] = v;
      }
    }
  }
}

// Fills the slices of every chunk: entry a of member s's slice in chunk J is the sum of the
// R2[j] for which canonical bit bits[s] of column[(shift + |R2| x + j) AND mask] is set,
// x = 1024 J + a. Runs the chunks on the worker pool.
template <int W>
void fold_packed(std::span<const PackedChunk> chunks, std::span<const B128> r2, const void* data,
                 uint64_t column_len, uint64_t shift, uint64_t mask, const BitGroup& group,
                 CancelPoints* cancel) {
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
      if (cancel != nullptr && cancel->stop(rows * weights)) return;
      if (planes) {
        // Run a of the chunk is its row a. Runs of 8 to 64 rows take the fold of their fixed
        // length; shorter runs lie in one plane window too and take one call each, written
        // over; longer ones add up their windows' calls into slices that start zero.
        const uint64_t start = shift + weights * PACKED_FOLD_CHUNK * chunk.index;
        auto fixed = [&](auto span) {
          fold_plane_chunk<W, span>(column, column_len, start, mask, rows, sums, group, chunk);
        };
        if (weights == 8) {
          fixed(std::integral_constant<uint64_t, 8>{});
        } else if (weights == 16) {
          fixed(std::integral_constant<uint64_t, 16>{});
        } else if (weights == 32) {
          fixed(std::integral_constant<uint64_t, 32>{});
        } else if (weights == 64) {
          fixed(std::integral_constant<uint64_t, 64>{});
        } else if (weights < 8) {
          weighted_bit_runs<W>(column, column_len, start, mask, rows, sums, group,
                               [&](uint8_t q, uint64_t a, const B128& v) {
                                 check(q < n && a < chunk.slices[q].size(), INDEX_FAILURE);
                                 chunk.slices[q][a] = v;
                               });
        } else {
          weighted_bit_runs<W>(column, column_len, start, mask, rows, sums, group,
                               [&](uint8_t q, uint64_t a, const B128& v) {
                                 check(q < n && a < chunk.slices[q].size(), INDEX_FAILURE);
                                 chunk.slices[q][a] += v;
                               });
        }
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
                                     uint64_t offset, CancelPoints* cancel) {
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
  // Every entry is written once, except by the plane fold of runs past 64 rows (which adds
  // into zeros) and, for runs shorter than 8 rows, for members it never reaches: those whose
  // bit no element has, or whose bit a later member reads. Only those slices are cleared first
  // (a wide table's lists are tens of MB of fresh memory, where every extra pass costs).
  if (job.width > 3) unreachable("packed bit group width");
  if (entries != 0) {
    const bool planes = std::popcount(g.bit_mask) > PLANE_GROUP_BITS;
    if (planes && r2.size() > 64) {
      std::memset(static_cast<void*>(base), 0, entries * sizeof(B128));
    } else if (planes && r2.size() < 8) {
      for (size_t i = 0; i < g.members.size(); ++i) {
        check(i < g.bits.size(), INDEX_FAILURE);
        const uint8_t b = g.bits[i];
        if (b < (8u << job.width) && g.position_of_bit[b] == i) continue;
        std::memset(static_cast<void*>(base + i * stride), 0, job.new_len * sizeof(B128));
      }
    }
  }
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
    fold_packed<w>(chunks, r2, job.column, job.column_len, job.shift, job.mask, g, cancel);
  });
  return out;
}

}  // namespace zintra
