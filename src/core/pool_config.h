// How big the worker pool is and what its threads are called. Pure functions of their inputs
// (plus one reader of the running system), so the rules are testable without a pool.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/function_ref.h"

namespace zintra {

// Largest pool the library builds, whatever ZINTRA_THREADS asks for.
inline constexpr size_t MAX_POOL_THREADS = 1024;

// Reads a ZINTRA_THREADS value as a count: one or more ASCII digits after at most one leading
// '+', fitting 64 bits. Anything else (empty, blanks, '-', overflow, other characters) is not a
// number.
std::optional<uint64_t> parse_thread_count(std::string_view text);

// Smallest power of two >= n (1 for n <= 1). n must be at most 2^63.
uint64_t round_up_pow2(uint64_t n);

// Pool size for a ZINTRA_THREADS value (null when unset) on a machine with `available`
// processors (0 when unknown): the number when it is a positive number; `available` itself
// for 0; otherwise `available` rounded up to a power of two. At least 1, at most
// MAX_POOL_THREADS.
size_t pool_thread_count(const char* env_value, size_t available);

// Reads a whole file; nullopt when it cannot be read.
using FileReader = FunctionRef<std::optional<std::string>(const std::string& path)>;

// Whole processors granted by the CPU quota of the cgroups (v1 "cpu" controller and v2
// "cpu.max", every ancestor included) that `proc_self_cgroup` places the process in, with
// mount points from `proc_self_mountinfo`; nullopt when no quota applies. A fractional quota
// counts as its whole part, and at least 1.
std::optional<uint64_t> cgroup_cpu_limit(std::string_view proc_self_cgroup,
                                         std::string_view proc_self_mountinfo, FileReader read);

// Processors this process may run on: its affinity mask, capped by its cgroup CPU quota.
// 0 when it cannot be determined; std::bad_alloc when memory runs out while reading it.
size_t available_parallelism();

// Name of pool thread `index`: "zintra-{index}".
std::string worker_thread_name(size_t index);

}  // namespace zintra
