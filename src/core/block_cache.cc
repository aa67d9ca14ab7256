#include "core/block_cache.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <mutex>
#include <new>

#include "core/secure_zero.h"

namespace zintra {
namespace {

struct Kept {
  void* data = nullptr;
  size_t capacity = 0;  // mapped bytes
  size_t resident = 0;  // leading bytes whose pages may be in memory
};

// A block taken with more capacity than its request: its capacity is looked up on give-back.
struct Lent {
  void* data = nullptr;
  size_t capacity = 0;
};

struct Cache {
  std::mutex lock;
  size_t open_calls = 0;
  std::array<Kept, MAX_KEPT_BLOCKS> kept{};
  size_t kept_count = 0;
  size_t pending = 0;  // given back, being zeroed before they join `kept`
  std::array<Lent, MAX_KEPT_BLOCKS> lent{};
  BlockCacheCounts counts;
};

Cache& cache() {
  static Cache* const c = new Cache();  // never destroyed: blocks may be given back at exit
  return *c;
}

size_t round_to_pages(size_t bytes) {
  const size_t page = system_page_bytes();
  return (bytes + page - 1) / page * page;
}

void* map_pages(size_t bytes) {
  void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return p == MAP_FAILED ? nullptr : p;
}

void unmap_pages(void* data, size_t bytes) noexcept { munmap(data, bytes); }

// Gives the pages of [data, data + bytes) back to the system; on Linux a private anonymous
// mapping's pages read as zero afterwards, and where the advice fails they are cleared.
void discard_pages(void* data, size_t bytes) noexcept {
  if (bytes == 0) return;
  if (madvise(data, bytes, MADV_DONTNEED) == 0) return;
  secure_zero(data, bytes);
}

// Removes kept block i (the caller holds the lock).
Kept remove_kept(Cache& c, size_t i) {
  const Kept k = c.kept[i];
  c.kept[i] = c.kept[--c.kept_count];
  c.counts.kept_blocks = c.kept_count;
  c.counts.kept_bytes -= k.resident;
  return k;
}

void note_high_water(Cache& c) {
  c.counts.high_water = std::max(c.counts.high_water, c.counts.in_use_bytes + c.counts.kept_bytes);
}

// The capacity of a block being given back (the caller holds the lock).
size_t capacity_of(Cache& c, void* data, size_t pages) {
  for (Lent& l : c.lent) {
    if (l.data == data) {
      l.data = nullptr;
      return l.capacity;
    }
  }
  return pages;
}

// Takes the smallest kept block that holds `pages`, or none (the caller holds the lock). A
// block with more capacity than asked is only lent when its capacity can be recorded.
bool take_kept(Cache& c, size_t pages, Kept& out) {
  Lent* free_lent = nullptr;
  for (Lent& l : c.lent)
    if (l.data == nullptr) free_lent = &l;
  size_t best = c.kept_count;
  for (size_t i = 0; i < c.kept_count; ++i) {
    const size_t cap = c.kept[i].capacity;
    if (cap < pages || (cap != pages && free_lent == nullptr)) continue;
    if (best == c.kept_count || cap < c.kept[best].capacity) best = i;
  }
  if (best == c.kept_count) return false;
  out = remove_kept(c, best);
  if (out.capacity != pages) *free_lent = {out.data, out.capacity};
  return true;
}

// Kept blocks to unmap before mapping `pages` more, largest first, so that what is in use,
// kept and asked for stays under the high water (the caller holds the lock).
size_t evict_for(Cache& c, size_t pages, std::array<Kept, MAX_KEPT_BLOCKS>& out) {
  size_t n = 0;
  while (c.kept_count != 0 &&
         c.counts.in_use_bytes + c.counts.kept_bytes + pages > c.counts.high_water) {
    size_t largest = 0;
    for (size_t i = 1; i < c.kept_count; ++i)
      if (c.kept[i].resident > c.kept[largest].resident) largest = i;
    out[n++] = remove_kept(c, largest);
  }
  return n;
}

size_t evict_all(Cache& c, std::array<Kept, MAX_KEPT_BLOCKS>& out) {
  size_t n = 0;
  while (c.kept_count != 0) out[n++] = remove_kept(c, c.kept_count - 1);
  return n;
}

void unmap_all(const std::array<Kept, MAX_KEPT_BLOCKS>& blocks, size_t n) noexcept {
  for (size_t i = 0; i < n; ++i) unmap_pages(blocks[i].data, blocks[i].capacity);
}

}  // namespace

size_t system_page_bytes() {
  static const size_t page = [] {
    const long p = sysconf(_SC_PAGESIZE);
    return p > 0 ? static_cast<size_t>(p) : size_t{4096};
  }();
  return page;
}

void* take_mapped_block(size_t bytes) {
  if (bytes == 0 || bytes > SIZE_MAX / 2) throw std::bad_alloc();
  const size_t pages = round_to_pages(bytes);
  Cache& c = cache();
  std::array<Kept, MAX_KEPT_BLOCKS> evicted;
  size_t n = 0;
  Kept reused;
  bool hit;
  {
    const std::lock_guard<std::mutex> hold(c.lock);
    hit = take_kept(c, pages, reused);
    if (hit) {
      ++c.counts.reuses;
    } else {
      n = evict_for(c, pages, evicted);
      ++c.counts.maps;
    }
    c.counts.in_use_bytes += pages;
    note_high_water(c);
  }
  if (hit) {
    // The pages past the request go back; those it may use read as zero already.
    if (reused.resident > pages)
      discard_pages(static_cast<char*>(reused.data) + pages, reused.resident - pages);
    return reused.data;
  }
  unmap_all(evicted, n);
  void* p = map_pages(pages);
  if (p == nullptr) {
    // Whatever is kept goes back before giving up.
    {
      const std::lock_guard<std::mutex> hold(c.lock);
      n = evict_all(c, evicted);
    }
    unmap_all(evicted, n);
    if (n != 0) p = map_pages(pages);
  }
  if (p == nullptr) {
    const std::lock_guard<std::mutex> hold(c.lock);
    c.counts.in_use_bytes -= pages;
    throw std::bad_alloc();
  }
  return p;
}

BlockFate give_back_mapped_block(void* data, size_t bytes,
                                 void (*zeroed)(void* data, size_t bytes)) noexcept {
  if (data == nullptr) return BlockFate::Unmapped;
  const size_t pages = round_to_pages(bytes);
  Cache& c = cache();
  size_t capacity;
  bool keep;
  {
    const std::lock_guard<std::mutex> hold(c.lock);
    capacity = capacity_of(c, data, pages);
    c.counts.in_use_bytes -= pages;
    keep = c.open_calls != 0 && c.kept_count + c.pending < MAX_KEPT_BLOCKS &&
           c.counts.kept_bytes + pages <= MAX_KEPT_BYTES;
    if (keep) {
      ++c.pending;
      c.counts.kept_bytes += pages;  // stays counted while it is zeroed
    }
  }
  if (!keep) {
    unmap_pages(data, capacity);
    return BlockFate::Unmapped;
  }
  zero_mapped_pages(data, pages);
  if (zeroed != nullptr) zeroed(data, bytes);
  bool closed;
  {
    const std::lock_guard<std::mutex> hold(c.lock);
    --c.pending;
    closed = c.open_calls == 0;
    if (closed) {
      c.counts.kept_bytes -= pages;
    } else {
      c.kept[c.kept_count++] = {data, capacity, pages};
      c.counts.kept_blocks = c.kept_count;
    }
  }
  if (closed) unmap_pages(data, capacity);
  return BlockFate::Kept;
}

void zero_mapped_pages(void* data, size_t bytes) noexcept {
#if defined(__linux__)
  // mincore reports, a byte per page, which pages are in memory; up to 4096 pages per call.
  const size_t page = system_page_bytes();
  const size_t head = std::min(bytes, (page - reinterpret_cast<uintptr_t>(data) % page) % page);
  secure_zero(data, head);
  char* const base = static_cast<char*>(data) + head;
  bytes -= head;
  unsigned char resident[4096];
  const size_t total = (bytes + page - 1) / page;
  for (size_t first = 0; first < total;) {
    const size_t count = std::min<size_t>(total - first, sizeof resident);
    char* const at = base + first * page;
    const size_t len = std::min(bytes - first * page, count * page);
    if (mincore(at, count * page, resident) != 0) {
      secure_zero(at, len);
      first += count;
      continue;
    }
    for (size_t i = 0; i < count;) {
      size_t j = i + 1;
      while (j < count && (resident[j] & 1) == (resident[i] & 1)) ++j;
      char* const run = at + i * page;
      const size_t run_len = std::min(len - i * page, (j - i) * page);
      // Only whole pages are discarded; a part page at the end is cleared in place.
      const size_t whole = (resident[i] & 1) ? 0 : run_len / page * page;
      discard_pages(run, whole);
      secure_zero(run + whole, run_len - whole);
      i = j;
    }
    first += count;
  }
#else
  secure_zero(data, bytes);
#endif
}

void return_kept_blocks() noexcept {
  Cache& c = cache();
  std::array<Kept, MAX_KEPT_BLOCKS> evicted;
  size_t n;
  {
    const std::lock_guard<std::mutex> hold(c.lock);
    n = evict_all(c, evicted);
  }
  unmap_all(evicted, n);
}

CallBlockCache::CallBlockCache() noexcept {
  Cache& c = cache();
  const std::lock_guard<std::mutex> hold(c.lock);
  if (c.open_calls++ == 0) c.counts.high_water = c.counts.in_use_bytes + c.counts.kept_bytes;
}

CallBlockCache::~CallBlockCache() {
  Cache& c = cache();
  std::array<Kept, MAX_KEPT_BLOCKS> evicted;
  size_t n = 0;
  {
    const std::lock_guard<std::mutex> hold(c.lock);
    if (--c.open_calls == 0) n = evict_all(c, evicted);
  }
  unmap_all(evicted, n);
}

BlockCacheCounts block_cache_counts() {
  Cache& c = cache();
  const std::lock_guard<std::mutex> hold(c.lock);
  return c.counts;
}

}  // namespace zintra
