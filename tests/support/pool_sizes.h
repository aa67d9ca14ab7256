// The pool sizes every thread-count test runs through: one thread, a few, an odd count that
// leaves chunks unevenly spread, and more threads than most loops have chunks. Results must be
// identical for each of them.
#pragma once

#include <array>
#include <cstddef>

#include <gtest/gtest.h>

#include "core/parallel.h"

namespace zintra::test_support {

inline constexpr std::array<size_t, 4> POOL_SIZES = {1, 2, 3, 8};

// Calls fn(threads) on a worker of a private pool of each size in POOL_SIZES, in order; the
// parallel calls inside fn stay in that pool. Failures inside fn name the thread count. fn must
// not enter another pool (with_pool_threads) itself.
template <class Fn>
void for_each_pool_size(Fn&& fn) {
  for (const size_t threads : POOL_SIZES) {
    with_pool_threads(threads, [&] {
      SCOPED_TRACE(testing::Message() << "pool of " << threads << " threads");
      fn(threads);
    });
  }
}

}  // namespace zintra::test_support
