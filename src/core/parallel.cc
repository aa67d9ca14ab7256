#include "core/parallel.h"

#include <atomic>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <new>

#include "core/abort.h"
#include "core/pool_config.h"
#include "core/worker_pool.h"

namespace zintra {
namespace {

// The process-wide pool once started: built on first use and never torn down; a start that
// fails is tried again by the next call.
std::atomic<WorkerPool*> g_process_pool{nullptr};

WorkerPool& process_pool() {
  if (WorkerPool* pool = g_process_pool.load(std::memory_order_acquire)) return *pool;
  static std::mutex mu;
  std::lock_guard<std::mutex> lock(mu);
  if (g_process_pool.load(std::memory_order_relaxed) == nullptr) {
    const size_t threads =
        pool_thread_count(std::getenv("ZINTRA_THREADS"), available_parallelism());
    g_process_pool.store(WorkerPool::start(threads, WORKER_STACK_BYTES).release(),
                         std::memory_order_release);
  }
  return *g_process_pool.load(std::memory_order_relaxed);
}

// Private pools, one per size, kept like the process-wide one: reused by every call that
// asks for that size, never torn down.
WorkerPool& sized_pool(size_t threads) {
  static std::mutex mu;
  static auto* const pools = new std::map<size_t, WorkerPool*>();
  std::lock_guard<std::mutex> lock(mu);
  WorkerPool*& pool = (*pools)[threads];
  if (pool == nullptr) pool = WorkerPool::start(threads, WORKER_STACK_BYTES).release();
  return *pool;
}

}  // namespace

size_t pool_threads() {
  const WorkerPool* pool = current_pool();
  return pool != nullptr ? pool->threads() : process_pool().threads();
}

size_t worker_index() {
  const WorkerPool* pool = current_pool();
  if (pool == nullptr) return 0;
  check(current_worker_index() < pool->threads(), "worker_index: more workers than pool threads");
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
  WorkerPool* pool = current_pool();
  if (pool == nullptr) {
    run_in_pool([&] { parallel_for(begin, end, grain, body); });
    return;
  }
  pool->run_loop(chunks, [&](size_t c) {
    const size_t a = begin + c * grain;
    const size_t b = (end - a > grain) ? a + grain : end;
    body(a, b);
  });
}

void parallel_for_if_pooled(size_t begin, size_t end, size_t grain,
                            FunctionRef<void(size_t, size_t)> body) {
  if (current_pool() != nullptr) {
    parallel_for(begin, end, grain, body);
    return;
  }
  if (grain == 0) grain = 1;
  for (size_t a = begin; a < end;) {
    const size_t b = end - a > grain ? a + grain : end;
    body(a, b);
    a = b;
  }
}

void parallel_release(size_t begin, size_t end, size_t grain,
                      FunctionRef<void(size_t, size_t)> body) noexcept {
  parallel_for_if_pooled(begin, end, grain, body);
}

void join(FunctionRef<void()> a, FunctionRef<void()> b) {
  WorkerPool* pool = current_pool();
  if (pool == nullptr) {
    run_in_pool([&] { join(a, b); });
    return;
  }
  pool->run_loop(2, [&](size_t c) { c == 0 ? a() : b(); });
}

struct BackgroundTasks::Group {
  WorkerPool* pool = nullptr;  // where its queued tasks went
  WorkerPool::TaskGroup tasks;
};

BackgroundTasks::BackgroundTasks() : group_(std::make_unique<Group>()) {}

BackgroundTasks::~BackgroundTasks() {
  try {
    wait();
  } catch (...) {
    // Tasks do not throw; one that did has nobody left to tell.
  }
}

void BackgroundTasks::run(std::function<void()> task) {
  WorkerPool* pool = current_pool();
  const bool beside =
      pool != nullptr && pool->threads() > 1 && (group_->pool == nullptr || group_->pool == pool);
  // Kept in a node of its own until it has run; without one it runs here and now.
  auto* node = beside ? new (std::nothrow) WorkerPool::Task(std::move(task)) : nullptr;
  if (node == nullptr) {
    task();  // still whole: nothing was moved from it
    return;
  }
  group_->pool = pool;
  pool->queue_task(node, group_->tasks);
}

void BackgroundTasks::wait() {
  if (group_->pool != nullptr) group_->pool->wait_tasks(group_->tasks);
}

void run_in_pool(FunctionRef<void()> f) {
  if (current_pool() != nullptr) {
    f();
    return;
  }
  process_pool().run(f);
}

void run_in_started_pool(FunctionRef<void()> f) {
  WorkerPool* started = g_process_pool.load(std::memory_order_acquire);
  if (current_pool() != nullptr || started == nullptr) {
    f();
    return;
  }
  started->run(f);
}

void with_pool_threads(size_t threads, FunctionRef<void()> f) {
  if (threads == 0) threads = 1;
  check(threads <= MAX_POOL_THREADS, "with_pool_threads: thread count out of range");
  sized_pool(threads).run(f);
}

}  // namespace zintra
