#include "core/wiping.h"

#include <atomic>
#include <new>

#if defined(__linux__) || defined(__APPLE__)
#include <sys/mman.h>
#endif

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

#if defined(ZINTRA_MAPPED_BLOCKS)
// Blocks of this size or more are mapped. Freed back to the C allocator, memory of this size
// often stays resident for reuse, so a pass that holds the encoded trace leaves it behind as
// extra peak memory for the next pass.
constexpr size_t MAPPED_BLOCK_BYTES = size_t{4} << 20;
#endif

bool over_aligned(size_t align) { return align > __STDCPP_DEFAULT_NEW_ALIGNMENT__; }

}  // namespace

void* allocate_wiped_block(size_t bytes, size_t align) {
#if defined(ZINTRA_MAPPED_BLOCKS)
  if (bytes >= MAPPED_BLOCK_BYTES) {
    void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    return p;
  }
#endif
  if (over_aligned(align)) return ::operator new(bytes, std::align_val_t(align));
  return ::operator new(bytes);
}

void release_wiped_block(void* data, size_t bytes, size_t align) noexcept {
  if (data == nullptr) return;
#if defined(ZINTRA_MAPPED_BLOCKS)
  if (bytes >= MAPPED_BLOCK_BYTES) {
    munmap(data, bytes);
    return;
  }
#endif
  if (over_aligned(align)) {
    ::operator delete(data, std::align_val_t(align));
  } else {
    ::operator delete(data);
  }
}

void wipe_before_release(void* data, size_t bytes) noexcept {
  if (bytes == 0) return;
  if (const WipeObserver inspector = g_inspector.load(std::memory_order_acquire)) [[unlikely]]
    inspector(data, bytes);
  secure_zero(data, bytes);
  if (const WipeObserver observer = g_observer.load(std::memory_order_acquire)) [[unlikely]]
    observer(data, bytes);
}

void set_wipe_observer_for_testing(WipeObserver observer) {
  g_observer.store(observer, std::memory_order_release);
}

void set_wipe_inspector_for_testing(WipeObserver inspector) {
  g_inspector.store(inspector, std::memory_order_release);
}

}  // namespace zintra
