#include "core/worker_pool.h"

#include <atomic>
#include <chrono>
#include <new>
#include <optional>
#include <string>
#include <system_error>

#include "blake3.h"
#include "core/abort.h"
#include "core/parallel.h"
#include "core/pool_config.h"
#include "core/start_reserve.h"

namespace zintra {
namespace {

// Set once on each pool thread, before it serves its pool; the pool outlives its threads.
thread_local WorkerPool* t_pool = nullptr;
thread_local size_t t_worker_index = 0;

// The BLAKE3 library picks its code path on its first hash and keeps the choice in a plain
// global, so two pool threads hashing first would race on that store. One hash before any
// pool exists settles the choice for every thread the pools start.
void settle_hash_dispatch() {
  blake3_hasher h;
  blake3_hasher_init(&h);
  uint8_t out[BLAKE3_OUT_LEN];
  blake3_hasher_finalize(&h, out, sizeof out);
}

class ThreadAttributes {
 public:
  ThreadAttributes() {
    check(pthread_attr_init(&attr_) == 0, "thread attributes unavailable");
    pthread_attr_setstacksize(&attr_, WORKER_STACK_BYTES);
  }
  ~ThreadAttributes() { pthread_attr_destroy(&attr_); }
  ThreadAttributes(const ThreadAttributes&) = delete;
  ThreadAttributes& operator=(const ThreadAttributes&) = delete;
  const pthread_attr_t* get() const { return &attr_; }

 private:
  pthread_attr_t attr_;
};

// How long a thread other than 0 spins for new work, once none is in flight, before it sleeps:
// a proof's parallel calls follow one another within a millisecond or so, and a thread woken
// from its sleep joins late (at 50 us a SHA-256 proof on 16 threads took 8% longer and no
// less CPU time, for the wake-ups it then paid).
constexpr auto IDLE_SPIN = std::chrono::milliseconds(1);

void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield" ::: "memory");
#endif
}

// A task group that holds its waiters, without a task, while held: a thread waiting on it runs
// the arena's work meanwhile. Holding takes no allocation (a deferred task would, and the group
// counts a task before allocating it, so a failed allocation would leave its wait blocked).
class HoldGroup : public tbb::task_group {
 public:
  void hold() { m_wait_ctx.reserve(); }
  void let_go() { m_wait_ctx.release(); }
};

// A thread's first spawn allocates the task pool of its arena slot, and a slot whose
// allocation failed breaks the next spawn from it. Spawning once while the pool starts makes
// that allocation part of the start, where a failure discards the whole arena.
void prepare_task_pool() {
  SpawnGroup group;
  std::function<void()> nothing = [] {};
  const bool spawned = group.spawn_or_call(nothing, nullptr);
  group.wait();
  if (!spawned) throw std::bad_alloc();
}

}  // namespace

// One thread's place in the pool. Threads other than 0 wait on their hold while work is in
// flight.
struct WorkerPool::Seat {
  WorkerPool* pool = nullptr;
  size_t index = 0;
  pthread_t thread{};
  bool started = false;
  HoldGroup hold;
};

struct WorkerPool::Job {
  FunctionRef<void()> f;
  std::exception_ptr error;
  bool done = false;
};

WorkerPool::WorkerPool(size_t threads)
    : threads_(threads),
      // Every slot is reserved for the pool's own threads: no scheduler thread ever joins.
      arena_(static_cast<int>(threads), static_cast<unsigned>(threads)),
      seats_(new Seat[threads]) {
  for (size_t i = 0; i < threads; ++i) {
    seats_[i].pool = this;
    seats_[i].index = i;
  }
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  wake_runner_.notify_all();
  work_arrived_.notify_all();
  for (size_t i = 0; i < threads_; ++i) {
    if (seats_[i].started) pthread_join(seats_[i].thread, nullptr);
  }
}

std::unique_ptr<WorkerPool> WorkerPool::start(size_t threads) {
  // Starts run one at a time. Until one has succeeded, the scheduler's one-time set-up may be
  // ahead, so it runs with a reserve; should an allocation fail even with the reserve spent,
  // that set-up may be left broken and the scheduler is not touched again.
  static std::mutex mu;
  static bool scheduler_ready = false;
  static bool scheduler_broken = false;
  std::lock_guard<std::mutex> lock(mu);
  try {
    check(!scheduler_broken, "the scheduler's one-time set-up failed earlier in this process");
    std::optional<StartReserve> reserve;
    if (!scheduler_ready) {
      settle_hash_dispatch();
      reserve.emplace();
    }
    try {
      std::unique_ptr<WorkerPool> pool(new WorkerPool(threads));
      pool->start_threads();
      scheduler_ready = true;
      return pool;
    } catch (...) {
      if (reserve && reserve->exhausted()) scheduler_broken = true;
      throw;
    }
  } catch (const std::exception& e) {
    abort_with(std::string("worker pool build failed: ") + e.what());
  }
}

void WorkerPool::start_threads() {
  // Thread 0 sets up the arena alone before any other thread may touch it: a set-up that fails
  // leaves the arena's once-flag pending, and a second thread would spin on it forever. No
  // host thread ever enters the scheduler.
  const ThreadAttributes attr;
  start_thread(0, attr.get());
  wait_for_entry(1);
  for (size_t i = 1; i < threads_; ++i) start_thread(i, attr.get());
  wait_for_entry(threads_);
}

void WorkerPool::start_thread(size_t index, const pthread_attr_t* attr) {
  Seat& seat = seats_[index];
  const int rc = pthread_create(&seat.thread, attr, &WorkerPool::thread_main, &seat);
  if (rc != 0) {
    abort_with("thread " + std::to_string(index) + " of " + std::to_string(threads_) +
               " did not start: " + std::generic_category().message(rc));
  }
  seat.started = true;
}

