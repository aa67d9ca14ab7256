// Starts a worker pool with one fault injected, then makes a valid prove call in the same
// process (tests/isolated/pool_start_test.cc runs it once per fault, each in a fresh process).
//   zintra_pool_start_probe <fault> <k> <pool>
// fault: "alloc" fails the k-th allocation (malloc and its kin, so operator new too), "thread"
// the k-th pthread_create; counted on every thread, only while the pool starts; k = -1 injects
// nothing and only counts.
// pool: "process" starts the process-wide pool, "sized" a private pool of 5 threads after the
// process-wide one is up, "call" makes the first prove call, which starts the process-wide pool
// (a code other than 0 is a failed start), "background" hands eight tasks to BackgroundTasks in
// a job of the started process-wide pool (the step is that hand-over), "hungry" starts the
// process-wide pool while a host thread, under a new_handler of the host's own, has every
// allocation it makes fail, "refused" makes a first prove call with a truncated bundle (refused
// with code 8 before any pool is built: it should create no thread).
// Prints "start ok" or "start failed: <text>", the counts ("counted <allocs> <threads>"), for
// "hungry" whether every failed allocation of the host thread reached the host's handler
// ("host handler kept" or "host handler lost ..."), the prove call's code and message, and
// whether the pool then runs all its threads at once; exits 0 when all of them held.
#include <dlfcn.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <new>
#include <optional>
#include <string>
#include <thread>

#include "core/parallel.h"
#include "testkit/example_program.h"
#include "zintra.h"

extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* p, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
}

namespace {

enum Fault { ALLOC, THREAD, FAULTS };

std::atomic<bool> g_armed{false};
std::atomic<long> g_fail_at[FAULTS] = {-1, -1};
std::atomic<long> g_count[FAULTS] = {0, 0};
// A thread whose every allocation fails, uncounted.
thread_local bool t_starved = false;

// Counts one event of the fault's kind while armed; true when this one is to fail.
bool fails(Fault f) {
  if (!g_armed.load(std::memory_order_relaxed)) return false;
  return g_count[f].fetch_add(1) == g_fail_at[f].load();
}

bool alloc_fails() {
  if (!t_starved && !fails(ALLOC)) return false;
  errno = ENOMEM;
  return true;
}

// The definition the interposed one stands in front of, looked up on first use (the loader
// may call some of them before main).
template <class Fn>
Fn next_symbol(Fn& cached, const char* name) {
  if (cached == nullptr) cached = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
  return cached;
}

using PthreadCreate = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
PthreadCreate g_pthread_create = nullptr;

}  // namespace

extern "C" {

void* malloc(size_t size) { return alloc_fails() ? nullptr : __libc_malloc(size); }
void* calloc(size_t count, size_t size) {
  return alloc_fails() ? nullptr : __libc_calloc(count, size);
}
void* realloc(void* p, size_t size) { return alloc_fails() ? nullptr : __libc_realloc(p, size); }
void* memalign(size_t alignment, size_t size) {
  return alloc_fails() ? nullptr : __libc_memalign(alignment, size);
}
void* aligned_alloc(size_t alignment, size_t size) { return memalign(alignment, size); }
int posix_memalign(void** out, size_t alignment, size_t size) {
  if (alloc_fails()) return ENOMEM;
  *out = __libc_memalign(alignment, size);
  return *out == nullptr ? ENOMEM : 0;
}

int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*),
                   void* arg) {
  if (fails(THREAD)) return EAGAIN;
  return next_symbol(g_pthread_create, "pthread_create")(thread, attr, start, arg);
}

}  // extern "C"

namespace {

// Whether the pool runs `threads` threads at once: every chunk waits for all the others.
bool all_threads_run(size_t threads) {
  std::atomic<size_t> arrived{0};
  std::atomic<bool> late{false};
  zintra::parallel_for(0, threads, 1, [&](size_t, size_t) {
    ++arrived;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (arrived.load() < threads) {
      if (std::chrono::steady_clock::now() > deadline) {
        late = true;
        return;
      }
      std::this_thread::yield();
    }
  });
  return !late && zintra::pool_threads() == threads;
}

// Eight tasks handed to BackgroundTasks inside a job (the fault armed meanwhile): each runs,
// beside the job or in place.
std::string hand_over_background_tasks() {
  constexpr int TASKS = 8;
  std::atomic<int> ran{0};
  zintra::run_in_pool([&] {
    zintra::BackgroundTasks background;
    g_armed = true;
    for (int i = 0; i < TASKS; ++i) background.run([&] { ++ran; });
    g_armed = false;
  });
  return ran == TASKS ? "" : std::to_string(ran.load()) + " of " + std::to_string(TASKS) + " ran";
}

// A host thread that runs out of memory: every allocation it makes fails, and the host's own
// new_handler, in place before the library is first used, is to see each one.
class HungryHost {
 public:
  HungryHost() {
    std::set_new_handler(&HungryHost::handler);
    thread_ = std::thread([this] {
      t_starved = true;
      while (!stop_.load()) {
        try {
          ::operator delete(::operator new(4096));
        } catch (const std::bad_alloc&) {
          ++failures_;
        }
        if (std::get_new_handler() != &HungryHost::handler) ++replaced_;
      }
    });
    // Under way before the start.
    while (failures_.load() == 0) std::this_thread::yield();
  }

