// The leaf digests fed into commitment trees: position digests of a pooled table, leaves of
// a pooled commitment and leaves of a Ligero oracle. Each input starts with its prefix byte
// (merkle.h), so no digest of one form can pass for another.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "core/cancel.h"
#include "field/b128.h"
#include "pcs/merkle.h"

namespace zintra {

// One slot's codeword buffer: S segments of N symbols, each `symbol_bytes` (4, 8 or 16)
// bytes little-endian, segment s at symbols s*N .. s*N + N - 1.
struct SlotCodewords {
  std::span<const uint8_t> bytes;
  uint32_t symbol_bytes = 0;
};

// Bytes of a table's record at one position, without the prefix: S times the sum of the
// slots' symbol widths.
size_t position_record_len(std::span<const SlotCodewords> slots, uint64_t segments);

// The record at position j: for each segment s, for each slot in order, symbol s*N + j.
// These are also the bytes an opening reveals at j.
void write_position_record(std::span<const SlotCodewords> slots, uint64_t segments,
                           uint64_t codeword_len, uint64_t j, uint8_t* out);

// d[j] = BLAKE3(0x00 || record at j) for every j < out.size() (= N). No slots: BLAKE3(0x00).
// With `cancel`, polled before each run of positions: once it stops one, `out` is incomplete.
void position_digests(std::span<const SlotCodewords> slots, uint64_t segments,
                      std::span<Digest> out, CancelPoints* cancel = nullptr);

// leaf[j] = BLAKE3(0x02 || d_1[j] || ... || d_T[j]) over the tables' position digests in pool
// order; every table must hold at least out.size() digests.
void pooled_leaves(std::span<const std::span<const Digest>> tables, std::span<Digest> out);

// out[i] = BLAKE3 of the `len` bytes at data + i * stride, for i < count and 0 < len <= 1024
// (one chunk), hashed side by side in SIMD lanes.
void hash_short_messages(const uint8_t* data, size_t stride, size_t len, size_t count, Digest* out);

// leaf[j] = BLAKE3(0x00 || to_canonical(row[j]) for each row in order), cells written as 16
// bytes, low word first. Every row must hold at least out.size() cells. With `points`,
// cancellation is polled before each block of positions; once set, the blocks left are skipped
// (their leaves unwritten).
void oracle_leaves(std::span<const std::span<const B128>> rows, std::span<Digest> out,
                   CancelPoints* points = nullptr);

}  // namespace zintra
