// CancelFlag: a request to stop a running proof, as every phase and the sumcheck see it. The
// flag views one byte (0 = run on) that another thread may set at any moment; it is read with a
// relaxed atomic load, because only the eventual visibility of the request matters and the byte
// publishes no other data. cancel_requested is the one poll; a default flag is never set.
//
// A request is answered at the next poll, so the work between two polls bounds the answer's
// delay: long passes poll per part (CancelPoints) and count each part's work (count_work, in
// entries of a table pass, products or generator blocks), which a test reads through the
// CancelCountdown hook as the largest run of work between two polls.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "core/result.h"

namespace zintra {

class CancelCountdown;

class CancelFlag {
 public:
  constexpr CancelFlag() = default;
  // No flag: never set.
  constexpr CancelFlag(std::nullptr_t) {}  // NOLINT(google-explicit-constructor)
  // Views `byte`, which must outlive every poll; null is no flag.
  explicit constexpr CancelFlag(const uint8_t* byte) : byte_(byte) {}

 private:
  friend bool cancel_requested(CancelFlag flag);
  friend void count_work(CancelFlag flag, uint64_t units);
  friend class CancelCountdown;

  const uint8_t* byte_ = nullptr;
  CancelCountdown* countdown_ = nullptr;  // test hook only
};

// True once cancellation is requested.
bool cancel_requested(CancelFlag flag);

// Sets the byte a CancelFlag views, with a relaxed atomic store.
void request_cancel(uint8_t* byte);

// `units` of work done under `flag` since its last poll, for a CancelCountdown watching it;
// nothing otherwise.
void count_work(CancelFlag flag, uint64_t units);

// The polls of one piece of work done in parts (the chunks of a loop, on any workers): stop()
// before each part polls the flag, and once a poll has seen it set, every later stop() says so
// without polling again. A stopped part is skipped, so the work is then incomplete: after the
// last part the caller returns status(), the cancellation error once any part was skipped,
// never the partial result. Polls only skip parts: what a part computes never depends on them.
class CancelPoints {
 public:
  explicit CancelPoints(CancelFlag flag) : flag_(flag) {}
  CancelPoints(const CancelPoints&) = delete;
  CancelPoints& operator=(const CancelPoints&) = delete;

  // True when the part about to start is to be skipped.
  bool stop() {
    if (stopped_.load(std::memory_order_relaxed)) return true;
    if (!cancel_requested(flag_)) return false;
    stopped_.store(true, std::memory_order_relaxed);
    return true;
  }
  // The same for a part of `units` of work, counted when it runs (count_work).
  bool stop(uint64_t units) {
    if (stop()) return true;
    count_work(flag_, units);
    return false;
  }
  // Counts `units` of work of a part that runs without a poll of its own.
  void work(uint64_t units) const { count_work(flag_, units); }
  bool stopped() const { return stopped_.load(std::memory_order_relaxed); }
  Status status() const {
    if (stopped()) return ProverError::cancelled();
    return {};
  }

 private:
  CancelFlag flag_;
  std::atomic<bool> stopped_{false};
};

// Entries a table is first filled with per part in resize_polled: touching a large table's
// fresh pages takes a while too.
inline constexpr size_t CANCEL_FILL_STEP = size_t{1} << 14;

// Resizes `v` to n value-initialised entries (reserved at once), CANCEL_FILL_STEP entries per
// part of `points`. Stops short once a poll sees the request; the caller then returns
// points.status().
template <class Vector>
void resize_polled(Vector& v, size_t n, CancelPoints& points) {
  v.reserve(n);
  while (v.size() < n) {
    const size_t step = std::min(n - v.size(), CANCEL_FILL_STEP);
    if (points.stop(step)) return;
    v.resize(v.size() + step);
  }
}

// Test hook: the flags it hands out read as set from the k-th poll on, counting the polls of
// all of them from 1 (k = 0: set from the start). It also meters the work counted under them:
// the largest run between two polls (or before the first, or after the last), summed over
// every thread. It must outlive its flags.
class CancelCountdown {
 public:
  explicit CancelCountdown(uint64_t k) : k_(k), byte_(k == 0 ? 1 : 0) {}
  CancelCountdown(const CancelCountdown&) = delete;
  CancelCountdown& operator=(const CancelCountdown&) = delete;

  CancelFlag flag();
  uint64_t polls() const { return polls_.load(std::memory_order_relaxed); }
  // All work counted, the largest run of it between two polls, and the number of the poll
  // that ended that run (polls() + 1 when the run is the one since the last poll).
  uint64_t work() const { return work_.load(std::memory_order_relaxed); }
  uint64_t largest_gap() const;
  uint64_t largest_gap_end() const;

 private:
  friend bool cancel_requested(CancelFlag flag);
  friend void count_work(CancelFlag flag, uint64_t units);
  void count();
  void add_work(uint64_t units);

  const uint64_t k_;
  std::atomic<uint64_t> polls_{0};
  std::atomic<uint64_t> work_{0};
  std::atomic<uint64_t> since_poll_{0};
  std::atomic<uint64_t> largest_{0};
  std::atomic<uint64_t> largest_end_{0};
  uint8_t byte_;
};

// Inline: most parts run without a countdown, where counting costs one test.
inline void count_work(CancelFlag flag, uint64_t units) {
  if (flag.countdown_ != nullptr) [[unlikely]]
    flag.countdown_->add_work(units);
}

}  // namespace zintra
