/*
 * Builds a proof stage by stage from the library's own prover steps, and can plant one false value
 * at a chosen stage, solving for it so that the relation checked there still holds. One transcript
 * runs through the whole proof: statement, trace and pad commitments, bus challenges, h tables,
 * one proof per table, the batched evaluation, the openings and, with pads, the outer section.
 * Challenges depend on what was absorbed before, so the order of these calls is part of the
 * protocol. Later stages receive the unmasked claims of earlier ones and carry a lie forward from
 * there. A separate helper copies a witness with one byte changed.
 */
#include "testkit/deviating_prover.h"

#include <functional>
#include <utility>

#include "chiplets/registry.h"
#include "core/abort.h"
#include "core/little_endian.h"
#include "driver/proof_writer.h"
#include "field/basis.h"
#include "field/canonical.h"
#include "field/column_type.h"
#include "logup/h_tables.h"
#include "prover/pipeline.h"
#include "prover/prove_instance.h"
#include "prover/table_context.h"
#include "prover/table_prover.h"
#include "prover/witness_check.h"
#include "reduction/eval_batch.h"
#include "reduction/pad_commitment.h"
#include "reduction/tensor_row.h"
#include "sumcheck/interpolation.h"
#include "sumcheck/pooled.h"
#include "sumcheck/round_chain.h"
#include "testkit/eval_replay.h"
#include "testkit/table_replay.h"
#include "testkit/tensor_row_check.h"

namespace zintra::test {
namespace {

// A mask of zeros: the masked driver's rounds then follow the claim it is given, in clear.
OneTimePad zero_pad(uint64_t entries) {
  OneTimePad p;
  // The new entries are value-initialized, which is what makes them the zero masks.
  p.entries.resize(entries);
  return p;
}

// Whether the lie travels through `stage` on its way to `last`.
bool carries(Lie last, Lie stage) { return last != Lie::ProductTriple && last >= stage; }

// The x with f(x) = target for an affine f, checked; none when f is not affine or constant.
std::optional<B128> solve_affine(const std::function<std::optional<B128>(B128)>& f, B128 target) {
  // An affine f is f(0) + x * (f(0) + f(1)), since addition is also subtraction in this field, so
  // x = (target + f(0)) / (f(0) + f(1)). With f(0) = 1, f(1) = 0 and target 0 this gives x = 1.
  const std::optional<B128> f0 = f(B128()), f1 = f(B128::one());
  // Equal values at 0 and 1 mean a zero slope, which cannot be inverted.
  if (!f0 || !f1 || *f0 == *f1) return std::nullopt;
  const B128 x = (target + *f0) * inv(*f0 + *f1);
  // Two points fit some line whatever f is, so a third evaluation confirms the solution. It is
  // also the last call, so a callback that stores its argument is left holding x on success.
  const std::optional<B128> fx = f(x);
  if (!fx || *fx != target) return std::nullopt;
  return x;
}

// What the verifier knows of table t, read from the library's plan.
TableView table_view(const Program& program, const Instance& instance, const ProofPlan& plan,
                     size_t t, const BusChallenges& buses, bool zero_knowledge) {
  TableView v = table_statement_view(program, instance, t);
  v.plans = plan.table_emit_rank_plans(t);
  v.num_vars = plan.sites[t].num_vars;
  v.degree = plan.sites[t].degree;
  v.width = plan.pool.layouts[t].plan.total_width();
  // Without zero knowledge the view reports no blinds, whatever the site's plan holds.
  v.blinds = zero_knowledge ? plan.sites[t].blind_units : 0;
  v.masked = zero_knowledge;
  v.gamma = buses.gamma;
  v.beta = buses.beta;
  // The view keeps a pointer into the bus challenges, so they must outlive it.
  v.r_bus = &buses.lookup_points;
  return v;
}

// The deviating table's claim on its endpoint's bus takes whatever the bus's claims leave
// unbalanced.
void balance_bus(LogUpCommitment& logup, const Deviation& d) {
  // A table without a LogUp prep has no claim to adjust, so nothing changes.
  if (d.table >= logup.preps.size() || !logup.preps[d.table]) return;
  NamedValue& claim = logup.preps[d.table]->claims.at(d.endpoint);
  B128 sum;
  for (const std::optional<LogUpPrep>& prep : logup.preps)
    if (prep)
      for (const NamedValue& c : prep->claims)
        if (c.bus_id == claim.bus_id) sum += c.value;
  // The sum includes the old claim, which cancels because a + a = 0. With 6, 3 and 1 on the bus
  // the sum is 4, the claim becomes 6 + 4 = 2, and 2 + 3 + 1 = 0. A bus that already balances has
  // sum 0 and keeps its claim.
  claim.value += sum;
}

// Everything one table proof needs besides its context and prep.
struct TableInputs {
  // These pointers are borrowed from the caller's locals and must stay valid until the last table
  // is proved.
  const Program* program = nullptr;
  const Instance* instance = nullptr;
  const ProofPlan* plan = nullptr;
  const BusChallenges* buses = nullptr;
  const KernelRegistry* registry = nullptr;
  bool zero_knowledge = false;
  // Null when no pads were committed. Otherwise all tables draw from this one pad, and its
  // position carries over from table to table.
  OneTimePad* pad = nullptr;
};

// The running claim the unmasked rounds of a table's zerocheck reach, from its unmasked
// claims; `masks` are the pad entries its rounds took.
B128 zerocheck_end(const TableZerocheck& zc, const SumcheckOutput& out,
                   std::span<const B128> masks) {
  return chained_claim(unmasked_claimed_sum(zc), out.round_polys, masks, out.challenges);
}

// The table's final-value relation on its unmasked values.
struct PointRelation {
  TableView view;
  TableChallenges challenges;
  B128 end;  // the value the relation must reach

