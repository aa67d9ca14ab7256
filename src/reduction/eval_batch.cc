/*
 * Reduces the claimed values of all pool tables to one claim on the pooled columns. Opening checks
 * the inputs, squeezes the challenges and ring-switches each table, and the sumcheck problems are
 * built from the results. The pooled sumcheck yields the point and the table claims; from these
 * come the masters and, once lambda is settled, the tensor row, which the finishing step absorbs.
 * The order is fixed, since a squeeze depends on what was absorbed before it. EvalBatchRun carries
 * the tables from opening to closing, and the borrowed inputs are read again for the row.
 */
#include "reduction/eval_batch.h"

#include <algorithm>
#include <optional>

#include "core/abort.h"
#include "core/parallel.h"
#include "field/basis.h"
#include "field/felt16.h"
#include "reduction/masked_claim.h"
#include "reduction/ring_switch.h"
#include "reduction/tensor_row.h"
#include "sumcheck/pooled.h"

namespace zintra {
namespace {

constexpr uint64_t ROW_MIX_CHALLENGES = 7;
// The query row is mapped to the canonical basis in chunks of this many entries on the pool.
constexpr size_t CANONICAL_CHUNK = 1024;

// Every check that precedes the first record.
Status check_inputs(const PoolPlan& plan, std::span<const EvalTableInput> inputs,
                    CancelFlag cancel) {
  if (cancel_requested(cancel)) return ProverError::cancelled();
  // Inputs and layouts are paired by index from here on, so the lengths must agree before
  // layouts[t] is read.
  if (inputs.size() != plan.layouts.size())
    return ProverError::invariant_violation("one eval table per pooled layout");
  for (size_t t = 0; t < inputs.size(); ++t) {
    const SlotLayout& l = plan.layouts[t];
    const EvalTableInput& in = inputs[t];
    // The factor 2 covers the current and the next row: a total width of 3 needs 6 values, 0 to 2
    // current and 3 to 5 next.
    if (in.claimed_values.size() != 2 * l.plan.total_width())
      return ProverError::protocol("evaluator", "claimed_values column count mismatch");
    if (in.eval_point.size() != l.table_num_vars)
      return ProverError::protocol("evaluator", "evaluation point arity mismatch");
    // Comparing the two conditions refuses a generator without its unit as well as a unit without
    // its generator.
    if ((in.ring_blind_prg != nullptr) != l.plan.has_ring_blind_unit())
      return ProverError::invariant_violation(
          "ring blind column present iff the plan carries the ring blind unit");
    if (in.h_columns.size() != l.plan.h_unit_count ||
        (in.h_prg != nullptr) != !in.h_columns.empty())
      return ProverError::invariant_violation("h columns present iff the plan carries h units");
    // Only a surplus is refused; fewer streams than blind units pass this check.
    if (in.blind_streams.size() > l.plan.blind_unit_count())
      return ProverError::invariant_violation(
          "more streamed whole blinds than the plan's blind units");
  }
  return {};
}

// A squeeze kept in its canonical form.
B128 squeeze_canonical(Transcript& transcript, std::string_view label) {
  const auto bytes = transcript.squeeze(label);
  return b128_from_bytes(bytes.data());
}

std::vector<B128> squeeze_n(Transcript& transcript, std::string_view label, uint64_t n) {
  std::vector<B128> out;
  out.reserve(n);
  // Each element is its own squeeze under the same label, so n = 0 leaves the transcript
  // untouched.
  for (uint64_t i = 0; i < n; ++i) out.push_back(squeeze_canonical(transcript, label));
  return out;
}

std::vector<B128> internal_vec(std::span<const B128> canonical) {
  std::vector<B128> out;
  out.reserve(canonical.size());
  for (B128 c : canonical) out.push_back(to_internal(c));
  return out;
}

}  // namespace

Result<EvalBatchRun> open_eval_batch(const PoolPlan& plan, std::span<const EvalTableInput> inputs,
                                     Transcript& transcript, CancelFlag cancel, OneTimePad* pad) {
  ZINTRA_TRY(check_inputs(plan, inputs, cancel));
  transcript.absorb_bytes("eval_batch_start", {});

  EvalBatchRun run;
  EvalBatchResult& out = run.out;
  out.eta = squeeze_canonical(transcript, "eval_eta");
  const B128 eta = to_internal(out.eta);
  out.rho = squeeze_n(transcript, "eval_rho", plan.max_height_gap());
  const bool packed = std::any_of(plan.layouts.begin(), plan.layouts.end(),
                                  [](const SlotLayout& l) { return l.plan.has_packed_units(); });
  // One layout with packed units is enough to draw these, and all tables then share them. The
  // choice rests on the plan alone, not on the values being proved.
  if (packed) out.rmix = squeeze_n(transcript, "eval_rmix", ROW_MIX_CHALLENGES);
  const std::vector<B128> rho = internal_vec(out.rho);
  const std::vector<B128> rmix = internal_vec(out.rmix);

  // The masked claim reads only the claims and the challenges: it is computed beside the ring
  // switch. Errors are returned in the order the two steps have.
  std::vector<RingSwitchTables>& tables = run.tables;
  tables.reserve(inputs.size());
  // The two jobs of the join write separate variables: the first `tables` and `ring_status`, the
  // second `masked`. They are read only after the join, so no lock is needed.
  Status ring_status;
  std::optional<Result<B128>> masked;
  join(
      [&] {
        // The tables are switched side by side; the first failing one's error is returned.
        std::vector<std::optional<Result<RingSwitchTables>>> switched(inputs.size());
        // Each job fills only its own slots of `switched`. The walk in index order afterwards
        // makes the chosen error independent of scheduling and keeps tables[t] matched to
        // layouts[t].
        parallel_for(0, inputs.size(), 1, [&](size_t lo, size_t hi) {
          for (size_t t = lo; t < hi; ++t)
            switched[t].emplace(ring_switch(inputs[t], plan.layouts[t], eta, rho, rmix, cancel));
        });
        for (auto& r : switched) {
          if (!*r) {
            ring_status = std::move(*r).error();
            return;
          }
          tables.push_back(std::move(**r));
        }
      },
      [&] {
        // `masked` then stays empty and run.claim keeps its initial value.
        if (pad == nullptr || inputs.empty()) return;
        std::vector<std::span<const B128>> claimed;
        claimed.reserve(inputs.size());
        for (const EvalTableInput& in : inputs) claimed.push_back(in.claimed_values);
        masked.emplace(masked_batched_claim(claimed, plan.layouts, out.eta, out.rho, out.rmix));
      });
  // A ring-switch error wins even if the masked claim failed too, whichever job ended first.
  if (!ring_status.ok()) return ring_status.error();
  if (masked) {
    if (!*masked) return std::move(*masked).error();
    run.claim = **masked;
  }
  for (const RingSwitchTables& r : tables) run.lead_present.push_back(r.transparent.has_value());
  // Built once `tables` is complete, because the problems read it. Moving the run later hands over
  // the vector's buffer, so its elements keep their addresses.
  run.problems = build_eval_sumcheck(tables, plan.layouts);
  return run;
}

Result<EvalBatchResult> close_eval_batch(EvalBatchRun run, PooledSumcheckOutput pooled,
                                         std::vector<B128> masters,
                                         std::span<const EvalTableInput> inputs,
                                         const PoolPlan& plan, const Config& config,
                                         Transcript& transcript, CancelFlag cancel) {
  EvalBatchResult out = std::move(run.out);
  // The sumcheck is over, so the problems can go; run.tables must stay for the tensor row.
  run.problems.clear();
  out.sumcheck.final_value = pooled.final_value;
  for (const auto& round : pooled.round_polys)
    out.sumcheck.round_polys.emplace_back(round.begin(), round.end());
  out.point = std::move(pooled.challenges);

  out.masters = std::move(masters);
  transcript.absorb_element_vec("eval_masters", out.masters);
  // With fewer than two masters there is nothing to combine: lambda stays one and no challenge is
  // drawn. The masters are absorbed first so that lambda depends on them.
  B128 lambda = B128::one();
  if (out.masters.size() >= 2) lambda = transcript.challenge("eval_lambda");
  const uint64_t s =
      choose_code_shape(config.code_params(), uint64_t{1} << plan.num_vars).support_size;
  auto q = tensor_query_row(run.tables, pooled.table_claims, inputs, plan.layouts, out.point,
                            to_internal(out.eta), lambda, plan.num_vars, s, cancel);
  if (!q) return std::move(q).error();
  CancelPoints points(cancel);
  out.tensor_row.resize(q->size());
  // The row is published, so its canonical form may be read through tables indexed by its
  // bytes: 16 lookups per entry instead of the 128 masked rows of to_canonical.
  const RingSubsetTables canonical = ring_subset_tables(INTERNAL_TO_CANONICAL);
  parallel_for(0, q->size(), CANONICAL_CHUNK, [&](size_t lo, size_t hi) {
    // A stopped chunk leaves its entries unfilled; the status check after the loop turns that into
    // an error, so a partial row is not returned.
    if (points.stop(hi - lo)) return;
    for (size_t i = lo; i < hi; ++i) {
      const B128 v = (*q)[i];
      B128 acc;
      // The basis change is linear over GF(2), so the images of the single bytes add up to the
      // image of the whole. For v.lo = 0x0201, k = 0 reads canonical[0][0x01] and k = 1 reads
      // canonical[1][0x02]; the bytes of v.hi use tables 8 to 15.
      for (size_t k = 0; k < 8; ++k)
        acc += canonical[k][(v.lo >> (8 * k)) & 0xff] + canonical[8 + k][(v.hi >> (8 * k)) & 0xff];
      out.tensor_row[i] = acc;
    }
  });
  ZINTRA_TRY(points.status());
  return out;
}

void finish_eval_batch(const EvalBatchResult& result, Transcript& transcript) {
  // Needs the result of close_eval_batch, which fills tensor_row.
  transcript.absorb_element_vec("tensor_q", result.tensor_row);
  transcript.absorb_bytes("eval_batch_ldt", {});
}

Result<EvalBatchResult> prove_eval_batch(const PoolPlan& plan,
                                         std::span<const EvalTableInput> inputs,
                                         const Config& config, Transcript& transcript,
                                         CancelFlag cancel, OneTimePad* pad) {
  // An error after the input checks leaves the records made so far in the transcript; nothing here
  // rolls them back.
  ZINTRA_TRY_ASSIGN(EvalBatchRun run, open_eval_batch(plan, inputs, transcript, cancel, pad));
  ZINTRA_TRY_ASSIGN(PooledSumcheckOutput pooled,
                    prove_pooled_sumcheck(plan.max_num_vars(), run.problems, run.lead_present,
                                          transcript, cancel, pad, run.claim));
  // Must be computed before the next call, which moves both `run` and `pooled` away.
  std::vector<B128> masters = master_claims(run.tables, pooled.table_claims);
  ZINTRA_TRY_ASSIGN(EvalBatchResult out,
                    close_eval_batch(std::move(run), std::move(pooled), std::move(masters), inputs,
                                     plan, config, transcript, cancel));
  finish_eval_batch(out, transcript);
  return out;
}

EvalBatchInputs eval_batch_inputs(const PoolPlan& plan, std::span<const TableProof> tables,
                                  std::span<const std::vector<PolyVariant>> sources,
                                  const LogUpCommitment& logup, const SeedList& seeds) {
  const size_t count = plan.layouts.size();
  // Longer lists are accepted, and the entries past the pool's count get no input.
  check(tables.size() >= count && sources.size() >= count && seeds.size() >= count &&
            logup.preps.size() >= count && logup.h_seeds.size() >= count,
        "eval batch lists shorter than the pool");
  EvalBatchInputs b;
  b.prgs.reserve(seeds.size());
  for (const Seed& s : seeds) b.prgs.emplace_back(s);
  // Sized once before any address is taken, since the inputs will point at these elements.
  b.h_prgs.resize(count);
  for (size_t t = 0; t < count; ++t)
    if (logup.preps[t]) b.h_prgs[t].emplace(logup.h_seeds[t]);

  b.streams.resize(count);
  b.h_columns.resize(count);
  b.inputs.resize(count);
  for (size_t t = 0; t < count; ++t) {
    const SlotLayout& l = plan.layouts[t];
    // Blind unit i gets tweak slot_count + i: with 10 slots and 3 units, tweaks 10, 11 and 12, so
    // units sharing the table's generator read different streams.
    for (uint64_t i = 0; i < l.plan.blind_unit_count(); ++i)
      b.streams[t].push_back({&b.prgs[t], l.slot_count() + i});
    if (const auto& prep = logup.preps[t])
      b.h_columns[t] = ranges_to_value_sources(prep->h_values, prep->column_ranges);
    // The streams and h columns of table t are complete by now; growing them after the spans are
    // taken could leave the spans dangling.
    EvalTableInput& in = b.inputs[t];
    in.eval_point = tables[t].eval_point;
    in.claimed_values = tables[t].claimed_values;
    in.column_variants = sources[t];
    in.blind_streams = b.streams[t];
    in.h_columns = b.h_columns[t];
    in.table_prg = &b.prgs[t];
    if (l.plan.has_ring_blind_unit()) {
      in.ring_blind_prg = &b.prgs[t];
      // The last of blind_columns tweaks counted from slot_count: with 10 slots and 4 blind
      // columns, 13.
      in.ring_blind_tweak = l.slot_count() + l.plan.blind_columns - 1;
    }
    in.h_prg = b.h_prgs[t] ? &*b.h_prgs[t] : nullptr;
  }
  return b;
}

Result<EvalBatchResult> prepare_eval_batch(const PoolPlan& plan, std::span<const TableProof> tables,
                                           std::span<const std::vector<PolyVariant>> sources,
                                           const LogUpCommitment& logup, const SeedList& seeds,
                                           const Config& config, Transcript& transcript,
                                           CancelFlag cancel, OneTimePad* pad) {
  // `b` has to live until the proof returns, as b.inputs points into its other members.
  const EvalBatchInputs b = eval_batch_inputs(plan, tables, sources, logup, seeds);
  return prove_eval_batch(plan, b.inputs, config, transcript, cancel, pad);
}

}  // namespace zintra
