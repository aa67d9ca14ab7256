// The phases of one proof that prove_instance runs in order, each callable on its own: the
// statement checks and plans, the statement binding, the table seeds and trace commitment, the
// bus challenges, the trace expansion, the query sampling with the trace opening, and the
// assembly of the Proof. Two table orders appear: pool order (the chiplet tables in definition
// order, then the main table) and ordered-bus order (the main table first, then the chiplet
// tables), used only for the rank clocks.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "commit/pooled_commitment.h"
#include "commit/pooled_table.h"
#include "core/cancel.h"
#include "core/result.h"
#include "crypto/mask_prg.h"
#include "multilinear/column_trace.h"
#include "multilinear/poly_variant.h"
#include "pcs/code_params.h"
#include "proof/proof.h"
#include "proof/table_proof.h"
#include "statement/masking_sites.h"
#include "statement/ordered_bus.h"
#include "statement/pool_plan.h"
#include "statement/program.h"
#include "statement/program_id.h"
#include "statement/ring_switch_plan.h"
#include "statement/table_shape.h"
#include "transcript/transcript.h"

namespace zintra {

// What the statement checks plan before anything is absorbed; kept for the whole proof.
struct ProofPlan {
  // Ordered-bus order: one optional rank-clock plan per bus endpoint of each table.
  std::vector<std::vector<std::optional<EmitRankPlan>>> emit_rank_plans;
  // Pool order from here on.
  std::vector<RingSwitchPlan> plans;
  PoolPlan pool;
  PoolGridShape grid;
  std::vector<TableShape> shapes;
  std::vector<MaskingSite> sites;
  uint64_t main_num_vars = 0;

  size_t chiplet_count() const;
  // The rank-clock plans of the table at pool index t.
  const std::vector<std::optional<EmitRankPlan>>& table_emit_rank_plans(size_t t) const;
};

// The refusal of a witness whose number of chiplet tables is not the program's number of
// chiplet definitions ("chiplet_defs count must match chiplet_traces count").
Status check_chiplet_count(const Program& program, size_t chiplet_tables);

// The instance and table-height checks, the rank clocks, the row-index clocks against the
// table heights, the ring-switch plans, the pool with
// its code-security checks, and the table shapes with their masking sites, in that order; the
// first error is returned.
Result<ProofPlan> plan_proof(const Program& program, const Instance& instance,
                             const WitnessSet& witness, const Config& config);

// Total LogUp h entries Σ endpoints · 2^num_vars over the tables. Summed in 128 bits: the total
// of valid tables can pass 2^64.
unsigned __int128 logup_entry_total(const Program& program, const WitnessSet& witness);

// Absorbs the program id, the main statement and the chiplet records.
void bind_statement(const Program& program, const Instance& instance, const WitnessSet& witness,
                    const ProofPlan& plan, const Config& config, Transcript& transcript);
// The same with the program id computed beforehand (it reads neither the witness nor the
// transcript).
void bind_statement(const ProgramId& id, const Program& program, const Instance& instance,
                    const WitnessSet& witness, const ProofPlan& plan, const Config& config,
                    Transcript& transcript);

// The table seeds and the trace pool's commitment, kept until the trace is opened.
struct TraceCommitment {
  SeedList seeds;             // pool order; the main table's is the working seed
  uint64_t codeword_len = 0;  // N, the pooled codeword length
  PooledTableCommitment commitment;
  Digest root{};  // as absorbed under "trace_root"

  // The pool the commitment was made over, for its opening.
  TracePool pool(const WitnessSet& witness, const ProofPlan& plan, const Config& config) const;
};

// Derives the table seeds, commits every trace under one root and absorbs it as "trace_root".
// Cancellation is polled before each table.
Result<TraceCommitment> commit_trace(const WitnessSet& witness, const ProofPlan& plan,
                                     const Config& config, const Seed& seed, Transcript& transcript,
                                     CancelFlag cancel);
// commit_trace in two steps: the seeds and the commitment, which read no transcript, then the
// root's absorb.
Result<TraceCommitment> encode_trace(const WitnessSet& witness, const ProofPlan& plan,
                                     const Config& config, const Seed& seed, CancelFlag cancel);
void absorb_trace_root(const TraceCommitment& trace, Transcript& transcript);

// Draws "bus_gamma" and "bus_beta", then absorbs the lookup buses and draws their points.
Result<BusChallenges> draw_bus_challenges(const Program& program, const Instance& instance,
                                          const WitnessSet& witness, Transcript& transcript);

// Every table's sources in pool order, as expanded and with its fixed columns substituted; the
// column-trace views they hold borrow from the witness.
struct ExpandedTables {
  std::vector<std::vector<PolyVariant>> sources;
  std::vector<std::vector<PolyVariant>> constraint_sources;
};
Result<ExpandedTables> expand_traces(const Program& program, const WitnessSet& witness);

// The "idx_query" indices and the trace pool opened at them.
struct TraceOpening {
  std::vector<uint64_t> indices;  // sorted, distinct, below N
  RowOpening opening;
};
Result<TraceOpening> open_trace(const TraceCommitment& trace, const WitnessSet& witness,
                                const ProofPlan& plan, const Config& config, Transcript& transcript,
                                CancelFlag cancel);

// Everything the Proof carries besides the table proofs.
struct ProofSections {
  Digest trace_root{};
  RowOpening trace_opening;
  SumcheckRecord eval_sumcheck;
  std::vector<B128> tensor_row;  // canonical
  std::vector<B128> masters;     // canonical
  // Both present exactly when the LogUp h tables were committed.
  std::optional<Digest> h_root;
  std::optional<RowOpening> h_opening;
  std::vector<uint64_t> chiplet_rows;  // 2^num_vars per chiplet trace, chiplet order
  // Both present exactly when the outer proof ran.
  std::optional<OuterRecord> outer;
  std::optional<Digest> pad_root;
};

// The Proof from the table proofs in pool order (the main table's last) and the sections. An
// empty list is the invariant violation "the pool holds no main table"; sections whose
// optional parts disagree abort.
Result<Proof> assemble_proof(std::vector<TableProof> tables, ProofSections sections);

// 2^num_vars of every chiplet trace, in chiplet order.
std::vector<uint64_t> chiplet_rows(const WitnessSet& witness);

}  // namespace zintra
