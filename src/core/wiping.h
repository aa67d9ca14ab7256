// Storage for secrets (seeds, key schedules, hasher states, pads, blinds, buffers that held
// witness data): every byte is zeroed, with stores the compiler keeps, before the memory is
// released or left behind by growth, or its pages are given back to the system.
//
// - WipingAllocator<T> / WipedVector<T>: a vector's whole capacity is zeroed whenever a buffer
//   is released, so growth (which releases the old buffer) and spare capacity are covered too.
// - WipedArray<T> (make_wiped_array): uninitialised scratch of plain values, zeroed whole when
//   released.
// - Wiped<T>: a holder for one fixed-size, trivially copyable object (a key schedule, a hasher
//   state, a 32-byte seed), zeroed when the holder is destroyed or overwritten.
//
// From 64 KiB a block is wiped page by page: pages in memory are overwritten, the others
// (never touched, or swapped out) are discarded, so untouched pages are not faulted in to be
// cleared. Blocks of several megabytes are mapped from the system (core/block_cache.h): one
// unmapped on release is not zeroed, since the system discards its pages; one kept for reuse
// within a prove call is zeroed first. Every zeroing and every unmapping is shown to the test
// hooks below, so a test can watch each released block.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <type_traits>
#include <vector>

namespace zintra {

// Zeroes `bytes` bytes at `data` (kept by the compiler), then shows them to the test observer.
void wipe_before_release(void* data, size_t bytes) noexcept;

// Test hook: while set, called with every block the wiping types zero, right after zeroing and
// before the memory is freed or reused. Set it to nullptr to stop watching. Calls may come from
// any thread.
using WipeObserver = void (*)(const void* data, size_t bytes);
void set_wipe_observer_for_testing(WipeObserver observer);
// Test hook: while set, called with every block right before it is zeroed or unmapped, so a
// test can tell which secret a released block held.
void set_wipe_inspector_for_testing(WipeObserver inspector);
// Test hook: while set, called with every block released unmapped instead of zeroed, after the
// unmapping (the address must not be read).
void set_unmap_observer_for_testing(WipeObserver observer);

// Whether a WipingAllocator zeroes what it releases. Off is for containers whose contents
// become secret only later: moving the buffer into a container whose allocator is On (the
// allocator-extended move constructor) keeps the buffer and arms it, without a copy.
enum class Wipe : bool { Off = false, On = true };

// The storage behind the wiping allocator. Blocks of several megabytes are mapped (see above),
// so a large buffer's memory goes back the moment it dies, whatever the C allocator would keep
// for later; smaller ones come from operator new. Release zeroes the block with Wipe::On (or
// unmaps it). `bytes` and `align` must be the same on release as on allocation.
void* allocate_wiped_block(size_t bytes, size_t align);
void release_wiped_block(void* data, size_t bytes, size_t align, Wipe wipe) noexcept;
// The size from which wiped blocks are mapped, or 0 where they never are (under
// AddressSanitizer every block stays on its heap, where overflows are caught).
size_t mapped_wiped_block_bytes();

template <class T>
class WipingAllocator {
 public:
  using value_type = T;
  // The mode travels with the buffer through moves and swaps; a copy assigned into a
  // container lands in that container's mode.
  using propagate_on_container_move_assignment = std::true_type;
  using propagate_on_container_swap = std::true_type;
  using propagate_on_container_copy_assignment = std::false_type;
  using is_always_equal = std::false_type;

  WipingAllocator() noexcept = default;
  explicit WipingAllocator(Wipe mode) noexcept : mode_(mode) {}
  template <class U>
  WipingAllocator(const WipingAllocator<U>& o) noexcept : mode_(o.mode()) {}  // NOLINT

  Wipe mode() const noexcept { return mode_; }

  // Both out of line: inlined into containers they make GCC 12 report false
  // free-nonheap-object errors on unrelated frees in the same caller.
  [[gnu::noinline]] T* allocate(size_t n) {
    if (n > SIZE_MAX / sizeof(T)) throw std::bad_array_new_length();
    return static_cast<T*>(allocate_wiped_block(n * sizeof(T), alignof(T)));
  }
  [[gnu::noinline]] void deallocate(T* p, size_t n) noexcept {
    release_wiped_block(p, n * sizeof(T), alignof(T), mode_);
  }

  // Every instance allocates from the same heap, so any may release what another allocated.
  template <class U>
  friend bool operator==(const WipingAllocator&, const WipingAllocator<U>&) noexcept {
    return true;
  }

 private:
  Wipe mode_ = Wipe::On;
};

template <class T>
using WipedVector = std::vector<T, WipingAllocator<T>>;

// Scratch that every use writes before it reads: n uninitialised T from the wiping heap, all
// n zeroed on release.
template <class T>
struct WipedRelease {
  size_t count = 0;
  void operator()(T* p) const noexcept { WipingAllocator<T>().deallocate(p, count); }
};
template <class T>
using WipedArray = std::unique_ptr<T[], WipedRelease<T>>;
template <class T>
WipedArray<T> make_wiped_array(size_t count) {
  static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);
  return WipedArray<T>(WipingAllocator<T>().allocate(count), WipedRelease<T>{count});
}

template <class T>
class Wiped {
  static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>,
                "Wiped holds plain bytes: zeroing them must end the object cleanly");

 public:
  Wiped() : value_{} {}
  explicit Wiped(const T& value) : value_(value) {}
  Wiped(const Wiped& o) : value_(o.value_) {}
  Wiped& operator=(const Wiped& o) {
    if (this != &o) value_ = o.value_;
    return *this;
  }
  Wiped& operator=(const T& value) {
    value_ = value;
    return *this;
  }
  ~Wiped() { wipe_before_release(&value_, sizeof(T)); }

  T& get() { return value_; }
  const T& get() const { return value_; }
  T& operator*() { return value_; }
  const T& operator*() const { return value_; }
  T* operator->() { return &value_; }
  const T* operator->() const { return &value_; }

 private:
  T value_;
};

}  // namespace zintra
