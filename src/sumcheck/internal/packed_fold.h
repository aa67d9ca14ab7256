// Packed sub-field folds: at the fold that materialises the lazy bit sources, the members of
// one BitGroup are folded in one pass over their packed column, each element read and
// converted to its canonical bits once, its weight added to every member whose bit is set.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "core/cancel.h"
#include "field/b128.h"
#include "sumcheck/internal/bit_group.h"
#include "sumcheck/source_state.h"

namespace zintra {

// One due group's fold.
struct PackedFoldJob {
  uint64_t width = 0;            // 0 = B8 .. 3 = B64
  const void* column = nullptr;  // the packed column
  uint64_t column_len = 0;
  uint64_t group = 0;  // index into the state's bit groups
  uint64_t shift = 0;
  uint64_t mask = 0;
  uint64_t new_len = 0;
};

struct PackedFoldResult {
  uint64_t group = 0;
  std::vector<DenseList> lists;  // one per member, in member order
};

// A handle on `storage` with a reference count of its own: the lists one task makes from it
// count their references there instead of all tasks contending for the storage's one count.
std::shared_ptr<B128[]> task_handle(const std::shared_ptr<B128[]>& storage);

// Entries the job's lists take in a shared storage: one slice per member, each rounded up to a
// cache line of entries.
uint64_t packed_fold_entries(const PackedFoldJob& job, std::span<const BitGroup> groups);

// The folded lists of the job's group (zero-filled, then filled in chunks of 1024 rows by the
// routine of the job's width) with R2 = [T (1 + r), T r] the fold's weights, written into
// `storage` from entry `offset` on (packed_fold_entries entries), or into storage of their own
// when none is given. Changes no state; the result does not depend on the thread count. With
// `cancel` each chunk is a part of it; once one is skipped the lists are incomplete.
PackedFoldResult fold_packed_sources(const PackedFoldJob& job, std::span<const BitGroup> groups,
                                     std::span<const B128> r2, std::shared_ptr<B128[]> storage = {},
                                     uint64_t offset = 0, CancelPoints* cancel = nullptr);

}  // namespace zintra
