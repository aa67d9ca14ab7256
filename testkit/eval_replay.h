// The verifier's side of the batched evaluation, written from the record and claim definitions
// apart from the prover's reduction code: the phase's records replayed from the proof's values
// (eta, rho, the row-mixing challenges, the pooled rounds chained from the batched claim of the
// published claimed values, the masters, lambda, the tensor row), and the value the pooled
// sumcheck must end at, from the masters and the ring tables evaluated at the pooled point.
#pragma once

#include <span>
#include <vector>

#include "field/b128.h"
#include "proof/proof.h"
#include "statement/pool_plan.h"
#include "testkit/statement_replay.h"

namespace zintra::test {

// What a verifier knows of one table: its public layout, its evaluation point and published
// claimed values (internal basis).
struct EvalTableView {
  const SlotLayout* layout = nullptr;
  std::span<const B128> point;
  std::span<const B128> claimed;
};

// The challenges of the phase (internal basis) and the running claim after the last round.
struct EvalReplay {
  B128 eta;
  std::vector<B128> rho;
  std::vector<B128> rmix;
  std::vector<B128> point;
  B128 lambda;
  B128 start_claim;  // the batched claim of the published values
  B128 end_claim;    // the running claim after the last round, internal
};

// eta^(first_position + unit_position[u]) eq(unit_member[u], rho) summed with the current and
// tail-weighted next-row values, packed units through the row mix of their bit claims.
B128 batched_claim(std::span<const EvalTableView> tables, B128 eta, std::span<const B128> rho,
                   std::span<const B128> rmix);

// Replays "eval_batch_start" .. "eval_batch_ldt" on `t` from the published values.
EvalReplay replay_eval_batch(ReplayTranscript& t, std::span<const EvalTableView> tables,
                             uint64_t pool_num_vars, const SumcheckRecord& sumcheck,
                             std::span<const B128> masters, std::span<const B128> tensor_row);

// sum over tables of T(r) head master + E(r) whole master (internal), r the first slot_num_vars
// pooled challenges: the value an unpadded pooled sumcheck ends at.
B128 eval_final_value(std::span<const EvalTableView> tables, const EvalReplay& replay,
                      std::span<const B128> masters);

}  // namespace zintra::test
