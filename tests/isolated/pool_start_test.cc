// A failed start of the worker pool is an error for that start and a clean retry on the next,
// never a crash, a hang or a terminate. Each fault (a failed allocation or thread creation) is
// injected at every step of a start, each in a fresh process that then makes a valid prove
// call (tests/isolated/pool_start_probe.cc); and through zintra.h, an address space too small
// for the pool's threads is code 7, and a retry proves.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/isolated_prove.h"

extern char** environ;

namespace zintra::test {
namespace {

constexpr const char* PROBE = ZINTRA_POOL_START_PROBE;
constexpr const char* EMULATOR = ZINTRA_PROBE_EMULATOR;  // words separated by '|'
constexpr const char* PROBE_THREADS = "3";               // ZINTRA_THREADS of the probe
constexpr size_t SIZED_THREADS = 5;                      // the probe's private pool

bool emulated() { return EMULATOR[0] != '\0'; }

// How one probe run ended and what it printed.
struct ProbeRun {
  std::string args;
  bool timed_out = false;
  int exit_status = -1;  // when it exited
  int signal = 0;        // when a signal ended it
  std::string start;     // "start ok" or "start failed: ..."
  long allocs = -1, threads = -1;
  int prove_code = -1;
  std::string prove_message;
  bool pool_runs = false;
  std::string output;

  bool clean() const { return !timed_out && signal == 0 && exit_status == 0; }
  std::string describe() const {
    std::ostringstream s;
    s << "probe " << args << ": ";
    if (timed_out) {
      s << "timed out";
    } else if (signal != 0) {
      s << "killed by signal " << signal;
    } else {
      s << "exited " << exit_status;
    }
    return s.str() + "\n" + output;
  }
};

void parse_output(ProbeRun& run) {
  std::istringstream in(run.output);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("start ", 0) == 0) run.start = line;
    if (line.rfind("counted ", 0) == 0) {
      std::istringstream(line.substr(8)) >> run.allocs >> run.threads;
    }
    if (line.rfind("prove ", 0) == 0) {
      std::istringstream fields(line.substr(6));
      fields >> run.prove_code;
      std::getline(fields >> std::ws, run.prove_message);
    }
    if (line == "pool runs") run.pool_runs = true;
  }
}

class Child {
 public:
  explicit Child(std::vector<std::string> args) : args_(std::move(args)) {}
  Child(Child&&) = default;

  void spawn() {
    char path[] = "/tmp/zintra-pool-start-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    out_path_ = path;
    std::vector<std::string> words;
    for (std::string_view list = EMULATOR; !list.empty();) {
      const size_t bar = list.find('|');
      words.emplace_back(list.substr(0, bar));
      list = bar == std::string_view::npos ? std::string_view() : list.substr(bar + 1);
    }
    words.push_back(PROBE);
    words.insert(words.end(), args_.begin(), args_.end());
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text = {std::string("ZINTRA_THREADS=") + PROBE_THREADS};
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::strncmp(*e, "ZINTRA_THREADS=", 15) != 0) env_text.emplace_back(*e);
    }
    std::vector<char*> envp;
    for (std::string& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out_path_.c_str(), O_WRONLY | O_TRUNC, 0);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    const int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ASSERT_EQ(rc, 0) << "cannot start " << PROBE;
    started_ = std::chrono::steady_clock::now();
  }

  // True once the child has ended (killed at the deadline).
  bool poll(double timeout_seconds) {
    int status = 0;
    const pid_t got = waitpid(pid_, &status, WNOHANG);
    if (got == 0) {
      const double waited =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
      if (waited < timeout_seconds) return false;
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      run_.timed_out = true;
    } else if (WIFEXITED(status)) {
      run_.exit_status = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
      run_.signal = WTERMSIG(status);
    }
    std::ifstream in(out_path_);
    run_.output.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    std::remove(out_path_.c_str());
    for (const std::string& a : args_) run_.args += a + " ";
    parse_output(run_);
    return true;
  }

  const ProbeRun& run() const { return run_; }

 private:
  std::vector<std::string> args_;
  std::string out_path_;
  pid_t pid_ = -1;
  std::chrono::steady_clock::time_point started_;
  ProbeRun run_;
};

