/*
 * Tables of inputs and expected results check how the size of a thread pool is chosen. Text from
 * an environment variable is parsed first. If it gives no number, the available processors are
 * rounded up to a power of two, and either way the result is held to MAX_POOL_THREADS. The cgroup
 * limits are computed from strings held in memory, so those cases do not depend on the machine,
 * while the last test asks the real system and can check bounds alone.
 */
#include "core/pool_config.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <thread>

namespace zintra {
namespace {

// The whole text must be a number: one optional plus, then ASCII digits up to the end. A value too
// large for 64 bits gives nullopt and is not clamped, so callers can't mistake it for a real
// count.
TEST(PoolConfigTest, ParsesThreadCount) {
  struct Case {
    const char* text;
    std::optional<uint64_t> value;
  } cases[] = {
      {"8", 8},
      {"+8", 8},
      {"0", 0},
      {"+0", 0},
      {"007", 7},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},  // one past 2^64 - 1
      {"99999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"-1", std::nullopt},
      {"++8", std::nullopt},
      {"+-8", std::nullopt},
      {" 8", std::nullopt},
      {"8 ", std::nullopt},
      {"8\n", std::nullopt},
      {"x", std::nullopt},
      {"8x", std::nullopt},
      {"0x10", std::nullopt},
      {"\xd9\xa8", std::nullopt},  // a non-ASCII digit
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_thread_count(c.text), c.value) << '"' << c.text << '"';
  }
}

// A number in env is taken as it stands, even above the processor count: 12 on 2 processors stays
// 12. Text that does not parse counts as unset, so "4 " with 6 processors gives 8 and not 4. The
// result is at least 1, even when both inputs are 0.
TEST(PoolConfigTest, ThreadCountRule) {
  struct Case {
    const char* env;  // nullptr: unset
    size_t available;
    size_t threads;
  } cases[] = {
      {nullptr, 6, 8},  // six processors give eight threads
      {nullptr, 8, 8},
      {nullptr, 9, 16},
      {nullptr, 1, 1},
      {nullptr, 0, 1},  // unknown
      {"4", 6, 4},
      {"+4", 6, 4},
      {"12", 2, 12},  // above the core count
      {"4 ", 6, 8},
      {"-1", 6, 8},
      {"x", 6, 8},
      {"", 6, 8},
      {" 8", 3, 4},
      {"18446744073709551616", 6, 8},
      {"0", 6, 6},  // the pool's own default: the processors, not rounded
      {"0", 0, 1},
      {"5000", 6, MAX_POOL_THREADS},
      {"18446744073709551615", 6, MAX_POOL_THREADS},
      {nullptr, 5000, MAX_POOL_THREADS},
  };
  for (const Case& c : cases) {
    // A null env is printed as "(unset)" because streaming a null char pointer is undefined.
    EXPECT_EQ(pool_thread_count(c.env, c.available), c.threads)
        << (c.env ? c.env : "(unset)") << " with " << c.available << " processors";
  }
}

TEST(PoolConfigTest, RoundsUpToPowerOfTwo) {
  // Zero gives 1, and a power of two stays as it is. The last pair reaches 2^63, the highest power
  // of two that 64 bits hold.
  const uint64_t cases[][2] = {{0, 1}, {1, 1},   {2, 2},    {3, 4},
                               {6, 8}, {64, 64}, {65, 128}, {(1ull << 62) + 1, 1ull << 63}};
  for (const auto& c : cases) EXPECT_EQ(round_up_pow2(c[0]), c[1]) << c[0];
}

TEST(PoolConfigTest, WorkerThreadName) {
  EXPECT_EQ(worker_thread_name(0), "zintra-0");
  EXPECT_EQ(worker_thread_name(17), "zintra-17");
}

// A hand-made /proc and /sys: mountinfo lines, the process's cgroup lines and the files.
struct FakeSystem {
  std::string cgroup;
  std::string mountinfo;
  std::map<std::string, std::string> files;

