/*
 * Works out how many threads a pool gets from a setting's text, the processors the calling thread
 * may run on and the cgroup CPU quota. available_parallelism starts from the affinity count, or
 * the hardware count when that is 0, and lowers it to the quota; pool_thread_count lets the
 * setting override that figure and caps the result. The cgroup parser takes its texts and a file
 * reader as arguments, so it opens nothing itself. A quota that cannot be read or parsed counts as
 * no limit.
 */
#include "core/pool_config.h"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <limits>
#include <new>
#include <thread>
#include <vector>

namespace zintra {
namespace {

// Splits on `sep`, keeping empty fields.
std::vector<std::string_view> split(std::string_view s, char sep) {
  // The fields are views into the caller's text, which must outlive them.
  std::vector<std::string_view> out;
  for (;;) {
    const size_t at = s.find(sep);
    // With no separator left, substr takes the whole rest, so "a,,b" gives "a", "" and "b", and an
    // empty text gives one empty field.
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

// Compares whole fields, so "cpu" does not match "cpuset" or "cpuacct".
bool contains_field(std::string_view list, std::string_view item) {
  for (std::string_view f : split(list, ',')) {
    if (f == item) return true;
  }
  return false;
}

// Cgroup files end in a newline, which the digit parser would reject.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\n' || s.front() == '\t')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\n' || s.back() == '\t')) {
    s.remove_suffix(1);
  }
  return s;
}

// Decimal integer of a cgroup file; negative values allowed ("-1" means no quota in v1).
std::optional<int64_t> parse_int(std::string_view s) {
  bool negative = false;
  if (!s.empty() && s.front() == '-') {
    negative = true;
    s.remove_prefix(1);
  }
  const std::optional<uint64_t> v = parse_thread_count(s);
  // Magnitudes above the int64_t maximum are refused before the cast, so the negation below cannot
  // overflow.
  if (!v || *v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
  const auto value = static_cast<int64_t>(*v);
  return negative ? -value : value;
}

// Whole processors, rounded down but at least 1: 250000 over 100000 gives 2, 50000 over 100000
// gives 1. A quota or period of zero or less means no limit.
std::optional<uint64_t> quota_cpus(int64_t quota, int64_t period) {
  if (quota <= 0 || period <= 0) return std::nullopt;
  return std::max<uint64_t>(1, static_cast<uint64_t>(quota / period));
}

// Mount points in mountinfo escape blanks and backslashes as \ooo.
std::string unescape_octal(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size()) {
      const char a = s[i + 1], b = s[i + 2], c = s[i + 3];
      // A first digit of at most 3 keeps the value within a byte; "\040" gives 4 * 8 = 32, a
      // blank. Anything else is copied as it stands.
      if (a >= '0' && a <= '3' && b >= '0' && b <= '7' && c >= '0' && c <= '7') {
        out.push_back(static_cast<char>((a - '0') * 64 + (b - '0') * 8 + (c - '0')));
        i += 3;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

struct Mount {
  std::string root;   // directory of the cgroup hierarchy seen at the mount point
  std::string point;  // where it is mounted
};

// The mount of a cgroup hierarchy: v2 (`controller` empty) or the v1 hierarchy carrying
// `controller`.
std::optional<Mount> find_cgroup_mount(std::string_view mountinfo, bool v2,
                                       std::string_view controller) {
  for (std::string_view line : split(mountinfo, '\n')) {
    // The number of optional fields before " - " varies, so the filesystem type and options are
    // counted from the dash, while root and mount point keep fixed places in front of it.
    const size_t dash = line.find(" - ");
    if (dash == std::string_view::npos) continue;
    const std::vector<std::string_view> pre = split(line.substr(0, dash), ' ');
    const std::vector<std::string_view> post = split(line.substr(dash + 3), ' ');
    if (pre.size() < 5 || post.size() < 3) continue;
    if (v2 ? post[0] != "cgroup2" : post[0] != "cgroup") continue;
    if (!v2 && !contains_field(post[2], controller)) continue;
    return Mount{unescape_octal(pre[3]), unescape_octal(pre[4])};
  }
  return std::nullopt;
}

// Directory of the process's cgroup under `mount`; nullopt when the mount does not show it.
std::optional<std::string> cgroup_dir(const Mount& mount, std::string_view path) {
  std::string_view rel = path;
  if (mount.root != "/") {
    if (rel.substr(0, mount.root.size()) != mount.root) return std::nullopt;
    rel.remove_prefix(mount.root.size());
    // The prefix must end at a path component: root "/a" covers "/a/b" but not "/ab".
    if (!rel.empty() && rel.front() != '/') return std::nullopt;
  }
  std::string dir = mount.point;
  while (!dir.empty() && dir.back() == '/') dir.pop_back();
  while (!rel.empty() && rel.back() == '/') rel.remove_suffix(1);
  dir.append(rel);
  return dir;
}

// Smallest quota of `dir` and its ancestors down to the mount point; `level` reads one
// directory's quota.
template <class Level>
std::optional<uint64_t> min_over_ancestors(std::string dir, const std::string& mount_point,
                                           Level&& level) {
  // A quota on a parent also binds its children, so the tightest one counts. For "/m/a/b" mounted
  // at "/m" the loop reads "/m/a/b", "/m/a" and "/m", then stops.
  std::optional<uint64_t> best;
  std::string stop = mount_point;
  while (!stop.empty() && stop.back() == '/') stop.pop_back();
  for (;;) {
    const std::optional<uint64_t> here = level(dir);
    if (here && (!best || *here < *best)) best = here;
    if (dir.size() <= stop.size()) return best;
    const size_t slash = dir.rfind('/');
    if (slash == std::string::npos || slash < stop.size()) return best;
    dir.resize(slash);
  }
}

std::optional<uint64_t> min_limit(std::optional<uint64_t> a, std::optional<uint64_t> b) {
  if (a && b) return std::min(*a, *b);
  return a ? a : b;
}

std::optional<std::string> read_file(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  // Out of memory is not "no such file": the quota would be lost for the pool's lifetime.
  if (f == nullptr && errno == ENOMEM) throw std::bad_alloc();
  if (f == nullptr) return std::nullopt;
  std::string out;
  char buf[4096];
  size_t got;
  while ((got = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, got);
  // fread gives 0 both at the end and on an error; after an error the partial text is dropped.
  const bool failed = std::ferror(f) != 0;
  std::fclose(f);
  if (failed) return std::nullopt;
  return out;
}

size_t affinity_count() {
  // Grow the mask until it holds every processor the kernel knows of.
  for (size_t cpus = 1024; cpus <= (size_t{1} << 20); cpus *= 2) {
    cpu_set_t* set = CPU_ALLOC(cpus);
    if (set == nullptr) throw std::bad_alloc();
    const size_t bytes = CPU_ALLOC_SIZE(cpus);
    const int status = sched_getaffinity(0, bytes, set);
    const size_t count = status == 0 ? static_cast<size_t>(CPU_COUNT_S(bytes, set)) : 0;
    CPU_FREE(set);
    if (status == 0) return count;
    // EINVAL means the mask is smaller than the kernel's, so the next round doubles it; other
    // errors give 0, which the caller takes as unknown.
    if (errno != EINVAL) return 0;
  }
  return 0;
}

}  // namespace

std::optional<uint64_t> parse_thread_count(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, so nothing wraps: after 1844674407370955161 a digit 5 still fits,
    // while 6 is refused.
    if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// Gives 1 for 0 and 1, and 8 for 6. Needs n of at most 2^63, the largest power that fits;
// pool_thread_count passes a clamped value.
uint64_t round_up_pow2(uint64_t n) {
  uint64_t p = 1;
  while (p < n) p <<= 1;
  return p;
}

// With 6 processors, an unset or unparsable setting gives 8, "0" gives exactly 6 and "3" gives 3.
// The final min caps a setting, which the clamp does not touch.
size_t pool_thread_count(const char* env_value, size_t available) {
  const std::optional<uint64_t> n =
      env_value == nullptr ? std::nullopt : parse_thread_count(env_value);
  const uint64_t known = std::clamp<uint64_t>(available, 1, MAX_POOL_THREADS);
  uint64_t count;
  if (!n) {
    count = round_up_pow2(known);
  } else if (*n == 0) {
    count = known;
  } else {
    count = *n;
  }
  return static_cast<size_t>(std::min<uint64_t>(count, MAX_POOL_THREADS));
}

std::optional<uint64_t> cgroup_cpu_limit(std::string_view proc_self_cgroup,
                                         std::string_view proc_self_mountinfo, FileReader read) {
  std::optional<uint64_t> limit;
  for (std::string_view line : split(proc_self_cgroup, '\n')) {
    // "hierarchy-id:controllers:path"; v2 is "0::path".
    const size_t a = line.find(':');
    // Only the first two colons split the line, so a path holding colons stays whole. Without a
    // first colon b is npos too, which skips the blank last line.
    const size_t b = a == std::string_view::npos ? a : line.find(':', a + 1);
    if (b == std::string_view::npos) continue;
    const std::string_view id = line.substr(0, a);
    const std::string_view controllers = line.substr(a + 1, b - a - 1);
    const std::string_view path = line.substr(b + 1);
    const bool v2 = id == "0" && controllers.empty();
    // A process can be in v1 and v2 hierarchies at once, so the loop goes through all lines and
    // keeps the smallest quota found.
    if (!v2 && !contains_field(controllers, "cpu")) continue;

    const std::optional<Mount> mount = find_cgroup_mount(proc_self_mountinfo, v2, "cpu");
    if (!mount) continue;
    const std::optional<std::string> dir = cgroup_dir(*mount, path);
    if (!dir) continue;
    const auto level = [&](const std::string& d) -> std::optional<uint64_t> {
      if (v2) {
        // "max 100000" (no quota) or "quota period".
        const std::optional<std::string> text = read(d + "/cpu.max");
        // A level without the file sets no limit of its own; the walk still goes on to its
        // parents.
        if (!text) return std::nullopt;
        const std::vector<std::string_view> f = split(trim(*text), ' ');
        if (f.size() != 2 || f[0] == "max") return std::nullopt;
        const std::optional<int64_t> quota = parse_int(f[0]), period = parse_int(f[1]);
        return quota && period ? quota_cpus(*quota, *period) : std::nullopt;
      }
      const std::optional<std::string> q = read(d + "/cpu.cfs_quota_us");
      const std::optional<std::string> p = read(d + "/cpu.cfs_period_us");
      if (!q || !p) return std::nullopt;
      // An unlimited v1 group holds -1 here, which parses and is then turned into no limit by
      // quota_cpus.
      const std::optional<int64_t> quota = parse_int(trim(*q)), period = parse_int(trim(*p));
      return quota && period ? quota_cpus(*quota, *period) : std::nullopt;
    };
    limit = min_limit(limit, min_over_ancestors(*dir, mount->point, level));
  }
  return limit;
}

size_t available_parallelism() {
  size_t n = affinity_count();
  if (n == 0) n = std::thread::hardware_concurrency();
  const std::optional<std::string> cgroup = read_file("/proc/self/cgroup");
  const std::optional<std::string> mountinfo = read_file("/proc/self/mountinfo");
  if (cgroup && mountinfo) {
    const std::optional<uint64_t> quota = cgroup_cpu_limit(
        *cgroup, *mountinfo, [](const std::string& path) { return read_file(path); });
    // When the processor count is unknown the quota stands alone; with neither, the result is 0,
    // which pool_thread_count raises to 1.
    if (quota) n = n == 0 ? static_cast<size_t>(*quota) : std::min<size_t>(n, *quota);
  }
  return n;
}

// Linux keeps thread names to 15 bytes, which leaves eight digits after this prefix.
std::string worker_thread_name(size_t index) { return "zintra-" + std::to_string(index); }

}  // namespace zintra
