// CancelFlag: a request to stop a running proof, as every phase and the sumcheck see it. The
// flag views one byte (0 = run on) that another thread may set at any moment; it is read with a
// relaxed atomic load, because only the eventual visibility of the request matters and the byte
// publishes no other data. cancel_requested is the one poll; a default flag is never set.
#pragma once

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
  friend class CancelCountdown;

  const uint8_t* byte_ = nullptr;
  CancelCountdown* countdown_ = nullptr;  // test hook only
};

// True once cancellation is requested.
bool cancel_requested(CancelFlag flag);

// Sets the byte a CancelFlag views, with a relaxed atomic store.
void request_cancel(uint8_t* byte);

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
  bool stopped() const { return stopped_.load(std::memory_order_relaxed); }
  Status status() const {
    if (stopped()) return ProverError::cancelled();
    return {};
  }

 private:
  CancelFlag flag_;
  std::atomic<bool> stopped_{false};
};

// Test hook: the flags it hands out read as set from the k-th poll on, counting the polls of
// all of them from 1 (k = 0: set from the start). It must outlive its flags.
class CancelCountdown {
 public:
  explicit CancelCountdown(uint64_t k) : k_(k), byte_(k == 0 ? 1 : 0) {}
  CancelCountdown(const CancelCountdown&) = delete;
  CancelCountdown& operator=(const CancelCountdown&) = delete;

  CancelFlag flag();
  uint64_t polls() const { return polls_.load(std::memory_order_relaxed); }

 private:
  friend bool cancel_requested(CancelFlag flag);
  void count();

  const uint64_t k_;
  std::atomic<uint64_t> polls_{0};
  uint8_t byte_;
};

}  // namespace zintra
