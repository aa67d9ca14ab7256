// OneTimePad: the committed pad values that mask the prover's witness-dependent scalars,
// consumed one entry per masked scalar in the fixed order the proof phases run.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "core/wiping.h"
#include "field/b128.h"

namespace zintra {

struct OneTimePad {
  WipedVector<B128> entries;  // internal basis, wiped on release
  uint64_t pos = 0;           // index of the next unconsumed entry

  // Takes the entry at the read position and advances it; nothing once all are taken.
  // Entries already taken stay taken whatever the consumer does next.
  std::optional<B128> next() {
    if (pos >= entries.size()) return std::nullopt;
    return entries[pos++];
  }
};

}  // namespace zintra
