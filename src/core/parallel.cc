#include "core/parallel.h"

#include <pthread.h>
#include <tbb/blocked_range.h>
#include <tbb/global_control.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_invoke.h>
#include <tbb/task_group.h>
#include <tbb/task_arena.h>
#include <tbb/task_scheduler_observer.h>

#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "blake3.h"
#include "core/abort.h"
#include "core/pool_config.h"

namespace zintra {
namespace {

class Pool;

// The pool the calling thread is serving (null on other threads), kept by the pools'
// observers. Pools are never torn down, so the pointer never dangles.
thread_local const Pool* t_pool = nullptr;
thread_local size_t t_worker_index = 0;
// The thread's own name while it serves a pool, given back when it leaves.
thread_local bool t_renamed = false;
thread_local char t_saved_name[16];

// The BLAKE3 library picks its code path on its first hash and keeps the choice in a plain
// global, so two pool workers hashing first would race on that store. One hash before any
// pool exists settles the choice for every thread the pools start.
void settle_hash_dispatch() {
  blake3_hasher h;
  blake3_hasher_init(&h);
  uint8_t out[BLAKE3_OUT_LEN];
  blake3_hasher_finalize(&h, out, sizeof out);
}

// The scheduler is shared by every pool: workers get the large stack, and the worker cap is
// raised (never lowered) so that a pool may have more threads than the machine has cores.
void prepare_scheduler(size_t threads) {
  static std::mutex mu;
  static tbb::global_control* stack = nullptr;
  static tbb::global_control* cap = nullptr;
  std::lock_guard<std::mutex> lock(mu);
  if (stack == nullptr) {
    settle_hash_dispatch();
    stack = new tbb::global_control(tbb::global_control::thread_stack_size, WORKER_STACK_BYTES);
  }
  // The cap counts the waiting thread besides the workers.
  const size_t wanted = threads + 1;
  if (tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism) < wanted) {
    // The smallest active cap wins, so the new one replaces the old rather than adding to it.
    auto* raised = new tbb::global_control(tbb::global_control::max_allowed_parallelism, wanted);
    delete cap;
    cap = raised;
  }
}

// Hands out worker indices and names the pool's workers while they serve it. Only worker
// threads are touched: the pool never runs a host thread, and a host thread is never renamed.
class WorkerObserver final : public tbb::task_scheduler_observer {
 public:
  WorkerObserver(tbb::task_arena& arena, const Pool* owner, size_t threads)
      : tbb::task_scheduler_observer(arena),
        owner_(owner),
        threads_(threads),
        taken_(threads, false) {
    arena.initialize();
    observe(true);
  }
  ~WorkerObserver() override { observe(false); }

  void on_scheduler_entry(bool is_worker) override {
    if (!is_worker) return;
    // The arena may let a worker in before the one it replaces has run its exit callback, so
    // every index can look taken for a moment: wait for the leaving worker to give one back
    // rather than share an index or hand out one past the pool.
    size_t index = 0;
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        index = 0;
        while (index < threads_ && taken_[index]) ++index;
        if (index < threads_) {
          taken_[index] = true;
          break;
        }
      }
      std::this_thread::yield();
    }
    t_pool = owner_;
    t_worker_index = index;
    if (!t_renamed) {
      t_renamed = pthread_getname_np(pthread_self(), t_saved_name, sizeof t_saved_name) == 0;
    }
    pthread_setname_np(pthread_self(), worker_thread_name(index).c_str());
  }

  void on_scheduler_exit(bool is_worker) override {
    if (!is_worker || t_pool != owner_) return;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (t_worker_index < threads_) taken_[t_worker_index] = false;
    }
    t_pool = nullptr;
    t_worker_index = 0;
    if (t_renamed) {
      pthread_setname_np(pthread_self(), t_saved_name);
      t_renamed = false;
    }
  }

 private:
  const Pool* const owner_;
  const size_t threads_;
  std::mutex mu_;
  std::vector<bool> taken_;
};

class Pool {
 public:
  explicit Pool(size_t threads)
      : threads_(threads),
        // No slot is kept for outside threads: every thread of the pool is a worker.
        arena_(static_cast<int>(threads), 0),
        observer_(arena_, this, threads) {}

  size_t threads() const { return threads_; }

  // Runs f on a worker of this pool: in place on one, else enqueued while the caller blocks.
  // Waiting outside the arena keeps the caller from picking up the job (or any other pool
  // work) itself.
  void run(FunctionRef<void()> f) {
    if (t_pool == this) {
      f();
      return;
    }
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::exception_ptr error;
    arena_.enqueue([&] {
      try {
        f();
      } catch (...) {
        error = std::current_exception();
      }
      std::lock_guard<std::mutex> lock(mu);
      done = true;
      cv.notify_one();
    });
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return done; });
    if (error) std::rethrow_exception(error);
  }

 private:
  const size_t threads_;
  tbb::task_arena arena_;
  WorkerObserver observer_;  // after arena_: stops observing before the arena goes
};

Pool* build_process_pool() {
  try {
    const size_t threads =
        pool_thread_count(std::getenv("ZINTRA_THREADS"), available_parallelism());
    prepare_scheduler(threads);
    return new Pool(threads);
  } catch (const Abort&) {
    throw;
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception& e) {
    abort_with(std::string("worker pool build failed: ") + e.what());
  }
}

// Built on first use and never torn down.
Pool& process_pool() {
  static Pool* const pool = build_process_pool();
  return *pool;
}

// Private pools, one per size, kept like the process-wide one: reused by every call that
// asks for that size, never torn down.
Pool& sized_pool(size_t threads) {
  static std::mutex mu;
  static auto* const pools = new std::map<size_t, Pool*>();
  std::lock_guard<std::mutex> lock(mu);
  Pool*& pool = (*pools)[threads];
  if (pool == nullptr) {
    prepare_scheduler(threads);
    pool = new Pool(threads);
  }
  return *pool;
}

bool in_pool() { return t_pool != nullptr; }

}  // namespace

size_t pool_threads() { return in_pool() ? t_pool->threads() : process_pool().threads(); }

size_t worker_index() {
  if (!in_pool()) return 0;
  check(t_worker_index < t_pool->threads(), "worker_index: more workers than pool threads");
  return t_worker_index;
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
  tbb::this_task_arena::isolate([&] { tbb::parallel_invoke([&] { a(); }, [&] { b(); }); });
}

struct BackgroundTasks::Group {
  tbb::task_group tasks;
  bool pending = false;
};

BackgroundTasks::BackgroundTasks() : group_(std::make_unique<Group>()) {}

BackgroundTasks::~BackgroundTasks() { wait(); }

void BackgroundTasks::run(std::function<void()> task) {
  if (!in_pool() || t_pool->threads() == 1) {
    task();
    return;
  }
  group_->pending = true;
  group_->tasks.run(std::move(task));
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
