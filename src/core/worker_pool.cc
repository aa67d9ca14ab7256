#include "core/worker_pool.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <mutex>
#include <string>
#include <system_error>

#include "blake3.h"
#include "core/abort.h"
#include "core/pool_config.h"

namespace zintra {
namespace {

// Set once on each pool thread before it serves; pools outlive their threads.
thread_local WorkerPool* t_pool = nullptr;
thread_local size_t t_worker_index = 0;

// The BLAKE3 library picks its code path on its first hash and keeps the choice in a plain
// global, so two pool threads hashing first would race on that store. One hash before a pool
// starts settles the choice for every thread it starts.
void settle_hash_dispatch() {
  blake3_hasher h;
  blake3_hasher_init(&h);
  uint8_t out[BLAKE3_OUT_LEN];
  blake3_hasher_finalize(&h, out, sizeof out);
}

class ThreadAttributes {
 public:
  explicit ThreadAttributes(size_t stack_bytes) {
    check(pthread_attr_init(&attr_) == 0, "thread attributes unavailable");
    pthread_attr_setstacksize(&attr_, stack_bytes);
  }
  ~ThreadAttributes() { pthread_attr_destroy(&attr_); }
  ThreadAttributes(const ThreadAttributes&) = delete;
  ThreadAttributes& operator=(const ThreadAttributes&) = delete;
  const pthread_attr_t* get() const { return &attr_; }

 private:
  pthread_attr_t attr_;
};

// How long an idle worker spins for new work while a job runs, before it sleeps: most gaps
// between a proof's parallel calls are shorter, and a sleeper joins late. Longer spins buy
// little wall time for much CPU time: 20 proofs of 64 SHA-256 blocks on 16 threads took 2.57 s
// of CPU at 100 us and 2.94 s at 200 us, in about the same wall time.
constexpr auto WORKER_SPIN = std::chrono::microseconds(100);
// How long a loop's caller spins for the chunks other workers still run, before it sleeps.
constexpr auto CALLER_SPIN = std::chrono::microseconds(100);
// A worker that ran out of chunks after a long stint in a wide loop (WIDE_LOOP_CHUNKS chunks a
// thread or more, LONG_STINT or longer) keeps spinning while such a loop is open, and
// WORKER_SPIN after, up to TAIL_SPIN in all. The last chunks of a long sumcheck round run up to
// a chunk's time after the first worker runs out, and the fold that follows at once found most
// workers asleep; shorter loops, where such a spin would cost more CPU time than it saves, keep
// the plain spin.
constexpr size_t WIDE_LOOP_CHUNKS = 4;
constexpr auto LONG_STINT = std::chrono::microseconds(500);
constexpr auto TAIL_SPIN = std::chrono::microseconds(2000);
// A job that has run LONG_JOB is a large proof, whose loops follow one another closely to its
// end: there an idle worker spins LONG_JOB_SPIN before it sleeps, and more of them are awake
// when the next loop comes. On 16 threads a 1,024-block SHA-256 proof took about 4% less wall
// time for about 1% more CPU time. A small proof (64 blocks take 15 to 25 ms on 4 to 16
// threads) ends before LONG_JOB and keeps the plain spin.
constexpr auto LONG_JOB = std::chrono::milliseconds(30);
constexpr auto LONG_JOB_SPIN = std::chrono::microseconds(300);
// How many sleepers a loop's publisher, and each worker that joins it, wakes at most: the
// wake-ups spread as a tree instead of all falling on the caller.
constexpr size_t WAKE_FANOUT = 2;

// How deeply one worker's loops may nest and still be offered to the others; deeper ones run
// on their caller alone.
constexpr size_t MAX_OFFERS = 32;

// The fields of a Countdown.
constexpr int WAITER_SHIFT = 48;
constexpr uint64_t COUNT_MASK = (uint64_t{1} << WAITER_SHIFT) - 1;
constexpr uint64_t OUTSIDE_WAITER = 0xffff;  // a thread of no pool; pool threads are index + 1
static_assert(MAX_POOL_THREADS < OUTSIDE_WAITER);

// Spins until done() or the time is up: `limit` after the start, or after the last look at
// which extend() held, but no later than `cap` after the start. True when done() ended it.
template <class Done, class Extend>
bool spin_until(Done&& done, std::chrono::microseconds limit, Extend&& extend,
                std::chrono::microseconds cap) {
  Backoff backoff;
  const auto start = std::chrono::steady_clock::now();
  auto until = start + limit;
  for (;;) {
    if (done()) return true;
    backoff.pause();
    const auto now = std::chrono::steady_clock::now();
    if (extend()) until = std::min(now + limit, start + cap);
    if (now >= until) return done();
  }
}

template <class Done>
bool spin_until(Done&& done, std::chrono::microseconds limit) {
  return spin_until(done, limit, [] { return false; }, limit);
}

// Thread 0 runs every job, so a call's heap memory comes from that thread's heap. glibc gives
// the pages at the top of a thread's heap back to the system once more than its trim threshold
// is free there, and the next call faults them in again: a warm 4-block SHA-256 proof on one
// thread took 1,600 minor faults a call that way. Before its first job, thread 0 takes
// JOB_HEAP_RESERVE bytes in pieces below any mmap threshold, then one small block above them,
// and frees the pieces: the calls' allocations are carved from that span and, freed, merge back
// into it below the small block, where the heap does not trim. Only the pages calls touched stay
// resident, and malloc_trim(0) still hands them back; an allocator that keeps no such heap only
// sees blocks come and go. A piece that cannot be had ends the reserve there.
constexpr size_t JOB_HEAP_RESERVE = size_t{16} << 20;
constexpr size_t RESERVE_PIECE = size_t{64} << 10;

class HeapReserve {
 public:
  HeapReserve() = default;
  ~HeapReserve() { std::free(anchor_); }
  HeapReserve(const HeapReserve&) = delete;
  HeapReserve& operator=(const HeapReserve&) = delete;

