#include "core/parallel.h"

#include <tbb/blocked_range.h>
#include <tbb/global_control.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_invoke.h>
#include <tbb/task_arena.h>
#include <tbb/task_group.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <thread>

namespace zintra {
namespace {

tbb::task_arena& process_arena() {
  static tbb::task_arena* arena = [] {
    const int n = std::max(1u, std::thread::hardware_concurrency());
    auto* a = new tbb::task_arena(n);
    a->initialize();
    return a;
  }();
  return *arena;
}

bool in_some_arena() { return tbb::this_task_arena::current_thread_index() >= 0; }

}  // namespace

size_t pool_threads() {
  if (in_some_arena()) return static_cast<size_t>(tbb::this_task_arena::max_concurrency());
  return static_cast<size_t>(process_arena().max_concurrency());
}

size_t worker_index() {
  const int i = tbb::this_task_arena::current_thread_index();
  return i < 0 ? 0 : static_cast<size_t>(i);
}

void parallel_for(size_t begin, size_t end, size_t grain, FunctionRef<void(size_t, size_t)> body) {
  if (end <= begin) return;
  if (grain == 0) grain = 1;
  const size_t chunks = (end - begin - 1) / grain + 1;
  if (chunks == 1) {
    body(begin, end);
    return;
  }
  tbb::parallel_for(
      tbb::blocked_range<size_t>(0, chunks, 1),
      [&](const tbb::blocked_range<size_t>& r) {
        for (size_t c = r.begin(); c < r.end(); ++c) {
          const size_t a = begin + c * grain;
          const size_t b = (end - a > grain) ? a + grain : end;
          body(a, b);
        }
      },
      tbb::simple_partitioner());
}

void join(FunctionRef<void()> a, FunctionRef<void()> b) {
  tbb::parallel_invoke([&] { a(); }, [&] { b(); });
}

void run_in_pool(FunctionRef<void()> f) {
  if (in_some_arena()) {
    f();
    return;
  }
  process_arena().execute([&] { f(); });
}

void with_pool_threads(size_t threads, FunctionRef<void()> f) {
  if (threads == 0) threads = 1;
  tbb::global_control cap(tbb::global_control::max_allowed_parallelism,
                          std::max<size_t>(threads, std::thread::hardware_concurrency()));
  tbb::task_arena arena(static_cast<int>(threads));
  arena.execute([&] { f(); });
}

}  // namespace zintra
