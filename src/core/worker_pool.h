// The worker pool behind core/parallel.h: `threads` threads of the library's own, named
// "zintra-{index}", started one by one. A thread that cannot start fails the start, which
// joins those already started; nothing outlives a failed start.
//
// Work reaches the threads in three forms, each a record its publisher owns; once published,
// nothing on its way allocates or throws:
//  - a job (run): an outside thread's function, queued under the pool's lock and run by
//    thread 0, one job after another, while the outside thread sleeps;
//  - a loop (run_loop): a record on the caller's stack, offered in the caller's seat; the caller
//    and idle workers take chunks from its atomic counter, and the caller returns only once
//    every chunk is done and no worker holds the record, so no worker outlives the frame it
//    points into. While it waits, the caller runs chunks of this loop only; an inner loop is
//    another record, offered above it. Idle workers join the outermost loops first;
//  - a background task (queue_task): a node the caller allocated, queued under the pool's lock
//    and run by an idle worker, or by the group's wait when no worker has started it.
// Idle workers spin briefly while a job runs and otherwise sleep on a futex; publishing a loop
// wakes at most two sleepers, and each worker that joins it wakes two more while chunks are
// left, so wake-ups spread as a tree and stop where the chunks do.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>

#include "core/function_ref.h"
#include "core/futex_event.h"
#include "core/spin_lock.h"

namespace zintra {

class WorkerPool {
 public:
  // A count a thread can wait on until it reaches zero: the low bits count, the high bits name
  // the waiter asleep on it, so that whoever brings it to zero wakes that thread without
  // touching the count again (its owner may be gone by then).
  using Countdown = std::atomic<uint64_t>;

  // Background tasks handed over together, finished by wait_tasks.
  struct TaskGroup {
    Countdown outstanding{0};  // queued or running; lowered last by the runner
    std::exception_ptr error;  // the first task's exception, under the pool's lock
  };
  struct Task {
    explicit Task(std::function<void()>&& f) : fn(std::move(f)) {}
    std::function<void()> fn;
    TaskGroup* group = nullptr;
    Task* prev = nullptr;
    Task* next = nullptr;
  };

  // How a thread is created: pthread_create, or a stand-in that tests make fail.
  using CreateThread = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

  // Starts `threads` threads with stacks of `stack_bytes`. When a thread cannot be created or
  // memory runs out, the threads already started are joined and the failure is thrown (an
  // Abort "worker pool build failed: ...", or std::bad_alloc); a later start begins afresh.
  static std::unique_ptr<WorkerPool> start(size_t threads, size_t stack_bytes,
                                           CreateThread create = &pthread_create);

  // Joins the threads; the pool must be idle. The library's pools are never torn down, so
  // only a failed start (and a test) gets here.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  size_t threads() const { return threads_; }

  // Runs f on thread 0 and waits for it; in place when called on a thread of this pool.
  // Exceptions thrown by f reach the caller.
  void run(FunctionRef<void()> f);

  // Calls chunk(i) for every i < chunks on the calling thread (which must belong to this pool)
  // and on idle workers, returning when all are done. After a chunk throws, chunks not yet
  // started are skipped, and the first exception reaches the caller.
  void run_loop(size_t chunks, FunctionRef<void(size_t)> chunk);

  // Queues a task of `group` for an idle worker. Never throws.
  void queue_task(Task* task, TaskGroup& group) noexcept;

  // Runs the group's tasks that no worker has started, here, then waits for the others;
  // rethrows the first exception a task of the group threw.
  void wait_tasks(TaskGroup& group);

 private:
  struct Seat;
  struct Job;
  struct Loop;

  explicit WorkerPool(size_t threads);
  void start_threads(size_t stack_bytes, CreateThread create);
  static void* thread_main(void* seat);
  void serve_jobs();
  void serve();
  void idle(uint32_t seen);
  void publish(size_t wanted) noexcept;
  void wake(size_t wanted) noexcept;
  void count_down(Countdown& count, uint64_t n) noexcept;
  void wait_for_zero(Countdown& count) noexcept;
  void offer(Loop& loop) noexcept;
  void withdraw(Loop& loop) noexcept;
  Loop* join_loop(size_t self) noexcept;
  void run_chunks(Loop& loop, bool holder) noexcept;
  void run_task(Task* task);
  void unlink_task(Task* task);

  const size_t threads_;
  std::unique_ptr<Seat[]> seats_;

  SpinLock mu_;
  // Jobs and tasks, under mu_, oldest first; loops are offered in their callers' seats.
  Job* jobs_ = nullptr;
  Job* last_job_ = nullptr;
  Task* tasks_ = nullptr;
  Task* last_task_ = nullptr;

  std::atomic<bool> stopping_{false};
  std::atomic<size_t> offered_{0};        // offered loops with chunks to take, and queued tasks
  std::atomic<bool> job_running_{false};  // idle workers spin only while a job runs
  std::atomic<int64_t> job_start_{0};     // when the running job began, steady clock ticks
  std::atomic<uint32_t> spinners_{0};     // idle workers spinning, bound to see new work
  std::atomic<size_t> wide_loops_{0};     // open loops of WIDE_LOOP_CHUNKS chunks a thread
  FutexEvent work_;                       // raised when work is published; idle workers sleep on it
  FutexEvent job_posted_;                 // raised when a job is queued; thread 0 sleeps on it
  FutexEvent jobs_done_;                  // raised when a job ends; outside callers sleep on it
  FutexEvent outside_done_;  // raised when a count a thread of no pool sleeps on reaches zero
};

// The pool the calling thread belongs to; null on threads of no pool.
WorkerPool* current_pool();

// Index of the calling thread in its pool (0 on threads of no pool).
size_t current_worker_index();

}  // namespace zintra