  std::optional<uint64_t> limit() const {
    return cgroup_cpu_limit(cgroup, mountinfo,
                            [this](const std::string& path) -> std::optional<std::string> {
                              // A path that is not in the map reads as nullopt, which stands for a
                              // file that does not exist.
                              const auto it = files.find(path);
                              if (it == files.end()) return std::nullopt;
                              return it->second;
                            });
  }
};

// The fourth field is the root of the mount within the cgroup tree and the fifth the mount point.
// The filesystem type follows the lone dash.
constexpr const char* V2_MOUNT = "30 23 0:26 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n";
// The controllers of a v1 mount stand in its last field. The tmpfs and cpuset lines have no cpu
// controller and must be passed over.
constexpr const char* V1_MOUNTS =
    "32 23 0:29 / /sys/fs/cgroup rw - tmpfs tmpfs rw\n"
    "33 32 0:30 / /sys/fs/cgroup/cpu,cpuacct rw - cgroup cgroup rw,cpu,cpuacct\n"
    "34 32 0:31 / /sys/fs/cgroup/cpuset rw - cgroup cgroup rw,cpuset\n";

// cpu.max holds a quota and a period, and the limit is their quotient rounded down but at least 1:
// 250000 / 100000 gives 2, and 50000 / 100000 gives 1. Each level from the cgroup up to the mount
// point counts, so "max", 2 and 4 give 2. In a mount point, \040 is the octal escape for a space.
TEST(PoolConfigTest, CgroupV2Quota) {
  struct Case {
    const char* name;
    FakeSystem sys;
    std::optional<uint64_t> limit;
  } cases[] = {
      {"quota", {"0::/app\n", V2_MOUNT, {{"/sys/fs/cgroup/app/cpu.max", "300000 100000\n"}}}, 3},
      {"no quota", {"0::/app\n", V2_MOUNT, {{"/sys/fs/cgroup/app/cpu.max", "max 100000\n"}}}, {}},
      {"fraction keeps its whole part",
       {"0::/\n", V2_MOUNT, {{"/sys/fs/cgroup/cpu.max", "250000 100000\n"}}},
       2},
      {"below one processor counts as one",
       {"0::/\n", V2_MOUNT, {{"/sys/fs/cgroup/cpu.max", "50000 100000\n"}}},
       1},
      {"tightest ancestor wins",
       {"0::/a/b\n",
        V2_MOUNT,
        {{"/sys/fs/cgroup/a/b/cpu.max", "max 100000"},
         {"/sys/fs/cgroup/a/cpu.max", "200000 100000"},
         {"/sys/fs/cgroup/cpu.max", "400000 100000"}}},
       2},
      {"mount root stripped",
       {"0::/pod/ctr\n",
        "30 23 0:26 /pod /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n",
        {{"/sys/fs/cgroup/ctr/cpu.max", "100000 100000"}}},
       1},
      {"cgroup outside the mount",
       {"0::/other\n",
        "30 23 0:26 /pod /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n",
        {{"/sys/fs/cgroup/cpu.max", "100000 100000"}}},
       {}},
      {"escaped mount point",
       {"0::/\n",
        "30 23 0:26 / /mnt/cg\\040two rw - cgroup2 cgroup2 rw\n",
        {{"/mnt/cg two/cpu.max", "700000 100000"}}},
       7},
      {"garbage", {"0::/\n", V2_MOUNT, {{"/sys/fs/cgroup/cpu.max", "lots 100000"}}}, {}},
      {"zero period", {"0::/\n", V2_MOUNT, {{"/sys/fs/cgroup/cpu.max", "100000 0"}}}, {}},
      {"no file", {"0::/\n", V2_MOUNT, {}}, {}},
      {"no mount", {"0::/\n", "", {{"/sys/fs/cgroup/cpu.max", "100000 100000"}}}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(c.sys.limit(), c.limit) << c.name;
}

TEST(PoolConfigTest, CgroupV1Quota) {
  // This must match the mount point of the cpu line in V1_MOUNTS, or the fake files are never
  // found.
  const std::string dir = "/sys/fs/cgroup/cpu,cpuacct";
  // Version 1 splits quota and period into two files, and a quota of -1 means none. A child
  // without a quota still falls under its parent's 400000 / 100000 = 4. In the hybrid case v1
  // allows 5 and v2 allows 2, so the limit is 2.
  struct Case {
    const char* name;
    FakeSystem sys;
    std::optional<uint64_t> limit;
  } cases[] = {
      {"quota",
       {"4:cpuset:/\n3:cpu,cpuacct:/job\n",
        V1_MOUNTS,
        {{dir + "/job/cpu.cfs_quota_us", "150000\n"}, {dir + "/job/cpu.cfs_period_us", "50000\n"}}},
       3},
      {"unlimited",
       {"3:cpu,cpuacct:/\n",
        V1_MOUNTS,
        {{dir + "/cpu.cfs_quota_us", "-1\n"}, {dir + "/cpu.cfs_period_us", "100000\n"}}},
       {}},
      {"parent limits",
       {"3:cpu,cpuacct:/a/b\n",
        V1_MOUNTS,
        {{dir + "/a/b/cpu.cfs_quota_us", "-1"},
         {dir + "/a/b/cpu.cfs_period_us", "100000"},
         {dir + "/a/cpu.cfs_quota_us", "400000"},
         {dir + "/a/cpu.cfs_period_us", "100000"}}},
       4},
      {"cpuacct alone is not cpu",
       {"3:cpuacct:/\n",
        "33 32 0:30 / /sys/fs/cgroup/cpuacct rw - cgroup cgroup rw,cpuacct\n",
        {{"/sys/fs/cgroup/cpuacct/cpu.cfs_quota_us", "100000"},
         {"/sys/fs/cgroup/cpuacct/cpu.cfs_period_us", "100000"}}},
       {}},
      {"hybrid: the smaller of v1 and v2",
       {"3:cpu,cpuacct:/\n0::/\n",
        std::string(V1_MOUNTS) + "42 32 0:39 / /sys/fs/cgroup/unified rw - cgroup2 cgroup2 rw\n",
        {{dir + "/cpu.cfs_quota_us", "500000"},
         {dir + "/cpu.cfs_period_us", "100000"},
         {"/sys/fs/cgroup/unified/cpu.max", "200000 100000"}}},
       2},
  };
  for (const Case& c : cases) EXPECT_EQ(c.sys.limit(), c.limit) << c.name;
}

TEST(PoolConfigTest, AvailableParallelismIsSane) {
  const size_t n = available_parallelism();
  EXPECT_GE(n, 1u);
  const unsigned cores = std::thread::hardware_concurrency();
  // hardware_concurrency may return 0 when the count is unknown, and then there is no upper bound
  // to compare with.
  if (cores != 0) {
    EXPECT_LE(n, cores);
  }
}

}  // namespace
}  // namespace zintra
