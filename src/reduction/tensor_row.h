// Master claims and the tensor query row: after the pooled sumcheck every ring column (packed
// before whole, tables in pool order) has one value at the final point, times its carry factor.
// The row combines, with powers of lambda, the message rows of every ring column weighted by
// the eq table of the point's row coordinates r_k .. r_(v-1), then the same combination of the
// rows' support symbols, regenerated from the generators that made them.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "core/cancel.h"
#include "core/result.h"
#include "crypto/mask_prg.h"
#include "field/b128.h"
#include "reduction/eval_input.h"
#include "reduction/ring_switch.h"
#include "statement/pool_plan.h"
#include "sumcheck/pooled.h"

namespace zintra {

// Canonical master claims: per table, head_eval * scale when it has a packed column, then
// tail_eval * scale.
std::vector<B128> master_claims(std::span<const RingSwitchTables> tables,
                                std::span<const PooledTableClaims> finals);

// The per-slot weights of one table's support sums: whole positions' powers (W0) and packed
// positions' powers (W1), over its trace slots then its h slots.
struct SupportWeights {
  std::vector<B128> whole;
  std::vector<B128> packed;
};
SupportWeights support_weights(const SlotLayout& layout, B128 eta);

// out[u] = MaskPrg::fill_streamed(job, u) for every u < out.size(), unit by unit: each unit's
// blocks of a run of positions are drawn together, lifted eight at a time and weighed four
// lanes at a time. Runs of positions go to the worker pool. With `cancel`, each segment of a
// run is a part of it; once one is skipped the caller returns cancel->status().
void support_sums(const BlindSumJob& job, std::span<std::pair<B128, B128>> out,
                  CancelPoints* cancel = nullptr);

// The row q (internal) of 2^k + s entries; lambda in the internal basis; `point` the pooled
// challenges. Kind 13 "ring-switch eta shift desync between slot and variant walks" when the
// slot walk's tail power differs from the table's; the cancellation error once `cancel`,
// polled before each table and through its passes, is set.
Result<std::vector<B128>> tensor_query_row(std::span<const RingSwitchTables> tables,
                                           std::span<const PooledTableClaims> finals,
                                           std::span<const EvalTableInput> inputs,
                                           std::span<const SlotLayout> layouts,
                                           std::span<const B128> point, B128 eta, B128 lambda,
                                           uint64_t k, uint64_t support_size,
                                           CancelFlag cancel = {});

}  // namespace zintra