  void take() noexcept {
    if (taken_) return;
    taken_ = true;
    void* pieces[JOB_HEAP_RESERVE / RESERVE_PIECE];
    size_t held = 0;
    while (held < std::size(pieces) && (pieces[held] = std::malloc(RESERVE_PIECE)) != nullptr)
      ++held;
    if (held == std::size(pieces)) anchor_ = std::malloc(64);
    for (size_t i = 0; i < held; ++i) std::free(pieces[i]);
  }

 private:
  bool taken_ = false;
  void* anchor_ = nullptr;
};

}  // namespace

struct alignas(64) WorkerPool::Seat {
  // A loop this thread offers to the others, and how many of them are looking at it.
  struct Offer {
    std::atomic<Loop*> loop{nullptr};
    std::atomic<uint32_t> readers{0};
  };

  WorkerPool* pool = nullptr;
  size_t index = 0;
  pthread_t thread{};
  bool started = false;
  FutexEvent woken;  // raised when a count this thread sleeps on reaches zero
  bool long_stint = false;  // its last stint in a wide loop ran LONG_STINT; its own to use
  // The thread's open loops, outermost first; only the thread itself pushes and pops.
  Offer offers[MAX_OFFERS];
  std::atomic<size_t> depth{0};
};

struct WorkerPool::Job {
  explicit Job(FunctionRef<void()> fn) : f(fn) {}
  FunctionRef<void()> f;
  std::exception_ptr error;
  std::atomic<bool> done{false};
  Job* next = nullptr;
};

struct WorkerPool::Loop {
  Loop(size_t n, FunctionRef<void(size_t)> fn, bool is_wide)
      : chunk(fn), chunks(n), wide(is_wide), pending(n) {}
  FunctionRef<void(size_t)> chunk;
  const size_t chunks;
  const bool wide;  // of WIDE_LOOP_CHUNKS chunks a thread or more: counted in wide_loops_
  std::atomic<size_t> next{0};  // the next chunk to take
  Countdown pending;            // chunks not yet done, plus the workers holding the record
  std::atomic<bool> failed{false};
  std::exception_ptr error;  // written once, by the chunk that set `failed`
  bool offered = false;      // counted in offered_ until its last chunk is taken
};

WorkerPool::WorkerPool(size_t threads) : threads_(threads), seats_(new Seat[threads]) {
  for (size_t i = 0; i < threads; ++i) {
    seats_[i].pool = this;
    seats_[i].index = i;
  }
}

WorkerPool::~WorkerPool() {
  stopping_.store(true);
  work_.raise();
  work_.wake(threads_);
  job_posted_.raise();
  job_posted_.wake(1);
  for (size_t i = 0; i < threads_; ++i) {
    if (seats_[i].started) pthread_join(seats_[i].thread, nullptr);
  }
}

std::unique_ptr<WorkerPool> WorkerPool::start(size_t threads, size_t stack_bytes,
                                              CreateThread create) {
  try {
    settle_hash_dispatch();
    std::unique_ptr<WorkerPool> pool(new WorkerPool(threads));
    pool->start_threads(stack_bytes, create);
    return pool;
  } catch (const std::exception& e) {
    abort_with(std::string("worker pool build failed: ") + e.what());
  }
}

void WorkerPool::start_threads(size_t stack_bytes, CreateThread create) {
  const ThreadAttributes attr(stack_bytes);
  for (size_t i = 0; i < threads_; ++i) {
    Seat& seat = seats_[i];
    const int rc = create(&seat.thread, attr.get(), &WorkerPool::thread_main, &seat);
    if (rc != 0) {
      abort_with("thread " + std::to_string(i) + " of " + std::to_string(threads_) +
                 " did not start: " + std::generic_category().message(rc));
    }
    seat.started = true;
  }
}

void* WorkerPool::thread_main(void* seat_ptr) {
  const Seat& seat = *static_cast<const Seat*>(seat_ptr);
  t_pool = seat.pool;
  t_worker_index = seat.index;
  try {
    pthread_setname_np(pthread_self(), worker_thread_name(seat.index).c_str());
  } catch (...) {
    // The name fits the string's own buffer; a thread without it serves all the same.
  }
  if (seat.index == 0) {
    seat.pool->serve_jobs();
  } else {
    seat.pool->serve();
  }
  return nullptr;
}

// Thread 0 runs the jobs, one after another, so that a job's allocations stay with one
// thread's heap arena from call to call, over its reserve.
void WorkerPool::serve_jobs() {
  HeapReserve reserve;
  for (;;) {
    Job* job = nullptr;
    const auto taken = [&] {
      std::lock_guard<SpinLock> lock(mu_);
      if (stopping_.load() || jobs_ == nullptr) return stopping_.load();
      job = jobs_;
      jobs_ = job->next;
      if (jobs_ == nullptr) last_job_ = nullptr;
      return true;
    };
    for (uint32_t seen = job_posted_.seen(); !taken(); seen = job_posted_.seen()) {
      job_posted_.sleep(seen);
    }
    if (job == nullptr) return;
    reserve.take();
    job_start_.store(std::chrono::steady_clock::now().time_since_epoch().count(),
                     std::memory_order_relaxed);
    job_running_.store(true);
    try {
      job->f();
    } catch (...) {
      job->error = std::current_exception();
    }
    job_running_.store(false);
    work_.raise();  // spinning workers look again and, with no job running, sleep
    job->done.store(true);
    // The job may be gone once done: only the pool is touched after.
    jobs_done_.raise();
    jobs_done_.wake(SIZE_MAX);
  }
}

void WorkerPool::serve() {
  for (;;) {
    const uint32_t seen = work_.seen();
    if (stopping_.load()) return;
    // Looked at first, so that idle workers do not all go through the seats for one chunk.
    if (offered_.load() == 0) {
      idle(seen);
      continue;
    }
    if (Loop* loop = join_loop(t_worker_index)) {
      run_chunks(*loop, true);
      continue;
    }
    std::unique_lock<SpinLock> lock(mu_);
    if (Task* task = tasks_) {
      unlink_task(task);
      lock.unlock();
      run_task(task);
    } else {
      lock.unlock();
      idle(seen);
    }
  }
}

void WorkerPool::idle(uint32_t seen) {
  bool& long_stint = seats_[t_worker_index].long_stint;
  const bool after_long_stint = long_stint;
  long_stint = false;
  if (job_running_.load(std::memory_order_relaxed)) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point job_start(Clock::duration(job_start_.load(std::memory_order_relaxed)));
    const auto spin = Clock::now() - job_start >= LONG_JOB ? LONG_JOB_SPIN : WORKER_SPIN;
    // Counted while spinning, so that a publisher wakes none for the work this thread takes.
    spinners_.fetch_add(1);
    const bool published = spin_until(
        [&] { return work_.seen() != seen; }, spin,
        [&] { return after_long_stint && wide_loops_.load(std::memory_order_relaxed) != 0; },
        TAIL_SPIN);
    spinners_.fetch_sub(1);
    if (published) return;
  }
  work_.sleep(seen);
}

