// The batched evaluation: every table's claimed values (its plan units at its zerocheck point,
// current and next row) reduced, for all tables of the pool at once, to one claim on the
// committed pooled columns. Records, in order: "eval_batch_start", "eval_eta", g x "eval_rho",
// 7 x "eval_rmix" (only with packed units), the pooled sumcheck, "eval_masters", "eval_lambda"
// (only with two master claims or more), "tensor_q", "eval_batch_ldt". Input checks come
// before the first record, so a refused call leaves the transcript untouched.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/cancel.h"
#include "core/result.h"
#include "field/b128.h"
#include "logup/h_tables.h"
#include "proof/proof.h"
#include "proof/table_proof.h"
#include "reduction/eval_input.h"
#include "reduction/ring_switch.h"
#include "statement/config.h"
#include "statement/pool_plan.h"
#include "sumcheck/one_time_pad.h"
#include "sumcheck/pooled.h"
#include "sumcheck/problem.h"
#include "transcript/transcript.h"

namespace zintra {

struct EvalBatchResult {
  SumcheckRecord sumcheck;       // final value and rounds (values at 1 and 2), canonical
  B128 eta;                      // canonical, as squeezed
  std::vector<B128> rho;         // canonical, one per variable of the largest height gap
  std::vector<B128> rmix;        // canonical; empty without packed units
  std::vector<B128> point;       // internal, one per pool variable
  std::vector<B128> masters;     // canonical, in the order absorbed
  std::vector<B128> tensor_row;  // canonical, message part then support part
};

// The phase in steps, each callable on its own (prove_eval_batch runs them in order): the
// input checks, "eval_batch_start", eta, rho and the row-mixing challenges, the ring-switched
// tables, the masked claim (with a pad) and the pooled problems; then the pooled sumcheck
// (prove_pooled_sumcheck over `problems` from `claim`); then the masters (master_claims),
// "eval_masters", lambda and the tensor row; last "tensor_q" and "eval_batch_ldt".
struct EvalBatchRun {
  EvalBatchResult out;  // eta, rho and rmix so far
  std::vector<RingSwitchTables> tables;
  std::vector<SumcheckProblem> problems;  // read the tables
  std::vector<bool> lead_present;         // per table, whether it has a packed column
  B128 claim;                             // the masked batched claim with a pad, else 0
};
Result<EvalBatchRun> open_eval_batch(const PoolPlan& plan, std::span<const EvalTableInput> inputs,
                                     Transcript& transcript, CancelFlag cancel, OneTimePad* pad);
// Absorbs `masters`, draws lambda and computes the tensor row into the result; the
// cancellation error once `cancel`, polled per table and through every pass of the row, is set.
Result<EvalBatchResult> close_eval_batch(EvalBatchRun run, PooledSumcheckOutput pooled,
                                         std::vector<B128> masters,
                                         std::span<const EvalTableInput> inputs,
                                         const PoolPlan& plan, const Config& config,
                                         Transcript& transcript, CancelFlag cancel = {});
void finish_eval_batch(const EvalBatchResult& result, Transcript& transcript);

Result<EvalBatchResult> prove_eval_batch(const PoolPlan& plan,
                                         std::span<const EvalTableInput> inputs,
                                         const Config& config, Transcript& transcript,
                                         CancelFlag cancel, OneTimePad* pad);

// Every table's input (its generators, blind streams and h columns) from the pipeline's
// records, in pool order; the inputs point into the record, which must outlive them and not be
// copied. Lists shorter than the pool abort.
struct EvalBatchInputs {
  std::vector<MaskPrg> prgs;
  std::vector<std::optional<MaskPrg>> h_prgs;
  std::vector<std::vector<BlindStream>> streams;
  std::vector<std::vector<PolyVariant>> h_columns;
  std::vector<EvalTableInput> inputs;

  EvalBatchInputs() = default;
  EvalBatchInputs(EvalBatchInputs&&) = default;
  EvalBatchInputs(const EvalBatchInputs&) = delete;
  EvalBatchInputs& operator=(const EvalBatchInputs&) = delete;
};
EvalBatchInputs eval_batch_inputs(const PoolPlan& plan, std::span<const TableProof> tables,
                                  std::span<const std::vector<PolyVariant>> sources,
                                  const LogUpCommitment& logup, const SeedList& seeds);

// eval_batch_inputs, then prove_eval_batch.
Result<EvalBatchResult> prepare_eval_batch(const PoolPlan& plan, std::span<const TableProof> tables,
                                           std::span<const std::vector<PolyVariant>> sources,
                                           const LogUpCommitment& logup, const SeedList& seeds,
                                           const Config& config, Transcript& transcript,
                                           CancelFlag cancel, OneTimePad* pad);

}  // namespace zintra