// Runs the probe once per argument list, a few at a time; results in the lists' order.
std::vector<ProbeRun> run_probes(const std::vector<std::vector<std::string>>& arg_lists) {
  constexpr size_t AT_ONCE = 4;
  const double timeout = emulated() ? 300 : 30;
  std::vector<Child> children;
  for (const auto& args : arg_lists) children.emplace_back(args);
  size_t next = 0, done = 0;
  std::vector<size_t> running;
  while (done < children.size()) {
    while (running.size() < AT_ONCE && next < children.size()) {
      children[next].spawn();
      running.push_back(next++);
    }
    for (size_t i = 0; i < running.size();) {
      if (children[running[i]].poll(timeout)) {
        ++done;
        running.erase(running.begin() + static_cast<std::ptrdiff_t>(i));
      } else {
        ++i;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  std::vector<ProbeRun> runs;
  for (const Child& c : children) runs.push_back(c.run());
  return runs;
}

ProbeRun run_probe(const std::vector<std::string>& args) { return run_probes({args})[0]; }

bool skip_probe() { return PROBE[0] == '\0'; }
#define SKIP_WITHOUT_PROBE() \
  if (skip_probe()) GTEST_SKIP() << "the probe replaces malloc; not built with a sanitizer"

// A failed start says why: the pool's own abort, or memory running out before it.
bool start_failure_explained(const std::string& start) {
  return start.rfind("start failed: worker pool build failed: ", 0) == 0 ||
         start == "start failed: std::bad_alloc";
}

// Every allocation made while a pool starts fails in turn: the start fails or copes, and a
// valid call then proves and the pool runs all its threads at once. The same for the hand-over
// of background tasks in a started pool, where each task still runs, and for a start beside a
// host thread that runs out of memory, whose every failure still reaches the host's own
// new_handler.
TEST(PoolStart, AFailedAllocationAtAnyStepIsRetriedCleanly) {
  SKIP_WITHOUT_PROBE();
  struct Case {
    const char* fault;
    const char* pool;
  } cases[] = {
      {"alloc", "process"}, {"alloc", "sized"}, {"alloc", "background"}, {"alloc", "hungry"}};
  // Under an emulator each run is slow: every eighth step only.
  const long stride = emulated() ? 8 : 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.fault) + " " + c.pool);
    const ProbeRun counted = run_probe({c.fault, "-1", c.pool});
    ASSERT_TRUE(counted.clean()) << counted.describe();
    ASSERT_EQ(counted.start, "start ok");
    const long steps = counted.allocs;
    ASSERT_GT(steps, 0) << counted.describe();
    std::vector<std::vector<std::string>> arg_lists;
    for (long k = 0; k <= steps; k += stride)
      arg_lists.push_back({c.fault, std::to_string(k), c.pool});
    int failed_starts = 0;
    for (const ProbeRun& run : run_probes(arg_lists)) {
      ASSERT_TRUE(run.clean()) << run.describe();
      EXPECT_EQ(run.prove_code, ZINTRA_OK) << run.describe();
      EXPECT_TRUE(run.pool_runs) << run.describe();
      if (run.start != "start ok") {
        ++failed_starts;
        EXPECT_TRUE(start_failure_explained(run.start)) << run.describe();
      }
    }
    if (std::string(c.fault) == "alloc") {
      EXPECT_GT(failed_starts, 0);
    }
  }
}

// A first call whose bundle is refused answers code 8 before the pool is built: it creates no
// thread, and the next call starts the pool and proves.
TEST(PoolStart, ARefusedBundleStartsNoThread) {
  SKIP_WITHOUT_PROBE();
  const ProbeRun run = run_probe({"thread", "-1", "refused"});
  ASSERT_TRUE(run.clean()) << run.describe();
  EXPECT_EQ(run.start, "start failed: code 8") << run.describe();
  EXPECT_EQ(run.threads, 0) << run.describe();
  EXPECT_EQ(run.prove_code, ZINTRA_OK) << run.describe();
  EXPECT_TRUE(run.pool_runs) << run.describe();
}

