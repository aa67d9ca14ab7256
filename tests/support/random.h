// Deterministic random values for tests: splitmix64, so a seed names the same sequence on
// every platform.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "field/b128.h"

namespace zintra::test_support {

class Rng {
 public:
  explicit Rng(uint64_t seed) : s_(seed) {}
  uint64_t next() {  // splitmix64
    uint64_t z = (s_ += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
  }
  uint64_t below(uint64_t n) { return next() % n; }
  B128 b128() { return B128(next(), next()); }
  std::vector<B128> b128s(size_t n) {
    std::vector<B128> v(n);
    for (auto& x : v) x = b128();
    return v;
  }
  template <class T>
  std::vector<T> words(size_t n) {
    std::vector<T> v(n);
    for (auto& x : v) x = static_cast<T>(next());
    return v;
  }
  std::vector<uint8_t> bits(size_t n) {
    std::vector<uint8_t> v(n);
    for (auto& x : v) x = next() & 1;
    return v;
  }

 private:
  uint64_t s_;
};

}  // namespace zintra::test_support