  // What the host saw, once stopped: empty when its handler stayed and took every failure.
  std::string stop() {
    stop_ = true;
    thread_.join();
    if (replaced_ == 0 && handled_ == failures_) return "";
    return "host handler lost: " + std::to_string(replaced_.load()) + " times replaced, " +
           std::to_string(handled_.load()) + " of " + std::to_string(failures_.load()) +
           " failures handled";
  }

 private:
  static void handler() {
    if (t_starved) ++handled_;  // the host's handler serves the injected failures too
    throw std::bad_alloc();
  }

  static inline std::atomic<long> handled_{0};
  std::atomic<long> failures_{0}, replaced_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

int32_t prove_example(const zintra::test::ExampleProgram& p, std::string& message,
                      size_t bundle_len = SIZE_MAX) {
  const uint8_t seed[32] = {7};
  const char label[] = "pool-start";
  uint8_t* proof = nullptr;
  size_t len = 0;
  ZintraError* error = nullptr;
  const int32_t code = zintra_prove_b128_default(
      p.bundle.data(), std::min(bundle_len, p.bundle.size()), p.witness.data(), p.witness.size(), nullptr, 0,
      reinterpret_cast<const uint8_t*>(label), sizeof label - 1, seed, nullptr, &proof, &len,
      &error);
  if (error != nullptr) message = zintra_error_message(error);
  zintra_free_error(error);
  zintra_free_proof(proof, len);
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr,
                 "usage: zintra_pool_start_probe alloc|thread <k> "
                 "process|sized|call|background|hungry|refused\n");
    return 2;
  }
  const std::string fault = argv[1];
  const long k = std::atol(argv[2]);
  const std::string pool = argv[3];
  const bool sized = pool == "sized";
  const bool background = pool == "background";
  const Fault kind = fault == "alloc" ? ALLOC : THREAD;
  constexpr size_t SIZED_THREADS = 5;

  const zintra::test::ExampleProgram program = zintra::test::example_program();
  if (sized || background) zintra::run_in_pool([] {});
  std::optional<HungryHost> hungry;
  if (pool == "hungry") hungry.emplace();
  // The step with the fault; what it left to say.
  auto start = [&]() -> std::string {
    if (background) return hand_over_background_tasks();
    if (pool == "call") {
      std::string message;
      return prove_example(program, message) == ZINTRA_OK ? "" : message;
    }
    if (pool == "refused") {
      std::string message;
      const int32_t code = prove_example(program, message, program.bundle.size() / 2);
      return "code " + std::to_string(code);
    }
    if (sized) {
      zintra::with_pool_threads(SIZED_THREADS, [] {});
    } else {
      zintra::run_in_pool([] {});
    }
    return "";
  };
  std::string started;
  g_fail_at[kind] = k;
  g_armed = true;
  try {
    started = start();
  } catch (const std::exception& e) {
    g_armed = false;
    started = e.what();
  } catch (...) {
    g_armed = false;
    started = "not a std::exception";
  }
  started = started.empty() ? "start ok" : "start failed: " + started;
  g_armed = false;
  std::printf("%s\ncounted %ld %ld\n", started.c_str(), g_count[ALLOC].load(),
              g_count[THREAD].load());
  std::string host;
  if (hungry) {
    host = hungry->stop();
    std::printf("%s\n", host.empty() ? "host handler kept" : host.c_str());
  }
  std::fflush(stdout);

  std::string message;
  const int32_t code = prove_example(program, message);
  std::printf("prove %d %s\n", code, message.c_str());
  std::fflush(stdout);
  bool runs = false;
  if (sized) {
    zintra::with_pool_threads(SIZED_THREADS, [&] { runs = all_threads_run(SIZED_THREADS); });
  } else {
    zintra::run_in_pool([&] { runs = all_threads_run(zintra::pool_threads()); });
  }
  std::printf("pool %s\n", runs ? "runs" : "stuck");
  return code == ZINTRA_OK && runs && host.empty() ? 0 : 1;
}
