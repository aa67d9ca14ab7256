// Builders of the outer statement's blocks from the finished proof records: the evaluation
// claim block (every eval claim's pad entry with the coefficient the batched evaluation gave
// it, chained through the pooled sumcheck's rounds), the 127 squaring triples of the ring
// gadget, and one block per table proof. Every pad entry and product wire a block names is
// checked against the sizes the pad and the auxiliary oracle were built for (abort), so an
// inconsistent record cannot wrap into a small valid key.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/result.h"
#include "field/b128.h"
#include "proof/table_proof.h"
#include "reduction/outer_statement.h"
#include "statement/config.h"
#include "statement/pool_plan.h"

namespace zintra {

// The pad entry count E and the product-wire count A (ring triples included).
struct OuterSizes {
  uint64_t pad_entries = 0;
  uint64_t product_wires = 0;
};

// The batched evaluation's challenges the block reads: eta, rho and rmix canonical, the pooled
// sumcheck's point internal.
struct EvalClaimFields {
  B128 eta;
  std::span<const B128> rho;
  std::span<const B128> rmix;
  std::span<const B128> point;
};

// One layout per table proof, in the same order; p0 is the pad entry of the pooled sumcheck's
// first round value.
Result<EvalClaimBlock> build_eval_claim_block(std::span<const SlotLayout> layouts,
                                              std::span<const TableProof> tables,
                                              const EvalClaimFields& eval, uint32_t p0,
                                              const OuterSizes& sizes);

// The ring gadget's 127 triples (a, a, a^2), triple 0 the end of the squaring chain; empty
// without a ring gadget. `pad` holds the pad entries (internal), absent when there is none.
Result<HadamardWires> build_ring_gadget_block(const EvalClaimBlock& block,
                                              std::optional<std::span<const B128>> pad);

Result<OuterBlock> build_outer_table_block(const TableProof& table, const Config& config,
                                           const BusChallenges& bus, const OuterSizes& sizes);

// One block per table proof, in order; the first error drops the blocks built so far.
Result<std::vector<OuterBlock>> build_outer_blocks(std::span<const TableProof> tables,
                                                   const Config& config,
                                                   const BusChallenges& bus,
                                                   const OuterSizes& sizes);

}  // namespace zintra
