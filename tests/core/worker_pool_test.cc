// The pool's own protocol, on pools this test starts and ends: nested loops, a chunk that
// throws, background tasks, jobs from several outside threads, a worker that cannot start, and
// threads asleep once a job has ended.
// Each case runs on pools of several sizes and reports what went wrong, so that the table runs
// whole under ThreadSanitizer too.
#include "core/worker_pool.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/abort.h"
#include "support/sanitizers.h"

namespace zintra {
namespace {

constexpr size_t STACK_BYTES = size_t{1} << 20;

std::unique_ptr<WorkerPool> start_pool(size_t threads) {
  return WorkerPool::start(threads, STACK_BYTES);
}

// Busy for about `us` microseconds, so that other workers have time to join.
void busy_for(int us) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(us);
  while (std::chrono::steady_clock::now() < until) {
  }
}

// What a faulty run left to say; "" when all held.
using Report = std::string;

Report add(Report report, bool held, const std::string& fault) {
  if (!held) report += fault + "; ";
  return report;
}

// Every chunk of an outer loop runs an inner loop; each (outer, inner) chunk must run exactly
// once, and a thread never starts a chunk that is not of the loop it waits for: an outer chunk
// only on a thread outside every chunk, an inner chunk only there or in its own outer chunk.
Report nested_loops(size_t threads) {
  constexpr size_t OUTER = 24, INNER = 16;
  const std::unique_ptr<WorkerPool> pool = start_pool(threads);
  std::array<std::atomic<int>, OUTER * INNER> runs{};
  std::atomic<int> foreign{0}, shared_index{0};
  std::vector<std::atomic<int>> busy_index(threads);
  static thread_local long t_in_outer = -1;  // the outer chunk this thread is inside
  pool->run([&] {
    pool->run_loop(OUTER, [&](size_t o) {
      if (t_in_outer != -1) ++foreign;
      t_in_outer = static_cast<long>(o);
      pool->run_loop(INNER, [&](size_t i) {
        if (t_in_outer != -1 && t_in_outer != static_cast<long>(o)) ++foreign;
        const long saved = t_in_outer;
        t_in_outer = static_cast<long>(o);
        std::atomic<int>& mine = busy_index[current_worker_index()];
        if (mine.fetch_add(1) != 0) ++shared_index;
        ++runs[o * INNER + i];
        busy_for(20);
        mine.fetch_sub(1);
        t_in_outer = saved;
      });
      t_in_outer = -1;
    });
  });
  int wrong = 0;
  for (const auto& r : runs) wrong += r.load() != 1;
  Report report;
  report = add(report, wrong == 0, std::to_string(wrong) + " chunks not run exactly once");
  report = add(report, foreign == 0, std::to_string(foreign) + " chunks of another loop");
  return add(report, shared_index == 0, "two threads with one index");
}

// A chunk throws: the caller gets that exception once every chunk already started has ended,
// chunks not yet started are skipped, an inner loop's exception passes through the outer one,
// and the pool runs whole loops afterwards.
Report chunk_throws(size_t threads) {
  constexpr size_t CHUNKS = 64;
  const std::unique_ptr<WorkerPool> pool = start_pool(threads);
  std::atomic<int> started{0}, finished{0};
  std::string caught, caught_inner;
  int finished_at_return = -1, started_at_return = -1;
  std::atomic<size_t> later{0};
  pool->run([&] {
    try {
      pool->run_loop(CHUNKS, [&](size_t c) {
        ++started;
        busy_for(c % 8 == 7 ? 400 : 50);  // some long ones, still running when the rest end
        if (c == 13 || c == 14) {
          ++finished;
          throw std::runtime_error("chunk " + std::to_string(c));
        }
        ++finished;
      });
    } catch (const std::runtime_error& e) {
      caught = e.what();
      started_at_return = started.load();
      finished_at_return = finished.load();
    }
    try {
      pool->run_loop(8, [&](size_t o) {
        pool->run_loop(8, [&](size_t i) {
          if (o == 5 && i == 3) abort_with("kk01");
        });
      });
    } catch (const Abort& e) {
      caught_inner = e.text();
    }
    pool->run_loop(CHUNKS, [&](size_t) { ++later; });
  });
  Report report;
  report = add(report, caught == "chunk 13" || caught == "chunk 14", "caught '" + caught + "'");
  report = add(report, started_at_return == finished_at_return,
               "returned with " + std::to_string(started_at_return - finished_at_return) +
                   " chunks still running");
  report = add(report, started.load() == started_at_return, "a chunk started after the return");
  report = add(report, threads > 1 || started_at_return == 14,
               "one thread ran " + std::to_string(started_at_return) + " chunks, not 14");
  report = add(report, caught_inner == "kk01", "inner loop's exception '" + caught_inner + "'");
  return add(report, later == CHUNKS, "the next loop ran " + std::to_string(later) + " chunks");
}

// Tasks run beside the caller; wait_tasks returns only when all have ended, runs the ones no
// worker has started itself (with two threads, all but the first, whose worker is held until
// the last task runs), and rethrows a task's exception.
Report background_tasks(size_t threads) {
  const std::unique_ptr<WorkerPool> pool = start_pool(threads);
  constexpr int TASKS = 6;
  std::atomic<int> ran{0}, on_caller{0};
  std::atomic<bool> first_started{false}, released{false}, first_done{false};
  bool done_at_wait = false;
  std::string caught;
  pool->run([&] {
    WorkerPool::TaskGroup group;
    const auto queue = [&](std::function<void()> f) {
      pool->queue_task(new WorkerPool::Task(std::move(f)), group);
    };
    queue([&] {
      first_started = true;
      while (threads > 1 && !released.load()) std::this_thread::yield();
      first_done = true;
      ++ran;
    });
    // With one thread the wait below runs every task, the first one first.
    while (threads > 1 && !first_started.load()) std::this_thread::yield();
    for (int i = 1; i < TASKS; ++i) {
      queue([&, i] {
        if (current_worker_index() == 0) ++on_caller;
        if (i == TASKS - 1) released = true;
        ++ran;
      });
    }
    pool->wait_tasks(group);
    done_at_wait = first_done.load();
    queue([] { throw std::runtime_error("task failed"); });
    try {
      pool->wait_tasks(group);
    } catch (const std::runtime_error& e) {
      caught = e.what();
    }
  });
  Report report;
  report = add(report, ran == TASKS, std::to_string(ran) + " of " + std::to_string(TASKS) + " ran");
  report = add(report, done_at_wait, "the wait returned before a task ended");
  report = add(report, threads != 2 || on_caller == TASKS - 1,
               std::to_string(on_caller) + " unstarted tasks run by the wait");
  return add(report, caught == "task failed", "task exception '" + caught + "'");
}

// Outside threads hand jobs to one pool at once: each job runs on thread 0 of the pool, whole,
// its loops included.
Report outside_jobs(size_t threads) {
  const std::unique_ptr<WorkerPool> pool = start_pool(threads);
  constexpr int HOSTS = 4, JOBS = 25;
  std::atomic<int> wrong_thread{0}, sums_wrong{0};
  std::vector<std::thread> hosts;
  for (int h = 0; h < HOSTS; ++h) {
    hosts.emplace_back([&] {
      for (int j = 0; j < JOBS; ++j) {
        std::atomic<size_t> sum{0};
        pool->run([&] {
          if (current_pool() != pool.get() || current_worker_index() != 0) ++wrong_thread;
          pool->run_loop(40, [&](size_t c) { sum += c; });
        });
        if (sum != 40 * 39 / 2) ++sums_wrong;
      }
    });
  }
  for (std::thread& t : hosts) t.join();
  Report report = add("", wrong_thread == 0, "a job off thread 0");
  return add(report, sums_wrong == 0, std::to_string(sums_wrong) + " jobs with a wrong sum");
}

// CPU time of the whole process, in milliseconds.
double process_cpu_ms() {
  rusage r{};
  getrusage(RUSAGE_SELF, &r);
  return (r.ru_utime.tv_sec + r.ru_stime.tv_sec) * 1e3 +
         (r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e3;
}

// Once a job has ended, its pool's threads sleep: in the 200 ms this waits, a pool of 8 whose
// idle threads spun 1 ms before sleeping would spend about 7 ms of CPU, one that spun on
// without end 1.6 s.
Report threads_sleep_after_a_job(size_t threads) {
  const std::unique_ptr<WorkerPool> pool = start_pool(threads);
  pool->run([&] { pool->run_loop(64, [](size_t) { busy_for(100); }); });
  const double before = process_cpu_ms();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const double spent = process_cpu_ms() - before;
  return add("", spent < 1, std::to_string(spent) + " ms of CPU while idle");
}

// Thread creation that fails at the k-th call and counts the threads alive.
std::atomic<int> g_fail_at{-1}, g_calls{0}, g_alive{0};

struct Trampoline {
  void* (*start)(void*);
  void* arg;
};

void* counted_thread(void* p) {
  const Trampoline t = *static_cast<Trampoline*>(p);
  delete static_cast<Trampoline*>(p);
  ++g_alive;
  t.start(t.arg);
  --g_alive;
  return nullptr;
}

int failing_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*),
                   void* arg) {
  if (g_calls++ == g_fail_at.load()) return EAGAIN;
  auto* t = new Trampoline{start, arg};
  const int rc = pthread_create(thread, attr, &counted_thread, t);
  if (rc != 0) delete t;
  return rc;
}

