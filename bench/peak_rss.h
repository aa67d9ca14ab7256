// Peak resident memory of one call above what was resident before it, read from
// /proc/self/status with the high-water mark reset through /proc/self/clear_refs. Free heap
// memory is returned to the system first, so memory an earlier run left resident does not
// hide the call's own peak.
#pragma once

#include <algorithm>
#include <cstdint>
#include <malloc.h>
#include <fstream>
#include <string>

namespace zintra {

inline uint64_t status_kib(const char* key) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind(key, 0) == 0) return std::stoull(line.substr(std::string(key).size()));
  return 0;
}

// Runs f once and returns its peak in bytes above the resident size before the call.
template <class F>
uint64_t peak_rss_above(F&& f) {
  malloc_trim(0);
  { std::ofstream("/proc/self/clear_refs") << "5"; }
  const uint64_t before = status_kib("VmRSS:");
  { std::ofstream("/proc/self/clear_refs") << "5"; }
  f();
  const uint64_t peak = status_kib("VmHWM:");
  return 1024 * (peak - std::min(peak, before));
}

}  // namespace zintra