void WorkerPool::publish(size_t wanted) noexcept {
  work_.raise();
  wake(wanted);
}

void WorkerPool::wake(size_t wanted) noexcept {
  const size_t spinning = spinners_.load();
  if (wanted > spinning) work_.wake(std::min(wanted - spinning, WAKE_FANOUT));
}

void WorkerPool::count_down(Countdown& count, uint64_t n) noexcept {
  const uint64_t old = count.fetch_sub(n);
  if ((old & COUNT_MASK) != n || (old >> WAITER_SHIFT) == 0) return;
  // The count's owner may be gone from here on: only the pool is touched.
  const uint64_t waiter = old >> WAITER_SHIFT;
  FutexEvent& woken = waiter == OUTSIDE_WAITER ? outside_done_ : seats_[waiter - 1].woken;
  woken.raise();
  woken.wake(SIZE_MAX);
}

void WorkerPool::wait_for_zero(Countdown& count) noexcept {
  const auto zero = [&] { return (count.load() & COUNT_MASK) == 0; };
  if (spin_until(zero, CALLER_SPIN)) return;
  const bool worker = t_pool == this;
  const uint64_t waiter = (worker ? t_worker_index + 1 : OUTSIDE_WAITER) << WAITER_SHIFT;
  FutexEvent& woken = worker ? seats_[t_worker_index].woken : outside_done_;
  for (;;) {
    const uint32_t seen = woken.seen();
    // Named as the waiter while the count is not yet zero, so that its last step wakes us.
    uint64_t c = count.load();
    while ((c & COUNT_MASK) != 0 && !count.compare_exchange_weak(c, (c & COUNT_MASK) | waiter)) {
    }
    if ((c & COUNT_MASK) == 0) break;
    woken.sleep(seen);
  }
  count.fetch_and(COUNT_MASK);  // at zero nobody else counts it down
}

