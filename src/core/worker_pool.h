// One worker pool of the parallel calls (core/parallel.h is its only user): `threads` threads
// of the library's own, named "zintra-{index}", serving a task arena whose every slot is
// reserved for them. The scheduler itself never starts a thread, so a thread that cannot be
// created is an error the builder sees and undoes, never one inside the scheduler (which would
// end the process). Thread 0 takes the jobs handed to the pool and stays in the arena. The
// others enter it while work is in flight (a parallel call of thread 0, a background task) and
// leave it when there is none, spinning briefly and then sleeping outside: waiting inside, the
// scheduler would keep them spinning long after the work ended.
#pragma once

#include <pthread.h>
#include <tbb/task_arena.h>
#include <tbb/task_group.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>

#include "core/function_ref.h"

namespace zintra {

class WorkerPool {
 public:
  // Starts the pool and returns once every thread serves it. When a thread cannot be created
  // or memory runs out, the threads already started are stopped and the failure is thrown (an
  // Abort saying so, or std::bad_alloc); a later start tries again from scratch.
  static std::unique_ptr<WorkerPool> start(size_t threads);

  // Stops the threads; reached only when a start fails, since pools are never torn down.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  size_t threads() const { return threads_; }

  // Runs f on thread 0 and waits for it; in place when called on a thread of this pool. Jobs
  // from several outside threads run one after another, so a job must not wait for another
  // job of its own pool. Exceptions thrown by f reach the caller.
  void run(FunctionRef<void()> f);

  // Work in flight: from the first begin_work to the matching last end_work every thread
  // serves the arena. Any thread may call them; they never throw.
  void begin_work() noexcept;
  void end_work() noexcept;

 private:
  struct Seat;
  struct Job;

  explicit WorkerPool(size_t threads);
  void start_threads();
  void start_thread(size_t index, const pthread_attr_t* attr);
  void wait_for_entry(size_t count);
  static void* thread_main(void* seat);
  void serve_jobs();
  void serve_work(Seat& seat);
  bool await_work();
  bool await_next_work(uint64_t generation);
  void entered();
  void failed_to_enter(std::exception_ptr error);

  const size_t threads_;
  tbb::task_arena arena_;
  std::unique_ptr<Seat[]> seats_;

  std::mutex mu_;
  std::condition_variable wake_runner_;
  std::condition_variable job_finished_;  // a job done: its caller and later callers wait here
  std::condition_variable start_changed_;
  Job* job_ = nullptr;
  std::condition_variable work_arrived_;
  std::atomic<size_t> work_{0};  // calls in flight; it leaves and reaches 0 under mu_ only
  uint64_t work_generation_ = 0;  // times work_ left 0, under mu_
  bool stopping_ = false;
  size_t entered_ = 0;
  std::exception_ptr start_error_;
};

// A task group whose tasks never leave its count behind. The scheduler counts a task in its
// group before it allocates the task and the thread's task pool, so a failed allocation would
// leave the count up and every later wait blocked. Tasks that cannot be handed to the
// scheduler run in place instead.
class SpawnGroup : public tbb::task_group {
 public:
  // Hands the task to the scheduler (true), or, when that fails, gives the count back and runs
  // it at once (false). The task must not throw. With a pool, the task is work in flight of
  // that pool until it has run.
  bool spawn_or_call(std::function<void()>& task, WorkerPool* pool);
};

// The pool the calling thread belongs to; null on threads of no pool.
WorkerPool* current_pool();

// Index of the calling thread in its pool (0 on threads of no pool).
size_t current_worker_index();

}  // namespace zintra
