#include "pcs/leaf_digest.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <vector>

#include "blake3.h"
#include "core/abort.h"
#include "core/parallel.h"
#include "field/basis.h"

namespace zintra {
namespace {

static_assert(std::endian::native == std::endian::little, "digests read little-endian bytes");

// Position records are hashed in chunks whose records share one buffer of about this size.
constexpr size_t RECORD_CHUNK_BYTES = 262144;
constexpr size_t RECORD_CHUNK_MAX_POSITIONS = 64;
constexpr size_t RECORD_CHUNKS_PER_JOB = 16;
// Oracle cells are streamed into the hasher through a buffer of this size.
constexpr size_t ORACLE_STREAM_BYTES = 16384;
// Leaves per parallel job for the leaf forms hashed one position at a time.
constexpr size_t LEAF_GRAIN = 256;

Digest hash_bytes(const uint8_t* data, size_t len) {
  blake3_hasher h;
  blake3_hasher_init(&h);
  blake3_hasher_update(&h, data, len);
  Digest d;
  blake3_hasher_finalize(&h, d.data(), d.size());
  return d;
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
                      std::span<Digest> out) {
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
    std::vector<uint8_t> buf(per_chunk * record);
    for (size_t lo = job_lo; lo < job_hi; lo += per_chunk) {
      const size_t hi = std::min(job_hi, lo + per_chunk);
      for (size_t j = lo; j < hi; ++j) {
        uint8_t* r = buf.data() + (j - lo) * record;
        r[0] = MERKLE_LEAF_PREFIX;
        write_position_record(slots, segments, n, j, r + 1);
      }
      for (size_t j = lo; j < hi; ++j) out[j] = hash_bytes(buf.data() + (j - lo) * record, record);
    }
  });
}

void pooled_leaves(std::span<const std::span<const Digest>> tables, std::span<Digest> out) {
  for (const auto& t : tables)
    check(t.size() >= out.size(), "position digests shorter than the pool");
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

void oracle_leaves(std::span<const std::span<const B128>> rows, std::span<Digest> out) {
  for (const auto& r : rows)
    check(r.size() >= out.size(), "oracle row shorter than the leaf count");
  constexpr size_t CELLS = ORACLE_STREAM_BYTES / sizeof(B128);
  parallel_for(0, out.size(), LEAF_GRAIN, [&](size_t lo, size_t hi) {
    B128 buf[CELLS];
    for (size_t j = lo; j < hi; ++j) {
      blake3_hasher h;
      blake3_hasher_init(&h);
      blake3_hasher_update(&h, &MERKLE_LEAF_PREFIX, 1);
      for (size_t r0 = 0; r0 < rows.size(); r0 += CELLS) {
        const size_t m = std::min(CELLS, rows.size() - r0);
        for (size_t i = 0; i < m; ++i) buf[i] = to_canonical(rows[r0 + i][j]);
        blake3_hasher_update(&h, buf, m * sizeof(B128));
      }
      blake3_hasher_finalize(&h, out[j].data(), out[j].size());
    }
  });
}

}  // namespace zintra