void WorkerPool::offer(Loop& loop) noexcept {
  Seat& seat = seats_[t_worker_index];
  const size_t depth = seat.depth.load(std::memory_order_relaxed);
  if (depth == MAX_OFFERS) return;
  loop.offered = true;  // before the loop is seen
  offered_.fetch_add(1);
  seat.offers[depth].loop.store(&loop);
  seat.depth.store(depth + 1);
}

void WorkerPool::withdraw(Loop& loop) noexcept {
  if (!loop.offered) return;
  Seat& seat = seats_[t_worker_index];
  const size_t depth = seat.depth.load(std::memory_order_relaxed) - 1;
  Seat::Offer& offer = seat.offers[depth];
  offer.loop.store(nullptr);
  // A worker that saw the loop may be about to join it: wait until it has, or has not.
  Backoff backoff;
  while (offer.readers.load() != 0) backoff.pause();
  seat.depth.store(depth);
}

WorkerPool::Loop* WorkerPool::join_loop(size_t self) noexcept {
  // Outermost loops first, whose chunks are the largest; each level from the next seat on.
  for (size_t level = 0; level < MAX_OFFERS; ++level) {
    bool deeper = false;
    for (size_t k = 1; k <= threads_; ++k) {
      Seat& seat = seats_[(self + k) % threads_];
      const size_t depth = seat.depth.load();
      if (level >= depth) continue;
      deeper = deeper || level + 1 < depth;
      Seat::Offer& offer = seat.offers[level];
      if (offer.loop.load() == nullptr) continue;
      // While counted as a reader, the loop cannot end before this thread holds it or not.
      offer.readers.fetch_add(1);
      Loop* loop = offer.loop.load();
      const bool open =
          loop != nullptr && loop->next.load(std::memory_order_relaxed) < loop->chunks;
      if (open) loop->pending.fetch_add(1);
      offer.readers.fetch_sub(1);
      if (open) return loop;
    }
    if (!deeper) break;
  }
  return nullptr;
}

