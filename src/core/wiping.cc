#include "core/wiping.h"

#include <atomic>
#include <new>

#include "core/block_cache.h"
#include "core/secure_zero.h"

// Under AddressSanitizer every block stays on its heap, where overflows are caught.
#if defined(__SANITIZE_ADDRESS__)
#define ZINTRA_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZINTRA_ASAN 1
#endif
#endif

#if (defined(__linux__) || defined(__APPLE__)) && !defined(ZINTRA_ASAN)
#define ZINTRA_MAPPED_BLOCKS 1
#endif

namespace zintra {
namespace {

std::atomic<WipeObserver> g_observer{nullptr};
std::atomic<WipeObserver> g_inspector{nullptr};
std::atomic<WipeObserver> g_unmap_observer{nullptr};

#if defined(ZINTRA_MAPPED_BLOCKS)
// Blocks of this size or more are mapped (core/block_cache.h). Freed back to the C allocator,
// memory of this size often stays resident for reuse, so a pass that holds the encoded trace
// leaves it behind as extra peak memory for the next pass.
constexpr size_t MAPPED_BLOCK_BYTES = size_t{4} << 20;
#endif

// From this size a block is wiped page by page: the pages in memory are overwritten and the
// others, which hold nothing (never touched) or sit in swap, are discarded. Scratch sized for
// the widest use is often mostly untouched (a round scratch's point buffer: a few pages of a
// 128-page block), and clearing it whole faulted every page in only to zero it.
constexpr size_t PAGE_WISE_WIPE_BYTES = size_t{64} << 10;

bool over_aligned(size_t align) { return align > __STDCPP_DEFAULT_NEW_ALIGNMENT__; }

void inspect(const void* data, size_t bytes) noexcept {
  if (const WipeObserver inspector = g_inspector.load(std::memory_order_acquire)) [[unlikely]]
    inspector(data, bytes);
}

void observe(void* data, size_t bytes) {
  if (const WipeObserver observer = g_observer.load(std::memory_order_acquire)) [[unlikely]]
    observer(data, bytes);
}

}  // namespace

void* allocate_wiped_block(size_t bytes, size_t align) {
#if defined(ZINTRA_MAPPED_BLOCKS)
  if (bytes >= MAPPED_BLOCK_BYTES) return take_mapped_block(bytes);
#endif
  if (over_aligned(align)) return ::operator new(bytes, std::align_val_t(align));
  return ::operator new(bytes);
}

size_t mapped_wiped_block_bytes() {
#if defined(ZINTRA_MAPPED_BLOCKS)
  return MAPPED_BLOCK_BYTES;
#else
  return 0;
#endif
}

void release_wiped_block(void* data, size_t bytes, size_t align, Wipe wipe) noexcept {
  if (data == nullptr) return;
#if defined(ZINTRA_MAPPED_BLOCKS)
  if (bytes >= MAPPED_BLOCK_BYTES) {
    // A kept block is zeroed by the cache (whatever the mode: its next owner is someone else);
    // an unmapped one is not, its pages are discarded.
    if (wipe == Wipe::On) inspect(data, bytes);
    const BlockFate fate =
        give_back_mapped_block(data, bytes, wipe == Wipe::On ? observe : nullptr);
    if (fate == BlockFate::Unmapped && wipe == Wipe::On) {
      if (const WipeObserver unmapped = g_unmap_observer.load(std::memory_order_acquire))
          [[unlikely]]
        unmapped(data, bytes);
    }
    return;
  }
#endif
  if (wipe == Wipe::On) wipe_before_release(data, bytes);
  if (over_aligned(align)) {
    ::operator delete(data, std::align_val_t(align));
  } else {
    ::operator delete(data);
  }
}

void wipe_before_release(void* data, size_t bytes) noexcept {
  if (bytes == 0) return;
  inspect(data, bytes);
  if (bytes >= PAGE_WISE_WIPE_BYTES) {
    zero_mapped_pages(data, bytes);
  } else {
    secure_zero(data, bytes);
  }
  observe(data, bytes);
}

void set_wipe_observer_for_testing(WipeObserver observer) {
  g_observer.store(observer, std::memory_order_release);
}

void set_unmap_observer_for_testing(WipeObserver observer) {
  g_unmap_observer.store(observer, std::memory_order_release);
}

void set_wipe_inspector_for_testing(WipeObserver inspector) {
  g_inspector.store(inspector, std::memory_order_release);
}

}  // namespace zintra
