// Watches what the wiping types release: while a WipeWatch lives, every block they zero is
// recorded with whether all its bytes were zero at that moment.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace zintra::test_support {

inline uintptr_t address(const void* p) { return reinterpret_cast<uintptr_t>(p); }

class WipeWatch {
 public:
  WipeWatch();
  ~WipeWatch();
  WipeWatch(const WipeWatch&) = delete;
  WipeWatch& operator=(const WipeWatch&) = delete;

  struct Block {
    uintptr_t start;
    size_t bytes;
    bool zero;
  };

  // Whether one released block covered all of [a, a + bytes), every byte of it zero. Addresses
  // are taken while the memory is live (see address()), as the block is gone when asked about.
  bool saw_zeroed(uintptr_t a, size_t bytes) const;
  // Whether any released block contained the byte at a.
  bool saw(uintptr_t a) const;
  std::vector<Block> blocks() const;

 private:
  static void observe(const void* data, size_t bytes);
};

}  // namespace zintra::test_support
