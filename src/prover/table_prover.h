// The prover of one table: one zerocheck over the batched constraints of the table (its AST
// roots, boundary constraints, whole blind columns and LogUp terms), then the table's column
// values at the zerocheck's point. With a one-time pad every published claim, round value, h
// evaluation and claimed value takes one pad entry, in that order.
//
// The proof runs in four steps, each callable on its own (prove_main_table and
// prove_chiplet_table run them in order): open_table_zerocheck publishes the LogUp claims,
// draws "alpha" and the zerocheck point and builds the batched problem; prove_table_zerocheck
// runs its sumcheck; table_values evaluates the table's columns at the sumcheck's point; and
// publish_table_values masks and absorbs the h evaluations and the claimed values and makes
// the product triples. The steps compute and publish: none of them judges the witness;
// prove_main_table and prove_chiplet_table judge it after table_values (witness_check.h) when
// the context asks.
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "chiplets/registry.h"
#include "core/cancel.h"
#include "core/result.h"
#include "core/wiping.h"
#include "crypto/mask_prg.h"
#include "logup/h_tables.h"
#include "multilinear/poly_variant.h"
#include "proof/table_proof.h"
#include "prover/table_context.h"
#include "statement/lowering.h"
#include "sumcheck/kernel.h"
#include "sumcheck/one_time_pad.h"
#include "sumcheck/problem.h"
#include "transcript/transcript.h"

namespace zintra {

// A proven table and the LogUp prep it was lent, handed back for the later phases, with the
// verdict of its witness checks (witness_check.h): the refusal when the table's witness fails
// its constraints or fixed columns. The refusal waits for the later tables, whose statement
// errors come first.
struct ProvedTable {
  TableProof proof;
  std::optional<LogUpPrep> prep;
  Status witness;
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
                                     std::optional<LogUpPrep> prep, const BusChallenges& challenges,
                                     const KernelRegistry& registry, CancelFlag cancel,
                                     OneTimePad* pad);
Result<ProvedTable> prove_chiplet_table(
    const TableContext& ctx, Transcript& transcript, bool zero_knowledge,
    std::span<const PolyVariant> constraint_sources, std::span<const PolyVariant> sources,
    std::optional<LogUpPrep> prep, const BusChallenges& challenges, const KernelRegistry& registry,
    CancelFlag cancel, OneTimePad* pad);

// What the steps before the sumcheck leave to the ones after it. The problem's sources read
// the prep's h columns, the generated clock columns and the blinds held here, and the borrowed
// context, sources and challenges, which must outlive the record.
struct TableZerocheck {
  const TableContext* ctx = nullptr;
  std::span<const PolyVariant> sources;  // as committed: their values are published
  const BusChallenges* challenges = nullptr;
  std::optional<LogUpPrep> prep;
  std::vector<std::vector<B128>> generated;  // the bus clock columns
  MaskPrg prg;
  std::vector<WipedVector<B128>> blinds;  // the whole blind columns
  std::vector<PolyVariant> blind_sources;
  // The zerocheck's problem with the lowering's maps; released once its sumcheck is done.
  std::optional<CompiledConstraints> compiled;
  KernelList kernels;               // taken by the sumcheck
  std::vector<uint64_t> h_sources;  // per endpoint, its h column's source in the problem
  B128 logup_coefficient;           // the coefficient of the first LogUp claim (internal)
  B128 claimed_sum;                 // Σ coefficient · published claim (internal)
  // When the context checks the witness: the problem's value where its sumcheck ended (kept
  // for the check, since the problem is released).
  B128 value_at_point;
  // The LogUp claims, alpha, the zerocheck point and the pad positions so far.
  TableProof proof;

  explicit TableZerocheck(const Seed& seed) : prg(seed) {}
};

// Every step up to the sumcheck, in order: the cancel poll, the LogUp claims masked and
// absorbed, the whole blinds, "alpha" and "r_zerocheck", the width check, the lowered
// constraints with their kernels, the boundary, blind and LogUp terms, the degree check.
Result<TableZerocheck> open_table_zerocheck(
    const TableContext& ctx, Transcript& transcript, bool zero_knowledge,
    std::span<const PolyVariant> constraint_sources, std::span<const PolyVariant> sources,
    std::optional<LogUpPrep> prep, const BusChallenges& challenges, const KernelRegistry& registry,
    CancelFlag cancel, OneTimePad* pad);

// The zerocheck's sumcheck from the claimed sum, masked with `pad` when given; its kernels are
// taken. With a background the sumcheck's state and the problem are freed there.
Result<SumcheckOutput> prove_table_zerocheck(TableZerocheck& zc, Transcript& transcript,
                                             CancelFlag cancel, OneTimePad* pad);

// The table's values at the sumcheck's point r, unmasked (internal basis), wiped on release:
// one h evaluation per endpoint (the final value of its h source), and the 2W claimed values
// (the sources, the whole blinds, the ring blind and the h evaluations at r, then the same at
// the next row).
struct TableValues {
  WipedVector<B128> h_evals;
  WipedVector<B128> claimed;
};
// With `cancel`, polled as the columns are summed: once it stops, the values are incomplete.
TableValues table_values(TableZerocheck& zc, const SumcheckOutput& out,
                         CancelPoints* cancel = nullptr);

// The h evaluations and the claimed values masked with `pad` when given and absorbed, the
// product triples from the unmasked values (with a pad only), and the TableProof.
Result<ProvedTable> publish_table_values(TableZerocheck zc, SumcheckOutput out, TableValues values,
                                         Transcript& transcript, OneTimePad* pad);

}  // namespace zintra
