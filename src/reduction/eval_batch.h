// The batched evaluation: every table's claimed values (its plan units at its zerocheck point,
// current and next row) reduced, for all tables of the pool at once, to one claim on the
// committed pooled columns. Records, in order: "eval_batch_start", "eval_eta", g x "eval_rho",
// 7 x "eval_rmix" (only with packed units), the pooled sumcheck, "eval_masters", "eval_lambda"
// (only with two master claims or more), "tensor_q", "eval_batch_ldt". Input checks come
// before the first record, so a refused call leaves the transcript untouched.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/cancel.h"
#include "core/result.h"
#include "field/b128.h"
#include "logup/h_tables.h"
#include "proof/proof.h"
#include "proof/table_proof.h"
#include "reduction/eval_input.h"
#include "statement/config.h"
#include "statement/pool_plan.h"
#include "sumcheck/one_time_pad.h"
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

Result<EvalBatchResult> prove_eval_batch(const PoolPlan& plan,
                                         std::span<const EvalTableInput> inputs,
                                         const Config& config, Transcript& transcript,
                                         CancelFlag cancel, OneTimePad* pad);

// Builds every table's input (its generators, blind streams and h columns) from the pipeline's
// records, in pool order, and runs prove_eval_batch. Lists shorter than the pool abort.
Result<EvalBatchResult> prepare_eval_batch(const PoolPlan& plan, std::span<const TableProof> tables,
                                           std::span<const std::vector<PolyVariant>> sources,
                                           const LogUpCommitment& logup, const SeedList& seeds,
                                           const Config& config, Transcript& transcript,
                                           CancelFlag cancel, OneTimePad* pad);

}  // namespace zintra
