#include "core/parallel.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/abort.h"
#include "core/pool_config.h"
#include "support/pool_sizes.h"

extern char** environ;

namespace zintra {
namespace {

std::string thread_name() {
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

// Runs f on the process-wide pool (threads == 0) or on a private pool of that size.
void in_pool_of(size_t threads, FunctionRef<void()> f) {
  if (threads == 0) {
    run_in_pool(f);
  } else {
    with_pool_threads(threads, f);
  }
}

TEST(ParallelTest, RunInPoolRunsOnAWorker) {
  const std::thread::id host = std::this_thread::get_id();
  const std::string host_name = thread_name();
  std::thread::id outer, inner;
  std::string name;
  size_t index = 0, threads = 0;
  run_in_pool([&] {
    outer = std::this_thread::get_id();
    name = thread_name();
    index = worker_index();
    threads = pool_threads();
    run_in_pool([&] { inner = std::this_thread::get_id(); });  // a worker runs it in place
  });
  EXPECT_NE(outer, host);
  EXPECT_EQ(inner, outer);
  EXPECT_EQ(name, worker_thread_name(index));
  EXPECT_LT(index, threads);
  EXPECT_EQ(threads, pool_threads());
  EXPECT_EQ(thread_name(), host_name);  // the host thread is never renamed

  // A loop started on the host runs on workers too.
  std::atomic<bool> on_host{false};
  parallel_for(0, 64, 1, [&](size_t, size_t) {
    if (std::this_thread::get_id() == host) on_host = true;
  });
  EXPECT_FALSE(on_host);
  EXPECT_EQ(thread_name(), host_name);
}

// A worker asking for its own pool runs in place (no self-deadlock on a one-thread pool);
// asking for another pool hands the job over and finds its own pool again afterwards.
TEST(ParallelTest, NestedPools) {
  std::thread::id outer, inner;
  size_t inside = 0, after = 0;
  with_pool_threads(1, [&] {
    outer = std::this_thread::get_id();
    with_pool_threads(1, [&] { inner = std::this_thread::get_id(); });
    with_pool_threads(2, [&] { inside = pool_threads(); });
    after = pool_threads();
  });
  EXPECT_EQ(inner, outer);
  EXPECT_EQ(inside, 2u);
  EXPECT_EQ(after, 1u);
}

TEST(ParallelTest, ProcessPoolFollowsTheEnvironment) {
  EXPECT_EQ(pool_threads(),
            pool_thread_count(std::getenv("ZINTRA_THREADS"), available_parallelism()));
}

// Every chunk reads the name of the thread running it: "zintra-" and its worker index.
TEST(ParallelTest, WorkersCarryTheirNames) {
  for (const size_t threads : {0, 1, 3}) {
    std::atomic<int> wrong{0}, out_of_range{0};
    in_pool_of(threads, [&] {
      const size_t n = pool_threads();
      parallel_for(0, 512, 1, [&](size_t, size_t) {
        const size_t i = worker_index();
        if (i >= n) ++out_of_range;
        if (thread_name() != worker_thread_name(i)) ++wrong;
      });
    });
    EXPECT_EQ(wrong, 0) << threads;
    EXPECT_EQ(out_of_range, 0) << threads;
  }
}

// All `threads` chunks wait for one another, so the loop only finishes if the pool really
// runs that many threads at once, above the core count included.
TEST(ParallelTest, PoolRunsExactlyTheThreadsAskedFor) {
  const size_t cores = std::max(1u, std::thread::hardware_concurrency());
  for (const size_t threads : {size_t{1}, size_t{2}, std::min<size_t>(2 * cores + 1, 48)}) {
    std::atomic<size_t> arrived{0};
    std::atomic<bool> timed_out{false};
    std::mutex mu;
    std::set<size_t> indices;
    size_t seen_threads = 0;
    with_pool_threads(threads, [&] {
      seen_threads = pool_threads();
      parallel_for(0, threads, 1, [&](size_t, size_t) {
        {
          std::lock_guard<std::mutex> lock(mu);
          indices.insert(worker_index());
        }
        ++arrived;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (arrived.load() < threads) {
          if (std::chrono::steady_clock::now() > deadline) {
            timed_out = true;
            return;
          }
          std::this_thread::yield();
        }
      });
    });
    EXPECT_EQ(seen_threads, threads);
    EXPECT_FALSE(timed_out) << threads << " threads never ran at once";
    EXPECT_EQ(indices.size(), threads);
    EXPECT_EQ(*indices.rbegin(), threads - 1);
  }
}

TEST(ParallelTest, WorkersHaveTheLargeStack) {
  std::atomic<size_t> smallest{SIZE_MAX};
  run_in_pool([&] {
    parallel_for(0, 64, 1, [&](size_t, size_t) {
      pthread_attr_t attr;
      size_t size = 0;
      if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        pthread_attr_getstacksize(&attr, &size);
        pthread_attr_destroy(&attr);
      }
      size_t cur = smallest.load();
      while (size < cur && !smallest.compare_exchange_weak(cur, size)) {
      }
    });
  });
  EXPECT_GE(smallest.load(), WORKER_STACK_BYTES);
}

// A worker waiting for an inner loop must not pick up another outer chunk: code that keeps
// per-worker state across an inner loop would see it overwritten.
TEST(ParallelTest, WaitingWorkerRunsOnlyItsOwnLoop) {
  static thread_local bool in_outer_chunk = false;
  std::atomic<int> reentered{0};
  with_pool_threads(4, [&] {
    parallel_for(0, 192, 1, [&](size_t, size_t) {
      if (in_outer_chunk) ++reentered;
      in_outer_chunk = true;
      // Few long inner chunks, so a waiting worker soon runs out of its own inner work.
      parallel_for(0, 4, 1, [](size_t, size_t) {
        std::this_thread::sleep_for(std::chrono::microseconds(300));
      });
      in_outer_chunk = false;
    });
  });
  EXPECT_EQ(reentered, 0);
}

// What a call let escape: its type and text.
std::string escaped(FunctionRef<void()> f) {
  try {
    f();
  } catch (const Abort& e) {
    return "Abort: " + e.text();
  } catch (const std::bad_alloc&) {
    return "bad_alloc";
  } catch (const std::runtime_error& e) {
    return std::string("runtime_error: ") + e.what();
  } catch (...) {
    return "something else";
  }
  return "nothing";
}

TEST(ParallelTest, ExceptionsReachTheCaller) {
  struct Case {
    void (*raise)();
    const char* seen;
  } cases[] = {
      {[] { abort_with("kk01"); }, "Abort: kk01"},
      {[] { unreachable("kn05"); }, "Abort: internal error: entered unreachable code: kn05"},
      {[] { throw std::bad_alloc(); }, "bad_alloc"},
      {[] { throw std::runtime_error("row 37 failed"); }, "runtime_error: row 37 failed"},
  };
  for (const size_t threads : {0, 3}) {
    for (const Case& c : cases) {
      // Thrown deep inside a nested loop, on whichever worker runs that chunk.
      EXPECT_EQ(escaped([&] {
                  in_pool_of(threads, [&] {
                    parallel_for(0, 64, 1, [&](size_t lo, size_t) {
                      parallel_for(0, 64, 4, [&](size_t ilo, size_t) {
                        if (lo == 37 && ilo == 12) c.raise();
                      });
                    });
                  });
                }),
                c.seen)
          << threads;
      // From the second half of a fork-join pair, and from a reduction's chunk.
      EXPECT_EQ(escaped([&] { in_pool_of(threads, [&] { join([] {}, [&] { c.raise(); }); }); }),
                c.seen);
      EXPECT_EQ(escaped([&] {
                  in_pool_of(threads, [&] {
                    (void)parallel_reduce(
                        0, 100, 3, 0,
                        [&](size_t lo, size_t) {
                          if (lo == 51) c.raise();
                          return 1;
                        },
                        [](int a, int b) { return a + b; });
                  });
                }),
                c.seen);
    }
  }
  // A loop started on the host thread hands the exception back as well.
  EXPECT_EQ(escaped([] {
              parallel_for(0, 10, 1, [](size_t lo, size_t) {
                if (lo == 9) abort_with("kk02");
              });
            }),
            "Abort: kk02");
  // The pool still works afterwards.
  EXPECT_EQ(parallel_reduce(
                0, 1000, 7, size_t{0}, [](size_t lo, size_t hi) { return hi - lo; },
                [](size_t a, size_t b) { return a + b; }),
            1000u);
}

// 2x2 matrices of 64-bit words under multiplication: associative but not commutative, so
// any change in the order of the partial results shows in the bytes.
using Mat = std::array<uint64_t, 4>;
constexpr Mat IDENTITY = {1, 0, 0, 1};

Mat mul(const Mat& a, const Mat& b) {
  return {a[0] * b[0] + a[1] * b[2], a[0] * b[1] + a[1] * b[3], a[2] * b[0] + a[3] * b[2],
          a[2] * b[1] + a[3] * b[3]};
}

Mat element(size_t row, size_t i) {
  const uint64_t x = (row + 1) * 0x9e3779b97f4a7c15ull ^ (i * 0xbf58476d1ce4e5b9ull);
  return {x | 1, x >> 7, x << 3, (x >> 17) | 1};
}

// For each of 24 rows, the ordered product of its 3,001 elements, and the XOR of everything.
std::vector<uint64_t> workload() {
  constexpr size_t ROWS = 24, LEN = 3001;
  std::vector<Mat> rows(ROWS);
  parallel_for(0, ROWS, 5, [&](size_t lo, size_t hi) {
    for (size_t r = lo; r < hi; ++r) {
      rows[r] = parallel_reduce(
          0, LEN, 97, IDENTITY,
          [&](size_t a, size_t b) {
            Mat acc = IDENTITY;
            for (size_t i = a; i < b; ++i) acc = mul(acc, element(r, i));
            return acc;
          },
          mul);
    }
  });
  const uint64_t folded = parallel_reduce(
      0, ROWS * LEN, 1000, uint64_t{0},
      [&](size_t a, size_t b) {
        uint64_t acc = 0;
        for (size_t i = a; i < b; ++i) acc ^= element(i / LEN, i % LEN)[1];
        return acc;
      },
      [](uint64_t a, uint64_t b) { return a ^ b; });
  std::vector<uint64_t> out;
  for (const Mat& m : rows) out.insert(out.end(), m.begin(), m.end());
  out.push_back(folded);
  return out;
}

TEST(ParallelTest, ResultsIndependentOfThreadCount) {
  // The reference: the same products taken one element at a time.
  std::vector<uint64_t> reference;
  uint64_t folded = 0;
  for (size_t r = 0; r < 24; ++r) {
    Mat acc = IDENTITY;
    for (size_t i = 0; i < 3001; ++i) {
      acc = mul(acc, element(r, i));
      folded ^= element(r, i)[1];
    }
    reference.insert(reference.end(), acc.begin(), acc.end());
  }
  reference.push_back(folded);

  test_support::for_each_pool_size([&](size_t threads) {
    EXPECT_EQ(pool_threads(), threads);
    const std::vector<uint64_t> got = workload();
    ASSERT_EQ(got.size(), reference.size());
    EXPECT_EQ(std::memcmp(got.data(), reference.data(), got.size() * sizeof(uint64_t)), 0);
  });
  EXPECT_EQ(workload(), reference);  // from the host, on the process-wide pool
}

TEST(ParallelTest, EmptyAndSingleChunkLoops) {
  int calls = 0;
  parallel_for(5, 5, 1, [&](size_t, size_t) { ++calls; });
  parallel_for(7, 3, 1, [&](size_t, size_t) { ++calls; });
  EXPECT_EQ(calls, 0);
  size_t lo = 0, hi = 0;
  parallel_for(3, 9, 0, [&](size_t a, size_t b) {  // grain 0 is 1: six chunks
    if (b - a != 1) ++calls;
  });
  parallel_for(3, 9, 100, [&](size_t a, size_t b) {
    lo = a;
    hi = b;
  });
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(lo, 3u);
  EXPECT_EQ(hi, 9u);
  EXPECT_EQ(parallel_reduce(
                4, 4, 1, 42, [](size_t, size_t) { return 1; }, [](int a, int b) { return a + b; }),
            42);
}

// A release loop and a loop for work before the pool is built cover every index once, in
// grains; off the pools they run in order on the calling thread, so they never hand work to
// (or start) a pool. An exception in a chunk of the second reaches its caller on and off the
// pools.
TEST(ParallelTest, LoopsThatRunInPlaceOffThePools) {
  using Loop = void (*)(size_t, size_t, size_t, FunctionRef<void(size_t, size_t)>);
  const Loop release = [](size_t begin, size_t end, size_t grain,
                          FunctionRef<void(size_t, size_t)> body) {
    parallel_release(begin, end, grain, body);
  };
  for (const Loop loop : {release, Loop{parallel_for_if_pooled}}) {
    for (const size_t threads : {size_t{0}, size_t{1}, size_t{4}}) {
      SCOPED_TRACE(testing::Message()
                   << (loop == release ? "release, " : "if pooled, ") << threads << " threads");
      std::vector<std::atomic<int>> seen(1000);
      std::vector<std::thread::id> runners;
      std::mutex mu;
      const auto run = [&] {
        loop(0, seen.size(), 64, [&](size_t lo, size_t hi) {
          EXPECT_TRUE(hi - lo == 64 || hi == seen.size());
          for (size_t i = lo; i < hi; ++i) seen[i].fetch_add(1);
          std::lock_guard<std::mutex> lock(mu);
          runners.push_back(std::this_thread::get_id());
        });
      };
      const auto throwing = [&] {
        EXPECT_THROW(parallel_for_if_pooled(0, 100, 10,
                                            [](size_t lo, size_t) {
                                              if (lo == 50) throw std::runtime_error("chunk");
                                            }),
                     std::runtime_error);
      };
      if (threads == 0) {
        run();
        EXPECT_EQ(std::set<std::thread::id>(runners.begin(), runners.end()),
                  std::set<std::thread::id>{std::this_thread::get_id()});
        if (loop != release) throwing();
      } else {
        with_pool_threads(threads, run);
        if (loop != release) with_pool_threads(threads, throwing);
      }
      EXPECT_EQ(runners.size(), 16u);
      for (const auto& s : seen) EXPECT_EQ(s.load(), 1);
    }
  }
}

// True when this program can start a copy of itself (not so under a user-mode emulator
// without a registered binary format).
bool can_rerun_self() {
  char path[4096];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return false;
  path[n] = '\0';
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  char list[] = "--gtest_list_tests";
  char filter[] = "--gtest_filter=-*";
  char* argv[] = {path, list, filter, nullptr};
  pid_t pid;
  const int rc = posix_spawn(&pid, path, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The process-wide pool reads ZINTRA_THREADS when it is built, so each case runs in a fresh
// process.
TEST(ParallelTest, ProcessPoolSizedByZintraThreads) {
  if (!can_rerun_self()) GTEST_SKIP() << "cannot start a fresh copy of this program";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const size_t available = available_parallelism();
  const size_t rounded = round_up_pow2(std::max<size_t>(available, 1));
  struct Case {
    const char* env;  // nullptr: unset
    size_t threads;
  } cases[] = {{"3", 3},
               {"+5", 5},
               {"-1", rounded},
               {" 8", rounded},
               {"0", std::max<size_t>(available, 1)},
               {nullptr, rounded}};
  for (const Case& c : cases) {
    EXPECT_EXIT(
        {
          if (c.env != nullptr) {
            setenv("ZINTRA_THREADS", c.env, 1);
          } else {
            unsetenv("ZINTRA_THREADS");
          }
          size_t threads = 0;
          std::string name;
          run_in_pool([&] {
            threads = pool_threads();
            name = thread_name();
          });
          _exit(threads == c.threads && name.rfind("zintra-", 0) == 0 ? 0 : 1);
        },
        testing::ExitedWithCode(0), "")
        << (c.env ? c.env : "(unset)");
  }
}

}  // namespace
}  // namespace zintra

namespace zintra {

// Background tasks run in place off the pools and on a one-thread pool; on wider pools beside
// the caller, who goes on working (the first task waits for the caller to go on), and wait()
// and the destructor finish them all.
TEST(ParallelTest, BackgroundTasksRunBesideTheCaller) {
  {
    int ran = 0;
    BackgroundTasks bg;
    bg.run([&] { ++ran; });
    EXPECT_EQ(ran, 1);
  }
  with_pool_threads(1, [] {
    int ran = 0;
    BackgroundTasks bg;
    bg.run([&] { ++ran; });
    EXPECT_EQ(ran, 1);
  });
  for (const size_t threads : {2, 3, 8}) {
    with_pool_threads(threads, [threads] {
      std::atomic<int> ran{0};
      std::atomic<bool> go{false};
      std::atomic<bool> beside{false};
      {
        BackgroundTasks bg;
        bg.run([&] {
          const auto start = std::chrono::steady_clock::now();
          while (!go.load() && std::chrono::steady_clock::now() - start < std::chrono::seconds(5))
            std::this_thread::yield();
          beside = go.load();
          ++ran;
        });
        go = true;
        for (int i = 0; i < 16; ++i) bg.run([&] { ++ran; });
        bg.wait();
        EXPECT_TRUE(beside.load()) << threads << " threads";
        EXPECT_EQ(ran.load(), 17);
        bg.run([&] { ++ran; });
      }
      EXPECT_EQ(ran.load(), 18);
    });
  }
}

}  // namespace zintra
