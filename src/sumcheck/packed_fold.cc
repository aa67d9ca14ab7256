/*
 * Folds the bit columns of a group together by walking their shared packed column once.
 * fold_packed_sources allocates one output list per member, cuts the lists into chunk views and
 * picks the routine for the element width; that routine hands the chunks to the worker pool. The
 * tables built by position_index_64 tell the inner loop which member each bit feeds. Chunks cover
 * disjoint rows, so tasks write their results without locking.
 */
#include "sumcheck/packed_fold.h"

#include <algorithm>

#include "core/abort.h"
#include "core/parallel.h"

namespace zintra {
namespace {

constexpr std::string_view INDEX_FAILURE = "packed bit group fold index out of bounds";

// Each output row consumes r2.size() consecutive column elements. Element j adds r2[j] to the
// accumulators of the members whose bit is set in it, so a row's cost depends on the elements read
// rather than on a separate pass per member.
template <int W, class E>
void fold_packed(std::span<const PackedChunk> chunks, std::span<const B128> r2, const E* column,
                 uint64_t column_len, uint64_t shift, uint64_t mask, const BitGroup& group) {
  const size_t n = group.members.size();
  // The bound matches the fixed acc array that each task keeps on its stack.
  check(n <= 64, INDEX_FAILURE);
  const uint64_t weights = r2.size();
  const MaskedCanonical<W> form(group.bit_mask);
  parallel_for(0, chunks.size(), 1, [&](size_t lo, size_t hi) {
    B128 acc[64];
    for (size_t c = lo; c < hi; ++c) {
      const PackedChunk& chunk = chunks[c];
      check(chunk.slices.size() == n, INDEX_FAILURE);
      const uint64_t rows = n == 0 ? 0 : chunk.slices[0].size();
      for (uint64_t a = 0; a < rows; ++a) {
        for (size_t s = 0; s < n; ++s) acc[s] = B128::zero();
        // The global row number fixes which elements are read: chunk 1, a = 5 gives x = 1029, and
        // with two weights and shift 0 the positions are 2058 and 2059 before masking.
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

// Builds the reverse map from bit number to member position. Bits {3, 0} give position_of_bit[3] =
// 0, position_of_bit[0] = 1 and bit_mask = 9; bits not listed keep 0xFF and stay out of the mask.
// If a bit is repeated, the later position replaces the earlier one.
BitGroup position_index_64(std::vector<uint64_t> members, std::vector<uint8_t> bits,
                           uint8_t width) {
  BitGroup g;
  g.position_of_bit.fill(0xFF);
  for (size_t i = 0; i < bits.size(); ++i) {
    check(bits[i] < 64, "packed bit group bit out of bounds");
    g.position_of_bit[bits[i]] = static_cast<uint8_t>(i);
    g.bit_mask |= uint64_t{1} << bits[i];
  }
  g.members = std::move(members);
  g.bits = std::move(bits);
  g.width = width;
  return g;
}

// In this and the next three wrappers W is the base-two logarithm of the element's size in bytes,
// so it must change together with the pointer type.
void fold_packed_b8(std::span<const PackedChunk> chunks, std::span<const B128> r2,
                    const uint8_t* column, uint64_t column_len, uint64_t shift, uint64_t mask,
                    const BitGroup& group) {
  fold_packed<0>(chunks, r2, column, column_len, shift, mask, group);
}
void fold_packed_b16(std::span<const PackedChunk> chunks, std::span<const B128> r2,
                     const uint16_t* column, uint64_t column_len, uint64_t shift, uint64_t mask,
                     const BitGroup& group) {
  fold_packed<1>(chunks, r2, column, column_len, shift, mask, group);
}
void fold_packed_b32(std::span<const PackedChunk> chunks, std::span<const B128> r2,
                     const uint32_t* column, uint64_t column_len, uint64_t shift, uint64_t mask,
                     const BitGroup& group) {
  fold_packed<2>(chunks, r2, column, column_len, shift, mask, group);
}
void fold_packed_b64(std::span<const PackedChunk> chunks, std::span<const B128> r2,
                     const uint64_t* column, uint64_t column_len, uint64_t shift, uint64_t mask,
                     const BitGroup& group) {
  fold_packed<3>(chunks, r2, column, column_len, shift, mask, group);
}

PackedFoldResult fold_packed_sources(const PackedFoldJob& job, std::span<const BitGroup> groups,
                                     std::span<const B128> r2) {
  check(job.group < groups.size(), INDEX_FAILURE);
  const BitGroup& g = groups[job.group];
  PackedFoldResult out;
  out.group = job.group;
  // The lists get their full length here because the chunk slices point into their storage;
  // resizing one before the fold ends would leave those slices dangling.
  out.lists.assign(g.members.size(), std::vector<B128>(job.new_len));
  // Rounds up, so 2500 rows make three chunks of 1024, 1024 and 452 rows. A new_len of zero makes
  // no chunks and returns empty lists.
  const uint64_t count = (job.new_len + PACKED_FOLD_CHUNK - 1) / PACKED_FOLD_CHUNK;
  std::vector<PackedChunk> chunks(count);
  for (uint64_t c = 0; c < count; ++c) {
    const uint64_t a = c * PACKED_FOLD_CHUNK;
    const uint64_t rows = std::min(PACKED_FOLD_CHUNK, job.new_len - a);
    chunks[c].index = c;
    for (std::vector<B128>& list : out.lists) chunks[c].slices.emplace_back(list.data() + a, rows);
  }
  // The column pointer carries no type, so job.width alone decides how its memory is read and must
  // match the real element type.
  switch (job.width) {
    case 0:
      fold_packed_b8(chunks, r2, static_cast<const uint8_t*>(job.column), job.column_len, job.shift,
                     job.mask, g);
      break;
    case 1:
      fold_packed_b16(chunks, r2, static_cast<const uint16_t*>(job.column), job.column_len,
                      job.shift, job.mask, g);
      break;
    case 2:
      fold_packed_b32(chunks, r2, static_cast<const uint32_t*>(job.column), job.column_len,
                      job.shift, job.mask, g);
      break;
    case 3:
      fold_packed_b64(chunks, r2, static_cast<const uint64_t*>(job.column), job.column_len,
                      job.shift, job.mask, g);
      break;
    default:
      unreachable("packed bit group width");
  }
  return out;
}

}  // namespace zintra
