#include "core/parallel.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_invoke.h>
#include <tbb/task_arena.h>
#include <tbb/task_group.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>

#include "core/abort.h"
#include "core/pool_config.h"
#include "core/worker_pool.h"

namespace zintra {
namespace {

// Built on first use and never torn down; a start that fails is tried again by the next call.
WorkerPool& process_pool() {
  static std::atomic<WorkerPool*> built{nullptr};
  if (WorkerPool* pool = built.load(std::memory_order_acquire)) return *pool;
  static std::mutex mu;
  std::lock_guard<std::mutex> lock(mu);
  if (built.load(std::memory_order_relaxed) == nullptr) {
    const size_t threads =
        pool_thread_count(std::getenv("ZINTRA_THREADS"), available_parallelism());
    built.store(WorkerPool::start(threads).release(), std::memory_order_release);
  }
  return *built.load(std::memory_order_relaxed);
}

// Private pools, one per size, kept like the process-wide one: reused by every call that
// asks for that size, never torn down.
WorkerPool& sized_pool(size_t threads) {
  static std::mutex mu;
  static auto* const pools = new std::map<size_t, WorkerPool*>();
  std::lock_guard<std::mutex> lock(mu);
  WorkerPool*& pool = (*pools)[threads];
  if (pool == nullptr) pool = WorkerPool::start(threads).release();
  return *pool;
}

bool in_pool() { return current_pool() != nullptr; }

// How deep the thread is in parallel calls.
thread_local size_t t_depth = 0;

// A parallel call. Made by thread 0 of a pool outside any other (the pool's jobs run there),
// it is the pool's work in flight: the other threads serve the arena until it returns. Calls
// inside it run while it does.
class ParallelCall {
 public:
  ParallelCall() : pool_(t_depth++ == 0 && current_worker_index() == 0 ? current_pool() : nullptr) {
    if (pool_ != nullptr) pool_->begin_work();
  }
  ~ParallelCall() {
    if (pool_ != nullptr) pool_->end_work();
    --t_depth;
  }
  ParallelCall(const ParallelCall&) = delete;
  ParallelCall& operator=(const ParallelCall&) = delete;

 private:
  WorkerPool* const pool_;
};

}  // namespace

size_t pool_threads() { return in_pool() ? current_pool()->threads() : process_pool().threads(); }

size_t worker_index() {
  if (!in_pool()) return 0;
  check(current_worker_index() < current_pool()->threads(),
        "worker_index: more workers than pool threads");
  return current_worker_index();
}

void parallel_for(size_t begin, size_t end, size_t grain, FunctionRef<void(size_t, size_t)> body) {
  if (end <= begin) return;
  if (grain == 0) grain = 1;
  const size_t chunks = (end - begin - 1) / grain + 1;
  if (chunks == 1) {
    body(begin, end);
    return;
  }
  if (!in_pool()) {
    run_in_pool([&] { parallel_for(begin, end, grain, body); });
    return;
  }
  // Isolated: while this thread waits for the loop it runs only the loop's own chunks, never
  // a sibling of the chunk that started it, so per-worker state is not re-entered.
  const ParallelCall call;
  tbb::this_task_arena::isolate([&] {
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
  });
}

void join(FunctionRef<void()> a, FunctionRef<void()> b) {
  if (!in_pool()) {
    run_in_pool([&] { join(a, b); });
    return;
  }
  const ParallelCall call;
  tbb::this_task_arena::isolate([&] { tbb::parallel_invoke([&] { a(); }, [&] { b(); }); });
}

struct BackgroundTasks::Group {
  SpawnGroup tasks;
  bool pending = false;
};

BackgroundTasks::BackgroundTasks() : group_(std::make_unique<Group>()) {}

BackgroundTasks::~BackgroundTasks() { wait(); }

void BackgroundTasks::run(std::function<void()> task) {
  if (!in_pool() || current_pool()->threads() == 1) {
    task();
    return;
  }
  group_->pending = true;
  group_->tasks.spawn_or_call(task, current_pool());
}

void BackgroundTasks::wait() {
  if (!group_->pending) return;
  group_->pending = false;
  group_->tasks.wait();
}

void run_in_pool(FunctionRef<void()> f) {
  if (in_pool()) {
    f();
    return;
  }
  process_pool().run(f);
}

void with_pool_threads(size_t threads, FunctionRef<void()> f) {
  if (threads == 0) threads = 1;
  check(threads <= MAX_POOL_THREADS, "with_pool_threads: thread count out of range");
  sized_pool(threads).run(f);
}

}  // namespace zintra