void WorkerPool::wait_for_entry(size_t count) {
  std::unique_lock<std::mutex> lock(mu_);
  start_changed_.wait(lock, [&] { return entered_ >= count || start_error_; });
  if (start_error_) std::rethrow_exception(start_error_);
}

void* WorkerPool::thread_main(void* seat_ptr) {
  Seat& seat = *static_cast<Seat*>(seat_ptr);
  WorkerPool& pool = *seat.pool;
  t_pool = &pool;
  t_worker_index = seat.index;
  bool serving = false;
  try {
    pthread_setname_np(pthread_self(), worker_thread_name(seat.index).c_str());
    if (seat.index == 0) pool.arena_.initialize();
    pool.arena_.execute([&] {
      prepare_task_pool();
      serving = true;
      pool.entered();
      if (seat.index == 0) pool.serve_jobs();
    });
  } catch (...) {
    // Setting up or entering the arena can fail (the scheduler allocates its per-thread state
    // and the task pool then); once serving, nothing the thread runs lets an exception out.
    if (!serving) pool.failed_to_enter(std::current_exception());
    return nullptr;
  }
  if (seat.index != 0) pool.serve_work(seat);
  return nullptr;
}

void WorkerPool::serve_work(Seat& seat) {
  while (await_work()) {
    uint64_t generation = 0;
    {
      std::lock_guard<std::mutex> lock(mu_);
      generation = work_generation_;
    }
    try {
      arena_.execute([&] { seat.hold.wait(); });
    } catch (...) {
      // Entering the arena allocates (the scheduler's per-entry records) and can fail: the
      // work in flight goes on without this thread, which tries again once the next work
      // begins, so that the pool keeps all its threads and never spins on a failing entry.
      if (!await_next_work(generation)) return;
    }
  }
}

bool WorkerPool::await_next_work(uint64_t generation) {
  std::unique_lock<std::mutex> lock(mu_);
  work_arrived_.wait(lock, [&] { return work_generation_ != generation || stopping_; });
  return !stopping_;
}

bool WorkerPool::await_work() {
  const auto until = std::chrono::steady_clock::now() + IDLE_SPIN;
  do {
    for (int i = 0; i < 64; ++i) {
      if (work_.load(std::memory_order_acquire) > 0) return true;
      cpu_relax();
    }
  } while (std::chrono::steady_clock::now() < until);
  std::unique_lock<std::mutex> lock(mu_);
  work_arrived_.wait(lock, [&] { return work_.load(std::memory_order_relaxed) > 0 || stopping_; });
  return !stopping_;
}

void WorkerPool::begin_work() noexcept {
  size_t n = work_.load(std::memory_order_relaxed);
  while (n > 0) {
    if (work_.compare_exchange_weak(n, n + 1, std::memory_order_acq_rel)) return;
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Held before the count shows, so that a thread seeing work waits for it.
    if (work_.load(std::memory_order_relaxed) == 0) {
      for (size_t i = 1; i < threads_; ++i) seats_[i].hold.hold();
      ++work_generation_;
    }
    work_.fetch_add(1, std::memory_order_acq_rel);
  }
  work_arrived_.notify_all();
}

void WorkerPool::end_work() noexcept {
  size_t n = work_.load(std::memory_order_relaxed);
  while (n > 1) {
    if (work_.compare_exchange_weak(n, n - 1, std::memory_order_acq_rel)) return;
  }
  std::lock_guard<std::mutex> lock(mu_);
  if (work_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    for (size_t i = 1; i < threads_; ++i) seats_[i].hold.let_go();
  }
}

void WorkerPool::entered() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    ++entered_;
  }
  start_changed_.notify_all();
}

void WorkerPool::failed_to_enter(std::exception_ptr error) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!start_error_) start_error_ = error;
  }
  start_changed_.notify_all();
}

void WorkerPool::serve_jobs() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    wake_runner_.wait(lock, [&] { return job_ != nullptr || stopping_; });
    if (job_ == nullptr) return;
    Job& job = *job_;
    lock.unlock();
    try {
      job.f();
    } catch (...) {
      job.error = std::current_exception();
    }
    lock.lock();
    job.done = true;
    job_ = nullptr;
    job_finished_.notify_all();
  }
}

void WorkerPool::run(FunctionRef<void()> f) {
  if (t_pool == this) {
    f();
    return;
  }
  Job job{f, nullptr, false};
  std::unique_lock<std::mutex> lock(mu_);
  job_finished_.wait(lock, [&] { return job_ == nullptr; });
  // Published: from here to the end of the job nothing on this thread can throw, so the job
  // never outlives this frame.
  job_ = &job;
  wake_runner_.notify_one();
  job_finished_.wait(lock, [&] { return job.done; });
  lock.unlock();
  if (job.error) std::rethrow_exception(job.error);
}

bool SpawnGroup::spawn_or_call(std::function<void()>& task, WorkerPool* pool) {
  // Kept in a node of its own until it has run, so that it can still run here.
  auto* node = new (std::nothrow) std::function<void()>(std::move(task));
  if (node == nullptr) {
    task();  // still whole: nothing was moved from it
    return false;
  }
  if (pool != nullptr) pool->begin_work();
  auto run_node = [node, pool] {
    (*node)();
    delete node;
    if (pool != nullptr) pool->end_work();
  };
  try {
    spawn(*prepare_task(run_node), context());
    return true;
  } catch (...) {
    // Neither step publishes the task before it throws.
    m_wait_ctx.release();
    run_node();
    return false;
  }
}

WorkerPool* current_pool() { return t_pool; }

size_t current_worker_index() { return t_worker_index; }

}  // namespace zintra