void WorkerPool::run_chunks(Loop& loop, bool holder) noexcept {
  using Clock = std::chrono::steady_clock;
  const bool timed = holder && loop.wide;
  const Clock::time_point stint = timed ? Clock::now() : Clock::time_point{};
  size_t ran = 0;
  bool woke = !holder;  // the caller woke helpers when it published the loop
  for (;;) {
    const size_t c = loop.next.fetch_add(1, std::memory_order_relaxed);
    if (c >= loop.chunks) break;
    if (c + 1 == loop.chunks && loop.offered) offered_.fetch_sub(1);  // the last one taken
    if (!woke) {
      woke = true;
      if (c + 1 < loop.chunks) wake(loop.chunks - c - 1);
    }
    ++ran;
    if (loop.failed.load(std::memory_order_relaxed)) continue;
    try {
      loop.chunk(c);
    } catch (...) {
      if (!loop.failed.exchange(true)) loop.error = std::current_exception();
    }
  }
  if (holder) {
    seats_[t_worker_index].long_stint = timed && Clock::now() - stint >= LONG_STINT;
    count_down(loop.pending, ran + 1);
    return;
  }
  // The caller: every chunk is taken; once withdrawn, no worker joins any more.
  withdraw(loop);
  if (loop.pending.fetch_sub(ran) != ran) wait_for_zero(loop.pending);
}

void WorkerPool::run_loop(size_t chunks, FunctionRef<void(size_t)> chunk) {
  // One thread, one chunk, or more chunks than the count holds (never met): the caller alone.
  if (threads_ == 1 || chunks < 2 || chunks > COUNT_MASK / 2) {
    for (size_t c = 0; c < chunks; ++c) chunk(c);
    return;
  }
  Loop loop(chunks, chunk, chunks / threads_ >= WIDE_LOOP_CHUNKS);
  if (loop.wide) wide_loops_.fetch_add(1);
  offer(loop);
  if (loop.offered) publish(chunks - 1);
  run_chunks(loop, false);
  if (loop.wide) wide_loops_.fetch_sub(1);
  if (loop.error) std::rethrow_exception(loop.error);
}

void WorkerPool::run(FunctionRef<void()> f) {
  if (t_pool == this) {
    f();
    return;
  }
  Job job(f);
  {
    std::lock_guard<SpinLock> lock(mu_);
    (last_job_ != nullptr ? last_job_->next : jobs_) = &job;
    last_job_ = &job;
  }
  job_posted_.raise();
  job_posted_.wake(1);
  for (uint32_t seen = jobs_done_.seen(); !job.done.load(); seen = jobs_done_.seen()) {
    jobs_done_.sleep(seen);
  }
  if (job.error) std::rethrow_exception(job.error);
}

void WorkerPool::queue_task(Task* task, TaskGroup& group) noexcept {
  {
    std::lock_guard<SpinLock> lock(mu_);
    task->group = &group;
    task->prev = last_task_;
    task->next = nullptr;
    (last_task_ != nullptr ? last_task_->next : tasks_) = task;
    last_task_ = task;
    group.outstanding.fetch_add(1);
    offered_.fetch_add(1);
  }
  publish(1);
}

void WorkerPool::unlink_task(Task* task) {
  (task->prev != nullptr ? task->prev->next : tasks_) = task->next;
  (task->next != nullptr ? task->next->prev : last_task_) = task->prev;
  offered_.fetch_sub(1);
}

void WorkerPool::run_task(Task* task) {
  std::exception_ptr error;
  try {
    task->fn();
  } catch (...) {
    error = std::current_exception();
  }
  TaskGroup& group = *task->group;
  delete task;  // what the task holds goes before its group's wait returns
  if (error) {
    std::lock_guard<SpinLock> lock(mu_);
    if (!group.error) group.error = error;
  }
  count_down(group.outstanding, 1);
}

void WorkerPool::wait_tasks(TaskGroup& group) {
  for (;;) {
    Task* mine = nullptr;
    {
      std::lock_guard<SpinLock> lock(mu_);
      for (Task* t = tasks_; t != nullptr && mine == nullptr; t = t->next) {
        if (t->group == &group) mine = t;
      }
      if (mine != nullptr) unlink_task(mine);
    }
    if (mine == nullptr) break;
    run_task(mine);
  }
  wait_for_zero(group.outstanding);
  std::exception_ptr error;
  {
    std::lock_guard<SpinLock> lock(mu_);
    error = std::move(group.error);
    group.error = nullptr;
  }
  if (error) std::rethrow_exception(error);
}

WorkerPool* current_pool() { return t_pool; }

size_t current_worker_index() { return t_worker_index; }

}  // namespace zintra
