#include "pcs/leaf_digest.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>
#include <vector>

#include "blake3.h"
#include "core/abort.h"
#include "core/parallel.h"
#include "core/wiping.h"
#include "field/basis.h"
#include "pcs/merkle_lanes.h"

// blake3_hash_many, an internal routine of the reference BLAKE3 library, from its own private
// header (C only, so included last, with C linkage).
extern "C" {
#include "blake3_impl.h"
}

namespace zintra {
namespace {

static_assert(std::endian::native == std::endian::little, "digests read little-endian bytes");

// Position records are hashed in chunks whose records share one buffer of about this size.
constexpr size_t RECORD_CHUNK_BYTES = 262144;
constexpr size_t RECORD_CHUNK_MAX_POSITIONS = 64;
constexpr size_t RECORD_CHUNKS_PER_JOB = 4;
// Leaves per parallel job for the leaf forms hashed one position at a time.
constexpr size_t LEAF_GRAIN = 256;

// BLAKE3 of one message through `h`, a hasher its caller wipes after its last message (the
// buffer and chaining values hold what it absorbed).
Digest hash_bytes(blake3_hasher& h, const uint8_t* data, size_t len) {
  blake3_hasher_init(&h);
  blake3_hasher_update(&h, data, len);
  Digest d;
  blake3_hasher_finalize(&h, d.data(), d.size());
  return d;
}

// Messages of at most this many bytes fill one BLAKE3 chunk and are hashed side by side.
constexpr size_t ONE_CHUNK = 1024;
// Rows of an oracle converted between two cancellation polls of a leaf block.
constexpr size_t POLL_ROWS = 512;

// out[i] = BLAKE3 of the `len` bytes at data + i * stride, for i < count, 0 < len <= 1024. The
// whole blocks before each message's last block go through the library's many-message
// routine (SIMD lanes across messages), then the last blocks are compressed as roots side by
// side by the lane kernels (a one-byte last block by the kernel the tree's inner nodes use).
// The messages may be secret (pad seeds, codeword cells): the copies of their last blocks and
// their chaining values are wiped on return.
void hash_one_chunk_messages(const uint8_t* data, size_t stride, size_t len, size_t count,
                             Digest* out) {
  using namespace merkle_lanes;
  check(len > 0 && len <= ONE_CHUNK, "one-chunk message length");
  constexpr size_t BATCH = 16;
  const size_t full = (len - 1) / 64;  // blocks before the last, which holds 1 .. 64 bytes
  const size_t tail = len - 64 * full;
  const FinalBlocksOps& lanes = final_blocks_dispatch.ops();
  const uint8_t* inputs[BATCH];
  struct Copies {
    // The last blocks, zero past the tail: only the first `tail` bytes are ever written.
    alignas(32) uint8_t blocks[BATCH][64];
    Digest cvs[BATCH];
    uint8_t last[BATCH];
  };
  Wiped<Copies> copies;
  Digest* const cvs = copies->cvs;
  uint8_t* const last = copies->last;
  auto& blocks = copies->blocks;
  const uint8_t flags = FLAG_CHUNK_END | FLAG_ROOT | (full == 0 ? FLAG_CHUNK_START : 0);
  for (size_t done = 0; done < count; done += BATCH) {
    const size_t n = std::min(BATCH, count - done);
    for (size_t i = 0; i < n; ++i) inputs[i] = data + (done + i) * stride;
    if (full > 0) {
      blake3_hash_many(inputs, n, full, BLAKE3_IV, 0, false, 0, FLAG_CHUNK_START, 0, cvs[0].data());
    } else {
      for (size_t i = 0; i < n; ++i) std::memcpy(cvs[i].data(), BLAKE3_IV, 32);
    }
    if (tail == 1 && full > 0) {
      for (size_t i = 0; i < n; ++i) last[i] = inputs[i][len - 1];
      lanes.final_blocks(cvs, last, n, out + done);
      continue;
    }
    for (size_t i = 0; i < n; ++i) std::memcpy(blocks[i], inputs[i] + 64 * full, tail);
    lanes.last_blocks(cvs, blocks[0], static_cast<uint32_t>(tail), flags, n, out + done);
  }
}

// `count` symbols of W bytes, read one after another, written `stride` bytes apart.
template <size_t W>
void scatter_symbols(const uint8_t* src, size_t count, uint8_t* dst, size_t stride) {
  for (size_t i = 0; i < count; ++i) std::memcpy(dst + i * stride, src + i * W, W);
}

// The prefixed records of positions [lo, hi) side by side at out, `record` bytes each: slot by
// slot, so each slot's symbols are read in order and copied by fixed-size moves.
void write_prefixed_records(std::span<const SlotCodewords> slots, uint64_t segments,
                            uint64_t codeword_len, size_t lo, size_t hi, uint8_t* out,
                            size_t record) {
  const size_t count = hi - lo;
  for (size_t i = 0; i < count; ++i) out[i * record] = MERKLE_LEAF_PREFIX;
  size_t offset = 1;
  for (uint64_t seg = 0; seg < segments; ++seg) {
    for (const SlotCodewords& s : slots) {
      const size_t w = s.symbol_bytes;
      const uint8_t* src = s.bytes.data() + (seg * codeword_len + lo) * w;
      uint8_t* dst = out + offset;
      switch (w) {
        case 4:
          scatter_symbols<4>(src, count, dst, record);
          break;
        case 8:
          scatter_symbols<8>(src, count, dst, record);
          break;
        case 16:
          scatter_symbols<16>(src, count, dst, record);
          break;
        default:
          for (size_t i = 0; i < count; ++i) std::memcpy(dst + i * record, src + i * w, w);
      }
      offset += w;
    }
  }
}

}  // namespace

size_t position_record_len(std::span<const SlotCodewords> slots, uint64_t segments) {
  size_t width = 0;
  for (const SlotCodewords& s : slots) width += s.symbol_bytes;
  return segments * width;
}

void write_position_record(std::span<const SlotCodewords> slots, uint64_t segments,
                           uint64_t codeword_len, uint64_t j, uint8_t* out) {
  for (uint64_t seg = 0; seg < segments; ++seg) {
    for (const SlotCodewords& s : slots) {
      const size_t at = (seg * codeword_len + j) * s.symbol_bytes;
      check(at + s.symbol_bytes <= s.bytes.size(), "slot codeword buffer shorter than S * N");
      std::memcpy(out, s.bytes.data() + at, s.symbol_bytes);
      out += s.symbol_bytes;
    }
  }
}

void position_digests(std::span<const SlotCodewords> slots, uint64_t segments,
                      std::span<Digest> out, CancelPoints* cancel) {
  const uint64_t n = out.size();
  for (const SlotCodewords& s : slots)
    check(s.bytes.size() >= segments * n * s.symbol_bytes,
          "slot codeword buffer shorter than S * N");
  const size_t record = 1 + position_record_len(slots, segments);
  const size_t per_chunk = record > RECORD_CHUNK_BYTES
                               ? 1
                               : std::min(RECORD_CHUNK_MAX_POSITIONS, RECORD_CHUNK_BYTES / record);
  // A job takes several chunks and lays each out in turn in its one buffer.
  const size_t per_job = per_chunk * RECORD_CHUNKS_PER_JOB;
  parallel_for(0, n, per_job, [&](size_t job_lo, size_t job_hi) {
    if (cancel != nullptr && cancel->stop()) return;
    // Codeword cells of the witness: not zeroed before, as every record is written whole
    // before it is hashed, but wiped after.
    const WipedArray<uint8_t> buf = make_wiped_array<uint8_t>(per_chunk * record);
    for (size_t lo = job_lo; lo < job_hi; lo += per_chunk) {
      const size_t hi = std::min(job_hi, lo + per_chunk);
      write_prefixed_records(slots, segments, n, lo, hi, buf.get(), record);
      if (record <= ONE_CHUNK) {
        hash_one_chunk_messages(buf.get(), record, record, hi - lo, out.data() + lo);
      } else {
        Wiped<blake3_hasher> h;
        for (size_t j = lo; j < hi; ++j)
          out[j] = hash_bytes(*h, buf.get() + (j - lo) * record, record);
      }
    }
  });
}

void pooled_leaves(std::span<const std::span<const Digest>> tables, std::span<Digest> out) {
  for (const auto& t : tables)
    check(t.size() >= out.size(), "position digests shorter than the pool");
  const size_t len = 1 + tables.size() * sizeof(Digest);
  if (len <= ONE_CHUNK) {
    // Leaves laid out side by side in a small buffer, then hashed together.
    constexpr size_t PER_BATCH = 64;
    parallel_for(0, out.size(), LEAF_GRAIN, [&](size_t lo, size_t hi) {
      std::vector<uint8_t> buf(PER_BATCH * len);
      for (size_t b = lo; b < hi; b += PER_BATCH) {
        const size_t m = std::min(PER_BATCH, hi - b);
        for (size_t i = 0; i < m; ++i) {
          uint8_t* leaf = buf.data() + i * len;
          leaf[0] = MERKLE_POOL_PREFIX;
          for (size_t t = 0; t < tables.size(); ++t)
            std::memcpy(leaf + 1 + t * sizeof(Digest), tables[t][b + i].data(), sizeof(Digest));
        }
        hash_one_chunk_messages(buf.data(), len, len, m, out.data() + b);
      }
    });
    return;
  }
  parallel_for(0, out.size(), LEAF_GRAIN, [&](size_t lo, size_t hi) {
    for (size_t j = lo; j < hi; ++j) {
      blake3_hasher h;
      blake3_hasher_init(&h);
      blake3_hasher_update(&h, &MERKLE_POOL_PREFIX, 1);
      for (const auto& t : tables) blake3_hasher_update(&h, t[j].data(), t[j].size());
      blake3_hasher_finalize(&h, out[j].data(), out[j].size());
    }
  });
}

void hash_short_messages(const uint8_t* data, size_t stride, size_t len, size_t count,
                         Digest* out) {
  hash_one_chunk_messages(data, stride, len, count, out);
}

void oracle_leaves(std::span<const std::span<const B128>> rows, std::span<Digest> out,
                   CancelPoints* points) {
  for (const auto& r : rows)
    check(r.size() >= out.size(), "oracle row shorter than the leaf count");
  // Each job converts its positions 128 at a time per row in one batch, laying every
  // position's cells out together, then hashes each position's cells in one update.
  constexpr size_t BLOCK = 128;
  const size_t height = rows.size();
  const size_t record = 1 + height * sizeof(B128);
  if (record <= ONE_CHUNK) {
    // Records of one chunk (up to 63 rows) are laid out prefixed, side by side, and hashed
    // across SIMD lanes.
    parallel_for(0, out.size(), LEAF_GRAIN, [&](size_t lo, size_t hi) {
      WipedVector<B128> row_block(BLOCK);
      WipedVector<uint8_t> records(BLOCK * record);
      for (size_t j0 = lo; j0 < hi; j0 += BLOCK) {
        if (points != nullptr && points->stop()) return;
        const size_t m = std::min(BLOCK, hi - j0);
        for (size_t i = 0; i < m; ++i) records[i * record] = MERKLE_LEAF_PREFIX;
        for (size_t r = 0; r < height; ++r) {
          to_canonical_batch(rows[r].subspan(j0, m), row_block);
          uint8_t* dst = records.data() + 1 + r * sizeof(B128);
          for (size_t i = 0; i < m; ++i, dst += record) {
            std::memcpy(dst, &row_block[i].lo, 8);
            std::memcpy(dst + 8, &row_block[i].hi, 8);
          }
        }
        hash_one_chunk_messages(records.data(), record, record, m, out.data() + j0);
      }
    });
    return;
  }
  parallel_for(0, out.size(), LEAF_GRAIN, [&](size_t lo, size_t hi) {
    WipedVector<B128> row_block(BLOCK), cells(BLOCK * height);
    Wiped<blake3_hasher> h;  // absorbs pad and auxiliary cells
    for (size_t j0 = lo; j0 < hi; j0 += BLOCK) {
      if (points != nullptr && points->stop()) return;
      const size_t m = std::min(BLOCK, hi - j0);
      for (size_t r = 0; r < height; ++r) {
        // A tall oracle's block is long work: polled every POLL_ROWS rows too.
        if (r % POLL_ROWS == POLL_ROWS - 1 && points != nullptr && points->stop()) return;
        to_canonical_batch(rows[r].subspan(j0, m), row_block);
        for (size_t i = 0; i < m; ++i) cells[i * height + r] = row_block[i];
      }
      for (size_t i = 0; i < m; ++i) {
        blake3_hasher_init(&*h);
        blake3_hasher_update(&*h, &MERKLE_LEAF_PREFIX, 1);
        blake3_hasher_update(&*h, cells.data() + i * height, height * sizeof(B128));
        blake3_hasher_finalize(&*h, out[j0 + i].data(), out[j0 + i].size());
      }
    }
  });
}

}  // namespace zintra
