// Memory held back for a start-up step that cannot survive a failed allocation. oneTBB's
// one-time set-up (its processor count, its allocator hooks) is not retried when an allocation
// inside it throws: a once-flag stays pending and every later call into the scheduler spins on
// it forever. While a reserve is held, an operator new that fails frees the reserve and tries
// again, so a passing shortage does not break the scheduler for good; with the reserve spent
// the handler that was in place before takes over (or std::bad_alloc is thrown) and
// `exhausted()` says so. One reserve at a time, held briefly: the handler is process-wide.
#pragma once

namespace zintra {

class StartReserve {
 public:
  // Throws std::bad_alloc when the reserve itself cannot be had.
  StartReserve();
  ~StartReserve();
  StartReserve(const StartReserve&) = delete;
  StartReserve& operator=(const StartReserve&) = delete;

  // True once an allocation failed with the reserve already spent.
  bool exhausted() const;
};

}  // namespace zintra
