// Large blocks mapped from the system, and the cache that reuses them within one prove call.
//
// Outside a call a block is mapped when taken and unmapped when given back, so its memory goes
// back the moment it dies. While a call is open (CallBlockCache), a block given back is zeroed
// and kept instead, and a later request that a kept block can hold takes it again with its
// pages already faulted in (pages past the request go back to the system). When the last open
// call closes, every kept block is unmapped: nothing of one call stays for the next.
//
// What waits is bounded, so that a call's peak memory stays what it was without the cache: at
// most MAX_KEPT_BLOCKS blocks and MAX_KEPT_BYTES bytes (a block that finds no room is unmapped,
// unzeroed); a request that no kept block can hold first unmaps kept blocks, largest first,
// until the blocks in use, the kept ones and the request fit under the most mapped at once so
// far in the call (or none is kept); and a large allocation from the C allocator unmaps every
// kept block first (return_kept_blocks). One lock guards the lists; no system call and no
// zeroing runs under it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zintra {

inline constexpr size_t MAX_KEPT_BLOCKS = 64;
// Kept blocks are memory freed by one phase of a call that a later one takes again (codeword
// buffers and LogUp columns among them); held through a phase that takes none of them, they add
// to its peak. With 32 MiB of them, proofs of 2^18 and 2^20 rows fault 4 to 16% less, their
// peaks unchanged; an unbounded cache halved the faults but added a third to the peak.
inline constexpr size_t MAX_KEPT_BYTES = size_t{32} << 20;

// The system's page size, read once.
size_t system_page_bytes();

// `bytes` (> 0) of page-aligned storage: a kept block when one can hold them (its first
// `bytes` read as zero), else a fresh mapping. Throws std::bad_alloc when the system has no
// memory for it.
void* take_mapped_block(size_t bytes);

// What became of a block given back.
enum class BlockFate : bool { Unmapped, Kept };

// Gives back a block of take_mapped_block, with the `bytes` it was taken with. Inside a call,
// when there is room, it is zeroed and kept, and `zeroed` (when set) sees it after the zeroing
// and before anyone can take it again; otherwise it is unmapped unzeroed (munmap discards its
// pages).
BlockFate give_back_mapped_block(void* data, size_t bytes,
                                 void (*zeroed)(void* data, size_t bytes) = nullptr) noexcept;

// Zeroes `bytes` at `data` of a private anonymous mapping (a mapped block or the C heap): the
// pages in memory are overwritten, the others (never touched, or swapped out) are discarded, so
// untouched pages are not faulted in just to be cleared. Part pages at either end, which may
// hold other data, are cleared in place.
void zero_mapped_pages(void* data, size_t bytes) noexcept;

// Unmaps every kept block now, before a large allocation that does not come from the cache:
// the kept blocks would sit beside it through the phase it serves.
void return_kept_blocks() noexcept;

// Opens the cache for one prove call, for the life of the object. Calls may overlap (each
// keeps the cache open); the last one to close unmaps every kept block.
class CallBlockCache {
 public:
  CallBlockCache() noexcept;
  ~CallBlockCache();
  CallBlockCache(const CallBlockCache&) = delete;
  CallBlockCache& operator=(const CallBlockCache&) = delete;
};

// What the cache holds, for tests and measurements.
struct BlockCacheCounts {
  size_t kept_blocks = 0;
  size_t kept_bytes = 0;    // pages of kept blocks that may be in memory
  size_t in_use_bytes = 0;  // pages of blocks taken and not given back
  size_t high_water = 0;    // the most of both at once since the first open call began
  uint64_t maps = 0;        // fresh mappings, ever
  uint64_t reuses = 0;      // requests served by a kept block, ever
};
BlockCacheCounts block_cache_counts();

}  // namespace zintra