// The k-th thread cannot start: the start throws saying which, and the threads it had
// started are all gone; the next start runs every thread at once.
Report worker_cannot_start(size_t threads) {
  Report report;
  for (size_t k = 0; k < threads; ++k) {
    g_fail_at = static_cast<int>(k);
    g_calls = 0;
    std::string text;
    try {
      WorkerPool::start(threads, STACK_BYTES, &failing_create);
    } catch (const Abort& e) {
      text = e.text();
    }
    const std::string expected = "worker pool build failed: thread " + std::to_string(k) + " of " +
                                 std::to_string(threads) +
                                 " did not start: Resource temporarily unavailable";
    report = add(report, text == expected, "k " + std::to_string(k) + ": '" + text + "'");
    report = add(report, g_alive == 0, std::to_string(g_alive) + " threads left running");
  }
  g_fail_at = -1;
  const std::unique_ptr<WorkerPool> pool = WorkerPool::start(threads, STACK_BYTES, &failing_create);
  std::atomic<size_t> arrived{0};
  std::atomic<bool> late{false};
  pool->run([&] {
    pool->run_loop(threads, [&](size_t) {
      ++arrived;
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (arrived.load() < threads && !late) {
        if (std::chrono::steady_clock::now() > deadline) late = true;
        std::this_thread::yield();
      }
    });
  });
  report = add(report, static_cast<size_t>(g_alive) == threads, "not every thread started");
  return add(report, !late, "the threads never ran at once");
}

