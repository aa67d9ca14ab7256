// Internal: hashing many short messages at once. The reference BLAKE3 library compresses whole
// 64-byte blocks of many messages in SIMD lanes but finishes a message's last, partial block
// one message at a time; these kernels finish the last blocks of many messages side by side:
// a 65-byte inner node's one-byte block, or any last block of 1 to 64 bytes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/isa_dispatch.h"
#include "pcs/merkle.h"

namespace zintra::merkle_lanes {

inline constexpr uint32_t BLAKE3_IV[8] = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                                          0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};
inline constexpr uint8_t FLAG_CHUNK_START = 1;
inline constexpr uint8_t FLAG_CHUNK_END = 2;
inline constexpr uint8_t FLAG_ROOT = 8;

// The message word order of the seven rounds: each row is the previous one permuted.
struct MessageSchedule {
  uint8_t word[7][16];
};
constexpr MessageSchedule make_schedule() {
  constexpr uint8_t PERMUTATION[16] = {2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8};
  MessageSchedule s{};
  for (int i = 0; i < 16; ++i) s.word[0][i] = static_cast<uint8_t>(i);
  for (int r = 1; r < 7; ++r)
    for (int i = 0; i < 16; ++i) s.word[r][i] = s.word[r - 1][PERMUTATION[i]];
  return s;
}
inline constexpr MessageSchedule SCHEDULE = make_schedule();

// Finishes `count` nodes: out[i] is the 32-byte root output of the one-byte final block
// {last[i]} compressed under the chaining value cvs[i] (the state after the first block).
using FinalBlocksFn = void (*)(const Digest* cvs, const uint8_t* last, size_t count, Digest* out);

void final_blocks_portable(const Digest* cvs, const uint8_t* last, size_t count, Digest* out);
#if defined(__x86_64__)
void final_blocks_avx2(const Digest* cvs, const uint8_t* last, size_t count, Digest* out);
#endif
#if defined(__aarch64__)
void final_blocks_neon(const Digest* cvs, const uint8_t* last, size_t count, Digest* out);
#endif

// Finishes `count` one-chunk messages: out[i] is the 32-byte root output of the last block
// blocks[64 i .. 64 i + 63] (its first `block_len` bytes, 1 .. 64, the rest zero) compressed
// under cvs[i] with `flags` (FLAG_CHUNK_END | FLAG_ROOT, plus FLAG_CHUNK_START when it is the
// message's only block).
using LastBlocksFn = void (*)(const Digest* cvs, const uint8_t* blocks, uint32_t block_len,
                              uint8_t flags, size_t count, Digest* out);

void last_blocks_portable(const Digest* cvs, const uint8_t* blocks, uint32_t block_len,
                          uint8_t flags, size_t count, Digest* out);
#if defined(__x86_64__)
void last_blocks_avx2(const Digest* cvs, const uint8_t* blocks, uint32_t block_len,
                      uint8_t flags, size_t count, Digest* out);
#endif
#if defined(__aarch64__)
void last_blocks_neon(const Digest* cvs, const uint8_t* blocks, uint32_t block_len,
                      uint8_t flags, size_t count, Digest* out);
#endif

struct FinalBlocksOps {
  FinalBlocksFn final_blocks;
  LastBlocksFn last_blocks;
};

// Paths Portable, Avx2 and Neon.
extern IsaDispatch<FinalBlocksOps> final_blocks_dispatch;

// Inner nodes through the library's many-message routine and a final-block kernel.
void hash_nodes_lanes(const Digest* children, size_t count, Digest* out, FinalBlocksFn finish);

// Inner nodes with one incremental hasher per node (the baseline the lanes must beat).
void hash_nodes_one_hasher(const Digest* children, size_t count, Digest* out);

}  // namespace zintra::merkle_lanes
