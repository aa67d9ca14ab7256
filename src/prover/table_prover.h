// The prover of one table: one zerocheck over the batched constraints of the table (its AST
// roots, boundary constraints, whole blind columns and LogUp terms), then the table's column
// values at the zerocheck's point. With a one-time pad every published claim, round value, h
// evaluation and claimed value takes one pad entry, in that order.
#pragma once

#include <optional>
#include <span>

#include "chiplets/registry.h"
#include "core/cancel.h"
#include "core/result.h"
#include "logup/h_tables.h"
#include "multilinear/poly_variant.h"
#include "proof/table_proof.h"
#include "prover/table_context.h"
#include "sumcheck/one_time_pad.h"
#include "transcript/transcript.h"

namespace zintra {

// A proven table and the LogUp prep it was lent, handed back for the later phases.
struct ProvedTable {
  TableProof proof;
  std::optional<LogUpPrep> prep;
};

// `constraint_sources` are the table's expanded sources with fixed columns substituted (the
// indices of the AST, boundaries and bus sources read them); `sources` the expanded sources as
// committed, whose values are published. A prep must come exactly with bus endpoints. The
// context must be the main table's for prove_main_table and a chiplet's for
// prove_chiplet_table (else an abort).
Result<ProvedTable> prove_main_table(const TableContext& ctx, Transcript& transcript,
                                     bool zero_knowledge,
                                     std::span<const PolyVariant> constraint_sources,
                                     std::span<const PolyVariant> sources,
                                     std::optional<LogUpPrep> prep,
                                     const BusChallenges& challenges,
                                     const KernelRegistry& registry, CancelFlag cancel,
                                     OneTimePad* pad);
Result<ProvedTable> prove_chiplet_table(const TableContext& ctx, Transcript& transcript,
                                        bool zero_knowledge,
                                        std::span<const PolyVariant> constraint_sources,
                                        std::span<const PolyVariant> sources,
                                        std::optional<LogUpPrep> prep,
                                        const BusChallenges& challenges,
                                        const KernelRegistry& registry, CancelFlag cancel,
                                        OneTimePad* pad);

}  // namespace zintra