TEST(WorkerPoolTest, Protocol) {
  struct Case {
    const char* name;
    Report (*check)(size_t threads);
  } cases[] = {
      {"nested loops", nested_loops},
      {"a chunk throws", chunk_throws},
      {"background tasks", background_tasks},
      {"jobs from outside threads", outside_jobs},
      {"a worker cannot start", worker_cannot_start},
      {"threads sleep after a job", threads_sleep_after_a_job},
  };
  for (const Case& c : cases) {
    for (const size_t threads : {1, 2, 8}) {
      EXPECT_EQ(c.check(threads), "") << c.name << ", " << threads << " threads";
    }
  }
}

long thread_minor_faults() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  return usage.ru_minflt;
}

// The heap memory a job freed serves the next job without being faulted in again: 12 MiB in
// pieces below the mmap threshold, every page written, then freed, twice over. Without the
// job thread's reserve glibc gives the freed top of the heap back and the second job faults in
// all 3,072 pages again. Only glibc's own allocator keeps such a heap.
TEST(WorkerPoolTest, HeapMemoryFreedByOneJobServesTheNext) {
#if !defined(__GLIBC__) || defined(ZINTRA_TEST_SANITIZED)
  GTEST_SKIP() << "glibc's allocator only";
#else
  const std::unique_ptr<WorkerPool> pool = WorkerPool::start(1, STACK_BYTES);
  constexpr size_t PIECES = 192;
  constexpr size_t PIECE_BYTES = size_t{64} << 10;
  const auto churn = [] {
    std::vector<char*> pieces(PIECES);
    for (char*& p : pieces) {
      p = new char[PIECE_BYTES];
      for (size_t i = 0; i < PIECE_BYTES; i += 4096) p[i] = 1;
    }
    for (char* p : pieces) delete[] p;
  };
  pool->run(churn);
  long faults = 0;
  pool->run([&] {
    const long before = thread_minor_faults();
    churn();
    faults = thread_minor_faults() - before;
  });
  EXPECT_LT(faults, 100);
#endif
}

}  // namespace
}  // namespace zintra
