// The cancel token is one byte shared with host threads, read and written atomically with
// relaxed ordering: only the eventual visibility of a request matters.
#pragma once

#include <atomic>

#include "zintra.h"

namespace zintra {

inline bool cancel_requested(const ZintraCancelToken* token) {
  return token != nullptr && __atomic_load_n(&token->requested, __ATOMIC_RELAXED) != 0;
}

inline void request_cancel(ZintraCancelToken* token) {
  if (token != nullptr) __atomic_store_n(&token->requested, uint8_t{1}, __ATOMIC_RELAXED);
}

}  // namespace zintra