// The k-th thread the start creates fails: the start stops the k threads it started and says
// which one failed; the next call starts the whole pool. Injected into a start made directly,
// and into the first prove call, where it is code 7.
TEST(PoolStart, AThreadThatCannotStartFailsTheStartAndTheNextCallProves) {
  SKIP_WITHOUT_PROBE();
  struct Case {
    const char* pool;
    size_t threads;
  } cases[] = {{"process", 3}, {"sized", SIZED_THREADS}, {"call", 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pool);
    std::vector<std::vector<std::string>> arg_lists;
    for (size_t k = 0; k <= c.threads; ++k)
      arg_lists.push_back({"thread", std::to_string(k), c.pool});
    const std::vector<ProbeRun> runs = run_probes(arg_lists);
    for (size_t k = 0; k <= c.threads; ++k) {
      const ProbeRun& run = runs[k];
      ASSERT_TRUE(run.clean()) << run.describe();
      EXPECT_EQ(run.prove_code, ZINTRA_OK) << run.describe();
      EXPECT_TRUE(run.pool_runs) << run.describe();
      const std::string expected =
          k == c.threads
              ? "start ok"
              : "start failed: worker pool build failed: thread " + std::to_string(k) + " of " +
                    std::to_string(c.threads) + " did not start: Resource temporarily unavailable";
      EXPECT_EQ(run.start, expected) << run.describe();
      EXPECT_EQ(run.threads, static_cast<long>(std::min(k + 1, c.threads))) << run.describe();
    }
  }
}

// Through zintra.h: an address space too small for the pool's threads (each reserves its
// stack, and the C library a heap for it) is code 7 naming the thread, however often it is
// tried; lifted, the next call proves. Around the threshold (16 threads: 343 MiB is too little
// here, 384 MiB enough) either outcome may come, a pool or a proof that runs out of memory,
// but never a crash.
TEST(PoolStart, AnAddressSpaceTooSmallForThePoolIsCode7AndARetryProves) {
  if (!address_space_limit_supported()) GTEST_SKIP() << "no address-space limit here";
  struct Case {
    const char* threads;
    uint64_t limit_mib;
    bool must_fail;
  } cases[] = {{"4", 64, true},
               {"16", 256, true},
               {"16", 343, false},
               {"16", 384, false},
               {"256", 4096, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.threads) + " threads under " + std::to_string(c.limit_mib) + " MiB");
    IsolatedCall limited = isolated_call(example_program());
    limited.address_space_limit = c.limit_mib << 20;
    const IsolatedCall free_call = isolated_call(example_program());
    const std::vector<IsolatedCall> calls = {limited, limited, free_call};
    const IsolatedOutcome out =
        prove_isolated(calls, {.threads = c.threads, .timeout_seconds = 60});
    ASSERT_TRUE(out.clean()) << out.describe();
    ASSERT_EQ(out.calls.size(), 3u) << out.describe();
    for (size_t i = 0; i < 2; ++i) {
      const IsolatedCallResult& r = out.calls[i];
      if (c.must_fail) {
        EXPECT_EQ(r.code, ZINTRA_ERR_PANIC) << out.describe();
        EXPECT_EQ(r.message.rfind("worker pool build failed: thread ", 0), 0u) << r.message;
      } else if (r.code != ZINTRA_OK) {
        EXPECT_EQ(r.code, ZINTRA_ERR_PANIC) << out.describe();  // the pool or the proof
      }
      EXPECT_TRUE(r.contract.empty()) << r.contract;
    }
    EXPECT_EQ(out.calls[2].code, ZINTRA_OK) << out.describe();
    EXPECT_EQ(verify_isolated_proof(free_call, out.calls[2].proof), "ok");
  }
}

}  // namespace
}  // namespace zintra::test
