// The one random generator of the tests: splitmix64, so a seed names the same sequence on
// every platform. It is also a standard uniform random bit generator (rng() draws next()).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "field/b128.h"

namespace zintra::test_support {

class Rng {
 public:
  using result_type = uint64_t;
  static constexpr uint64_t min() { return 0; }
  static constexpr uint64_t max() { return ~uint64_t{0}; }

  explicit Rng(uint64_t seed) : s_(seed) {}
  uint64_t operator()() { return next(); }
  uint64_t next() {  // splitmix64
    uint64_t z = (s_ += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
  }
  uint64_t below(uint64_t n) { return next() % n; }
  // The low word is drawn first, on every compiler (argument order is unspecified).
  B128 b128() {
    const uint64_t lo = next();
    return B128(lo, next());
  }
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
