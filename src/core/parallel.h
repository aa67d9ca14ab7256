// The library's only door to the worker pool. Every parallel loop goes through these
// calls; no other file includes the pool's headers. Chunking depends only on the
// arguments, never on the thread count, so results are the same for every pool size.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "core/function_ref.h"

namespace zintra {

// Stack of every pool worker, kept generous; kernels keep their scratch in per-thread heap
// buffers, not on the stack.
inline constexpr size_t WORKER_STACK_BYTES = size_t{16} << 20;

// Threads of the pool the caller works for: the pool it is a worker of, else the
// process-wide pool (built on first use, sized by ZINTRA_THREADS). A build that fails (a
// thread that cannot start, memory that runs out) throws the abort saying so, leaves nothing
// running, and the next use builds again.
size_t pool_threads();

// Index of the calling worker inside its pool, 0 .. pool_threads() - 1; 0 on a thread that is
// not a pool worker. Two workers of one pool never share an index at the same time.
size_t worker_index();

// Calls body(lo, hi) for the chunks [begin + i*grain, min(begin + (i+1)*grain, end)).
// grain 0 is taken as 1. Called from outside the pools, the loop is handed to the
// process-wide pool and waited for; from a worker it forks inside that worker's pool, and
// while the worker waits it runs only chunks of this loop (never another chunk of an
// enclosing loop). The first exception thrown by a chunk reaches the caller, once every chunk
// already started has ended; chunks not yet started then are skipped.
void parallel_for(size_t begin, size_t end, size_t grain, FunctionRef<void(size_t, size_t)> body);

// parallel_for on a pool worker; on any other thread the chunks run in order on it, so the
// call never starts a pool (for work that may come before the pool is built, such as the
// checks of a request).
void parallel_for_if_pooled(size_t begin, size_t end, size_t grain,
                            FunctionRef<void(size_t, size_t)> body);

// parallel_for_if_pooled for releases run by destructors, whose body must not throw.
void parallel_release(size_t begin, size_t end, size_t grain,
                      FunctionRef<void(size_t, size_t)> body) noexcept;

// Runs both functions, possibly at the same time, and returns when both are done: a loop of
// two chunks.
void join(FunctionRef<void()> a, FunctionRef<void()> b);

// Reduces the chunks of parallel_for: each chunk gives body(lo, hi); the partial results
// are combined in chunk order, so any associative combine gives thread-independent bytes.
template <class T, class Body, class Combine>
T parallel_reduce(size_t begin, size_t end, size_t grain, T identity, Body&& body,
                  Combine&& combine) {
  if (end <= begin) return identity;
  if (grain == 0) grain = 1;
  const size_t chunks = (end - begin - 1) / grain + 1;
  if (chunks == 1) return combine(std::move(identity), body(begin, end));
  std::vector<T> partial(chunks, identity);
  parallel_for(0, chunks, 1, [&](size_t lo, size_t hi) {
    for (size_t c = lo; c < hi; ++c) {
      const size_t a = begin + c * grain;
      const size_t b = (end - a > grain) ? a + grain : end;
      partial[c] = body(a, b);
    }
  });
  T acc = std::move(identity);
  for (auto& p : partial) acc = combine(std::move(acc), std::move(p));
  return acc;
}

// Work handed to the pool to run beside whatever the caller does next (the release of large
// structures), finished by wait() or the destructor: wait() runs the tasks no worker has
// started itself. A task runs at once, in place, when the caller is not a pool worker, its
// pool has one thread, or no memory is left to queue it, so a one-thread proof holds nothing
// longer. Tasks must not throw (wait() rethrows the first that did; the destructor drops it);
// they must not use per-worker state a running loop may hold.
class BackgroundTasks {
 public:
  BackgroundTasks();
  ~BackgroundTasks();
  BackgroundTasks(const BackgroundTasks&) = delete;
  BackgroundTasks& operator=(const BackgroundTasks&) = delete;

  void run(std::function<void()> task);
  void wait();

 private:
  struct Group;
  std::unique_ptr<Group> group_;
};

// Runs f on a worker of the process-wide pool and waits for it: enqueued from a thread that
// is not a pool worker (which blocks meanwhile), called in place on a worker of any pool.
// Exceptions thrown by f reach the caller.
void run_in_pool(FunctionRef<void()> f);

// As run_in_pool once the process-wide pool is up; before that, f runs on the calling thread
// and nothing is started.
void run_in_started_pool(FunctionRef<void()> f);

// Runs f on a worker of a private pool of exactly `threads` threads (0 is taken as 1; at
// most MAX_POOL_THREADS) and waits for it; run_in_pool and the parallel calls inside f stay
// in that pool. The pool of each size is built once and reused. Tests compare results
// across pool sizes with it.
void with_pool_threads(size_t threads, FunctionRef<void()> f);

}  // namespace zintra
