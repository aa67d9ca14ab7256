// Watches what the wiping types release: while a WipeWatch lives, every block they zero is
// recorded with its first bytes before zeroing and whether all its bytes were zero after, and
// every block they unmap instead (its pages discarded by the system) with its first bytes and as
// wiped. "Zeroed" below means either.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <span>
#include <vector>

namespace zintra::test_support {

inline uintptr_t address(const void* p) { return reinterpret_cast<uintptr_t>(p); }

// The bytes of `values` in memory order, to recognise a released block by.
template <class T>
std::vector<uint8_t> bytes_of(std::span<const T> values) {
  const auto* p = reinterpret_cast<const uint8_t*>(values.data());
  return {p, p + values.size_bytes()};
}
template <class T>
std::vector<uint8_t> bytes_of(std::initializer_list<T> values) {
  return bytes_of(std::span<const T>(values.begin(), values.size()));
}

class WipeWatch {
 public:
  WipeWatch();
  ~WipeWatch();
  WipeWatch(const WipeWatch&) = delete;
  WipeWatch& operator=(const WipeWatch&) = delete;

  static constexpr size_t HEAD_BYTES = 32;

  struct Block {
    uintptr_t start;
    size_t bytes;
    bool zero;                             // all zero after zeroing, or unmapped
    bool unmapped;                         // released by unmapping, not zeroed
    std::array<uint8_t, HEAD_BYTES> head;  // the first bytes before zeroing (fewer if shorter)
  };

  // Whether one released block covered all of [a, a + bytes), every byte of it zero. Addresses
  // are taken while the memory is live (see address()), as the block is gone when asked about.
  bool saw_zeroed(uintptr_t a, size_t bytes) const;
  // Whether one released block of at least before.size() bytes began with before's first
  // HEAD_BYTES bytes before it was zeroed, and was all zero after: recognises a released secret
  // by its contents, whatever its address.
  bool saw_zeroed_holding(std::span<const uint8_t> before) const;
  // The same for a block of exactly `bytes` bytes: tells apart buffers that begin alike.
  bool saw_zeroed_block(size_t bytes, std::span<const uint8_t> before) const;
  // Whether any released block contained the byte at a.
  bool saw(uintptr_t a) const;
  std::vector<Block> blocks() const;

 private:
  static void inspect(const void* data, size_t bytes);
  static void observe(const void* data, size_t bytes);
  static void observe_unmapped(const void* data, size_t bytes);
  static void record(uintptr_t start, size_t bytes, bool zero, bool unmapped);
};

}  // namespace zintra::test_support