  // No value means that table_final_value reported an error for these inputs.
  std::optional<B128> at(const TableValues& values) const {
    const FinalValue f = table_final_value(view, values.claimed, values.h_evals, challenges);
    if (!f.error.empty()) return std::nullopt;
    return f.value;
  }
  // `value`, one of `values`, set so that the relation reaches `end`.
  Status solve(TableValues& values, B128& value) const {
    // The callback writes through `value` and then evaluates `values`, so `value` must refer to an
    // entry inside `values`; a reference to a copy would make the relation look constant. On
    // failure the entry is left with a trial value.
    const std::optional<B128> x = solve_affine(
        [&](B128 v) {
          value = v;
          return at(values);
        },
        end);
    if (!x) return ProverError::protocol("deviation", "the relation does not solve for it");
    value = *x;
    return {};
  }
};

// The first Mul node adds its product once to the first root, with weight eq(z, r): its c
// takes the relation's deficit, a = c / b keeps it a product.
Status lie_in_product_triple(const PointRelation& relation, std::optional<B128> honest,
                             HadamardWires& triples) {
  // The weight with which a change in the product reaches the relation.
  const B128 eq = eq_at(relation.challenges.z, relation.challenges.r);
  // Both eq and b are inverted below, so neither may be zero. A missing honest value means that
  // the relation could not be evaluated.
  if (!honest || triples.empty() || eq.is_zero() || triples[0].b.is_zero())
    return ProverError::protocol("deviation", "no product wire to take the lie");
  HadamardWire& w = triples[0];
  // Adding g to c moves the relation by eq * g, so the deficit, end + honest, is divided by eq.
  w.c += (relation.end + *honest) * inv(eq);
  // Only a is recomputed and b stays, so a * b = c still holds for the changed wire.
  w.a = w.c * inv(w.b);
  return {};
}

// The four steps of a table proof; with `d`, the deviating table's. `unmasked` receives the
// claimed values as published before masking.
Result<ProvedTable> prove_table_steps(const TableInputs& in, const TableContext& ctx, size_t t,
                                      std::span<const PolyVariant> constraint_sources,
                                      std::span<const PolyVariant> sources,
                                      std::optional<LogUpPrep> prep, Transcript& transcript,
                                      const Deviation* d, std::vector<B128>& unmasked) {
  ZINTRA_TRY_ASSIGN(
      TableZerocheck zc,
      open_table_zerocheck(ctx, transcript, in.zero_knowledge, constraint_sources, sources,
                           std::move(prep), *in.buses, *in.registry, {}, in.pad));
  const MaskingSite& site = in.plan->sites[t];
  // One entry per round and degree: 3 variables at degree 4 need 12.
  OneTimePad zeros = zero_pad(site.num_vars * site.degree);
  OneTimePad* rounds_pad = in.pad;
  // Without a real pad, a deviating table still runs the masked driver, on zeros, so that its
  // rounds follow the claim they are given. RoundValues is left on the plain path.
  if (d != nullptr && rounds_pad == nullptr && d->lie != Lie::RoundValues) rounds_pad = &zeros;
  // Read after the opening step, which is also handed the pad, and before the rounds draw from it.
  // If the position goes from 10 to 22, the rounds' masks are entries 10 to 21.
  const uint64_t first_mask = rounds_pad != nullptr ? rounds_pad->pos : 0;
  ZINTRA_TRY_ASSIGN(SumcheckOutput out, prove_table_zerocheck(zc, transcript, {}, rounds_pad));
  TableValues values = table_values(zc, out);
  // The comparison depends on the declaration order of Lie: values from ClaimedValue on need the
  // final-value relation, and HEval is added by name.
  const bool at_point = d != nullptr && (d->lie == Lie::HEval || d->lie >= Lie::ClaimedValue);
  if (!at_point) {
    // Saved before publishing, because the values are moved away there and a pad would mask them.
    unmasked.assign(values.claimed.begin(), values.claimed.end());
    return publish_table_values(std::move(zc), std::move(out), std::move(values), transcript,
                                in.pad);
  }

  std::span<const B128> masks;
  // Zero masks add nothing to the running claim, so the span stays empty unless a real pad was
  // used.
  if (in.pad != nullptr)
    masks = std::span<const B128>(in.pad->entries).subspan(first_mask, in.pad->pos - first_mask);
  const PointRelation relation{
      table_view(*in.program, *in.instance, *in.plan, t, *in.buses, in.zero_knowledge),
      {zc.proof.alpha, zc.proof.zerocheck_point, out.challenges},
      zerocheck_end(zc, out, masks)};
  // HEval repairs the relation through an h evaluation, while ClaimedValue and the stages after it
  // do so through the claimed value of one column, which the batched evaluation then takes over.
  if (d->lie == Lie::HEval) ZINTRA_TRY(relation.solve(values, values.h_evals.at(d->endpoint)));
  if (carries(d->lie, Lie::ClaimedValue))
    ZINTRA_TRY(relation.solve(values, values.claimed.at(d->column)));
  // Evaluated while the values are still unmasked and in place. For ProductTriple nothing has been
  // solved yet, so its distance from the end value is the deficit that the wire must take.
  const std::optional<B128> honest = relation.at(values);
  unmasked.assign(values.claimed.begin(), values.claimed.end());
  ZINTRA_TRY_ASSIGN(
      ProvedTable proved,
      publish_table_values(std::move(zc), std::move(out), std::move(values), transcript, in.pad));
  // The triples are read from the published proof, so this lie can only be planted after
  // publishing.
  if (d->lie == Lie::ProductTriple)
    ZINTRA_TRY(lie_in_product_triple(relation, honest, proved.proof.product_triples));
  return proved;
}

std::vector<B128> internal_of(std::span<const B128> canonical) {
  std::vector<B128> out;
  for (const B128& c : canonical) out.push_back(to_internal(c));
  return out;
}

// The batched evaluation and the challenges a verifier replays from it.
struct EvalStage {
  EvalBatchResult result;
  EvalReplay replay;  // eta, rho, rmix, the pooled point and lambda
};

// The batched evaluation phase by phase; `unmasked` holds every table's unmasked claimed
// values.
Result<EvalStage> eval_stage(const MaskedProofRecords& r, const ExpandedTables& expanded,
                             const LogUpCommitment& logup, const SeedList& seeds,
                             const Config& config, Transcript& transcript, OneTimePad* pad,
                             std::span<const std::vector<B128>> unmasked, const Deviation* d) {
  const PoolPlan& pool = r.plan.pool;
  const EvalBatchInputs inputs = eval_batch_inputs(pool, r.tables, expanded.sources, logup, seeds);
  // Two entries for each pooled round: 5 variables need 10.
  OneTimePad zeros = zero_pad(2 * pool.max_num_vars());
  OneTimePad* rounds_pad = pad;
  if (rounds_pad == nullptr && d != nullptr && carries(d->lie, Lie::EvalRounds))
    rounds_pad = &zeros;
  ZINTRA_TRY_ASSIGN(EvalBatchRun run,
                    open_eval_batch(pool, inputs.inputs, transcript, {}, rounds_pad));
  // Read after open_eval_batch, which receives the pad too, so the slice starts at the pooled
  // rounds' own masks.
  const uint64_t first_mask = rounds_pad != nullptr ? rounds_pad->pos : 0;
  ZINTRA_TRY_ASSIGN(PooledSumcheckOutput pooled,
                    prove_pooled_sumcheck(pool.max_num_vars(), run.problems, run.lead_present,
                                          transcript, {}, rounds_pad, run.claim));
  EvalStage st;
  // The replay works on internal values, so the canonical eta, rho and rmix are converted here,
  // while the pooled challenges are stored as they come.
  st.replay.eta = to_internal(run.out.eta);
  st.replay.rho = internal_of(run.out.rho);
  st.replay.rmix = internal_of(run.out.rmix);
  st.replay.point = pooled.challenges;
  std::vector<B128> masters = master_claims(run.tables, pooled.table_claims);
  // Kept before the last master may be overwritten; the tensor row step needs the difference
  // between the two.
  const B128 honest_last = masters.empty() ? B128() : masters.back();
  if (d != nullptr && carries(d->lie, Lie::Master) && !masters.empty()) {
    // The pooled rounds' running claim from the unmasked claims, and the last master that
    // makes the masters' value at the point reach it.
    std::vector<EvalTableView> views;
    for (size_t t = 0; t < pool.layouts.size(); ++t)
      views.push_back({&pool.layouts[t], r.tables[t].eval_point, unmasked[t]});
    // Starts from the unmasked claims, so a false column value from a table proof is already part
    // of this batched claim.
    const B128 start = batched_claim(views, st.replay.eta, st.replay.rho, st.replay.rmix);
    std::vector<std::vector<B128>> rounds;
    for (const auto& round : pooled.round_polys) rounds.emplace_back(round.begin(), round.end());
    std::span<const B128> masks;
    if (pad != nullptr)
      masks = std::span<const B128>(pad->entries).subspan(first_mask, pad->pos - first_mask);
    const B128 end = chained_claim(start, rounds, masks, pooled.challenges);
    const std::optional<B128> x = solve_affine(
        [&](B128 v) -> std::optional<B128> {
          // The solver works on internal values while masters are stored in canonical form, hence
          // the conversion on each trial and again for the solution.
          masters.back() = to_canonical(v);
          return eval_final_value(views, st.replay, masters);
        },
        end);
    if (!x) return ProverError::protocol("deviation", "the masters do not solve for the claim");
    masters.back() = to_canonical(*x);
  }
  // A copy of the transcript, used to learn lambda before close_eval_batch runs on the real one.
  // The label and data absorbed here must match that step, or this lambda would differ from the
  // one the proof is bound to.
  Transcript ahead = transcript;
  ahead.absorb_element_vec("eval_masters", masters);
  // With fewer than two masters there is nothing to combine, so no challenge is drawn and lambda
  // is one.
  st.replay.lambda = masters.size() >= 2 ? ahead.challenge("eval_lambda") : B128::one();
  ZINTRA_TRY_ASSIGN(st.result, close_eval_batch(std::move(run), std::move(pooled), masters,
                                                inputs.inputs, pool, config, transcript));
  if (d != nullptr && carries(d->lie, Lie::TensorRow) && !masters.empty()) {
    // The message part takes the last master's change, lambda^M times it, through its first
    // entry (weight eq(0, r_0 .. r_(k-1))).
    B128 weight = B128::one(), eq0 = B128::one();
    // The last of M masters has weight lambda^(M - 1): with three masters the loop multiplies
    // twice.
    for (size_t m = 0; m + 1 < masters.size(); ++m) weight *= st.replay.lambda;
    // In this field 1 - r is r + 1, so the product of r_i + 1 is the weight of entry 0 at the
    // point.
    for (uint64_t i = 0; i < pool.num_vars; ++i) eq0 *= st.result.point.at(i) + B128::one();
    const B128 delta = weight * (to_internal(masters.back()) + to_internal(honest_last));
    B128& q0 = st.result.tensor_row.at(0);
    // Dividing by the entry's weight makes the weighted sum move by exactly delta. The entry is
    // stored in canonical form, so it is converted before the addition and back after it.
    q0 = to_canonical(to_internal(q0) + delta * inv(eq0));
  }
  // Runs after the edit, so it is given the tensor row that the proof will carry.
  finish_eval_batch(st.result, transcript);
  return st;
}

// The trace and h openings at "idx_query"; OpenedRow solves the first symbol of the first h
// row for the codeword check at the first position.
Status open_stage(MaskedProofRecords& r, const TraceCommitment& trace, const WitnessSet& witness,
                  const LogUpCommitment& logup, const Config& config, Transcript& transcript,
                  const EvalStage& ev, const Deviation* d) {
  ZINTRA_TRY_ASSIGN(TraceOpening opening,
                    open_trace(trace, witness, r.plan, config, transcript, {}));
  // The h rows are opened at the same indices as the trace, so both describe the same codeword
  // positions.
  if (logup.tree) {
    const HTablePool h_pool(logup, r.plan.pool, config);
    ZINTRA_TRY_ASSIGN(r.sections.h_opening,
                      open_pooled_h_tables(*logup.tree, opening.indices, trace.codeword_len,
                                           logup.pooled.size(), h_pool, {}));
    r.sections.h_root = logup.tree->root();
  }
  if (d != nullptr && d->lie == Lie::OpenedRow) {
    // The lie needs one whole element in the first h row, which is 16 bytes.
    if (!r.sections.h_opening || opening.indices.empty() ||
        r.sections.h_opening->rows.at(0).size() < 16)
      return ProverError::protocol("deviation", "no opened h symbol to take the lie");
    const TensorRowView view{&r.plan.pool, &config, &ev.replay, ev.result.tensor_row,
                             ev.result.masters};
    std::vector<std::vector<uint8_t>>& h_rows = r.sections.h_opening->rows;
    // Points into the opening that the proof will carry, so trial values written here are seen by
    // the next call of sides(). The tree and the root taken above do not change.
    uint8_t* cell = h_rows[0].data();
    auto sides = [&] {
      return tensor_row_sides(view, opening.indices, opening.opening.rows, h_rows);
    };
    // The sides with the untouched symbol; the codeword side at the first position becomes the
    // target for the opened side.
    const TensorRowSides before = sides();
    if (!before.fault.empty()) return ProverError::protocol("deviation", before.fault);
    const std::optional<B128> x = solve_affine(
        [&](B128 v) -> std::optional<B128> {
          // Low word first, then the high word at offset 8, as elements are stored in a row.
          store_le(cell, v.lo);
          store_le(cell + 8, v.hi);
          const TensorRowSides s = sides();
          if (!s.fault.empty()) return std::nullopt;
          return s.opened.at(0);
        },
        before.codeword.at(0));
    if (!x) return ProverError::protocol("deviation", "the opened symbol does not solve");
    store_le(cell, x->lo);
    store_le(cell + 8, x->hi);
  }
  r.sections.trace_root = trace.root;
  // Moved only now, because the solver above still reads the opened trace rows.
  r.sections.trace_opening = std::move(opening.opening);
  r.sections.chiplet_rows = chiplet_rows(witness);
  return {};
}

Result<Proof> deviating_proof(const Program& program, const Instance& instance,
                              const WitnessSet& witness, const Config& config,
                              std::string_view label, const std::array<uint8_t, 32>& seed,
                              const std::optional<Deviation>& deviation, DeviatingProof& out) {
  Transcript transcript;
  transcript.absorb_raw("zintra-transcript-v1");
  transcript.absorb_raw(label);
  MaskedProofRecords r;
  ZINTRA_TRY_ASSIGN(r.plan, plan_proof(program, instance, witness, config));
  // The statement is absorbed before any commitment, so the challenges drawn later depend on it.
  bind_statement(program, instance, witness, r.plan, config, transcript);
  ZINTRA_TRY_ASSIGN(TraceCommitment trace,
                    commit_trace(witness, r.plan, config, seed, transcript, {}));
  {
    // The inner scope ends this copy of the seed as soon as the pads are committed.
    const Wiped<PadSeed> seed_copy(seed);
    ZINTRA_TRY_ASSIGN(r.pads, commit_pads(r.plan.sites, r.plan.pool.max_num_vars(), transcript,
                                          config, *seed_copy, {}));
  }
  // Drawn once the trace and, where used, the pads are committed, so the witness is fixed before
  // the bus challenges are known.
  ZINTRA_TRY_ASSIGN(r.buses, draw_bus_challenges(program, instance, witness, transcript));
  ZINTRA_TRY_ASSIGN(ExpandedTables expanded, expand_traces(program, witness));
  const std::vector<LogUpTable> bus_tables =
      logup_tables(expanded.constraint_sources, program.chiplet_defs, program.permutation_checks,
                   r.plan.emit_rank_plans);
  ZINTRA_TRY_ASSIGN(
      LogUpCommitment logup,
      commit_logup_h_tables(bus_tables, r.plan.pool, trace.seeds, r.buses, transcript, config, {}));
  // Applied before the table loop, because each table receives its claims through its prep.
  // RoundValues keeps the claims as computed.
  if (deviation && deviation->lie != Lie::RoundValues) balance_bus(logup, *deviation);

  const KernelRegistry registry = KernelRegistry::with_builtins();
  // The null pointer is how the steps below learn that the proof runs without masks.
  OneTimePad* const pad = r.pads ? &r.pads->pads : nullptr;
  r.chiplet_instances = chiplet_instances(witness);
  const TableInputs in{&program, &instance, &r.plan, &r.buses, &registry, config.zero_knowledge,
                       pad};
  const size_t n = r.plan.chiplet_count();
  std::vector<std::vector<B128>> unmasked(n + 1);
  // Chiplets take indices 0 to n - 1 and the main table comes last, at n: with two chiplets the
  // main table is number 2. The deviation's table number uses the same scheme.
  for (size_t t = 0; t <= n; ++t) {
    const TableContext ctx =
        t < n ? chiplet_table_context(t, program, r.chiplet_instances, r.plan, trace.seeds)
              : main_table_context(program, instance, r.plan, trace.seeds);
    std::optional<LogUpPrep> prep = std::move(logup.preps[t]);
    // A moved-from optional still counts as engaged, so the slot is emptied explicitly until the
    // proved prep returns to it.
    logup.preps[t].reset();
    const Deviation* d = deviation && deviation->table == t ? &*deviation : nullptr;
    ZINTRA_TRY_ASSIGN(
        ProvedTable proved,
        prove_table_steps(in, ctx, t, expanded.constraint_sources[t], expanded.sources[t],
                          std::move(prep), transcript, d, unmasked[t]));
    r.tables.push_back(std::move(proved.proof));
    // The batched evaluation reads the preps of all tables from logup, so each one goes back to
    // its own slot.
    logup.preps[t] = std::move(proved.prep);
  }
  // Marks where the table proofs stopped drawing from the pad, before the batched evaluation takes
  // its share.
  r.p0 = pad ? pad->pos : 0;

  const Deviation* d = deviation ? &*deviation : nullptr;
  ZINTRA_TRY_ASSIGN(EvalStage ev, eval_stage(r, expanded, logup, trace.seeds, config, transcript,
                                             pad, unmasked, d));
  ZINTRA_TRY(open_stage(r, trace, witness, logup, config, transcript, ev, d));
  // Moved after the openings, which still read the tensor row and masters through ev.
  r.eval = std::move(ev.result);

  if (r.pads) {
    ZINTRA_TRY_ASSIGN(r.outer, pool_outer_record(r));
    out.pad.assign(r.pads->pads.entries.begin(), r.pads->pads.entries.end());
    // Wires are collected in table order, followed by the ring triples of the outer record.
    for (const TableProof& p : r.tables)
      out.wires.insert(out.wires.end(), p.product_triples.begin(), p.product_triples.end());
    out.wires.insert(out.wires.end(), r.outer->ring_triples.begin(), r.outer->ring_triples.end());
    ZINTRA_TRY(prove_outer_section(r, transcript, config, seed, {}));
  }
  ProofSections& sections = r.sections;
  // These moves empty r.eval, so they follow the outer section, which works on the whole record.
  sections.eval_sumcheck = std::move(r.eval.sumcheck);
  sections.tensor_row = std::move(r.eval.tensor_row);
  sections.masters = std::move(r.eval.masters);
  return assemble_proof(std::move(r.tables), std::move(sections));
}

}  // namespace

DeviatingProof prove_deviating(const Program& program, const Instance& instance,
                               const WitnessSet& witness, const Config& config,
                               std::string_view label, const std::array<uint8_t, 32>& seed,
                               const std::optional<Deviation>& deviation) {
  DeviatingProof out;
  const Result<Proof> proof =
      deviating_proof(program, instance, witness, config, label, seed, deviation, out);
  if (!proof.ok()) {
    // On failure only the message is kept. The pad and wires are cleared because they may have
    // been filled before a late step failed.
    out.error = proof.error().message();
    out.pad.clear();
    out.wires.clear();
    return out;
  }
  const ProofBytes bytes = write_proof(proof.value());
  out.bytes.assign(bytes.data(), bytes.data() + bytes.size());
  return out;
}

WitnessSet spoiled_witness(const WitnessSet& witness, size_t table, uint64_t column, uint64_t row,
                           uint64_t byte, uint8_t mask) {
  // Rebuilds a trace column by column with the same types and bytes, so the source witness stays
  // untouched. A column index that matches none gives a plain copy.
  auto copy = [&](const ColumnTrace& trace, bool spoil) {
    ColumnTrace out = ColumnTrace::create(trace.num_vars()).value();
    for (size_t c = 0; c < trace.num_columns(); ++c) {
      const ColumnData& d = trace.column(c);
      std::vector<uint8_t> bytes(d.bytes().begin(), d.bytes().end());
      if (spoil && c == column) {
        // The byte offset within the column: row 3, byte 1 of a 4-byte type is 3 * 4 + 1 = 13. The
        // check covers only the column's end, so `byte` should stay below the element size to
        // remain in its row.
        const uint64_t at = row * column_type_bytes(d.col_type()) + byte;
        check(at < bytes.size(), "spoiled_witness: cell past the column");
        // XOR flips just the mask's bits: 0x06 with mask 0x01 becomes 0x07. A mask of 0 changes
        // nothing.
        bytes[at] ^= mask;
      }
      check(out.push_column(ColumnData::copy_of(d.col_type(), bytes)).ok(),
            "spoiled_witness: column copy");
    }
    return out;
  };
  const size_t n = witness.chiplets.size();
  // Index n is the main table, so n itself is allowed here.
  check(table <= n, "spoiled_witness: table past the pool");
  WitnessSet out{copy(witness.main, table == n), {}};
  for (size_t i = 0; i < n; ++i) out.chiplets.push_back(copy(witness.chiplets[i], table == i));
  return out;
}

}  // namespace zintra::test
