// Runs a benchmark's loop in a pool of a given size and records the thread count.
#pragma once

#include <benchmark/benchmark.h>

#include <cstddef>

#include "core/parallel.h"

namespace zintra {

// Runs f in a pool of `threads` threads (0: the process-wide pool) and sets the "threads"
// counter.
template <class F>
void in_pool(benchmark::State& state, size_t threads, F&& f) {
  if (threads == 0) {
    run_in_pool(f);
  } else {
    with_pool_threads(threads, f);
  }
  state.counters["threads"] = static_cast<double>(threads == 0 ? pool_threads() : threads);
}

}  // namespace zintra
