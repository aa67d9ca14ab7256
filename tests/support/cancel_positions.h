// The polls a cancellation test sets its CancelCountdown at: a proof polls its flag between
// every few milliseconds of work, thousands of times, so tests try every one of the first
// polls and the last, and an even spread between, instead of every poll.
#pragma once

#include <cstdint>
#include <vector>

namespace zintra::test_support {

// 1 .. polls: all of them when there are at most `all`, else the first and last `all / 4`
// and `all / 2` spread evenly between, ascending and without repeats.
inline std::vector<uint64_t> cancel_positions(uint64_t polls, uint64_t all = 48) {
  std::vector<uint64_t> out;
  if (polls <= all) {
    for (uint64_t k = 1; k <= polls; ++k) out.push_back(k);
    return out;
  }
  const uint64_t edge = all / 4, middle = all / 2;
  for (uint64_t k = 1; k <= edge; ++k) out.push_back(k);
  const uint64_t span = polls - 2 * edge;
  for (uint64_t i = 1; i <= middle; ++i) out.push_back(edge + i * span / (middle + 1));
  for (uint64_t k = polls - edge + 1; k <= polls; ++k) out.push_back(k);
  return out;
}

}  // namespace zintra::test_support
