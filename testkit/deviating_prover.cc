#include "testkit/deviating_prover.h"

#include <functional>
#include <utility>

#include "chiplets/registry.h"
#include "core/abort.h"
#include "driver/proof_writer.h"
#include "field/basis.h"
#include "field/canonical.h"
#include "field/column_type.h"
#include "logup/h_tables.h"
#include "prover/pipeline.h"
#include "prover/prove_instance.h"
#include "prover/table_context.h"
#include "prover/table_prover.h"
#include "reduction/eval_batch.h"
#include "reduction/pad_commitment.h"
#include "sumcheck/interpolation.h"
#include "testkit/table_replay.h"

namespace zintra::test {
namespace {

// A mask of zeros: the masked driver's rounds then follow the claim it is given, in clear.
OneTimePad zero_pad(uint64_t entries) {
  OneTimePad p;
  p.entries.resize(entries);
  return p;
}

// The running claim the verifier's chain reaches over rounds sent at the points 1 .. a, from
// `start`: each round's value at 0 from the sum rule. `masks` (pad entries in the order they
// were taken, or none) are removed first: the chain then runs on the unmasked values.
B128 chain_end(B128 start, std::span<const std::vector<B128>> rounds, std::span<const B128> masks,
               std::span<const B128> challenges) {
  B128 running = start;
  size_t m = 0;
  for (size_t i = 0; i < rounds.size(); ++i) {
    std::vector<B128> full(rounds[i].size() + 1);
    B128 first;
    for (size_t k = 0; k < rounds[i].size(); ++k) {
      const B128 v = to_internal(rounds[i][k]) + (m < masks.size() ? masks[m++] : B128());
      if (k == 0) first = v;
      full[k + 1] = to_canonical(v);
    }
    full[0] = to_canonical(running + first);
    running = evaluate_round_poly(full, challenges[i]);
  }
  return running;
}

// The x with f(x) = target for an affine f, checked; none when f is not affine or constant.
std::optional<B128> solve_affine(const std::function<std::optional<B128>(B128)>& f, B128 target) {
  const std::optional<B128> f0 = f(B128()), f1 = f(B128::one());
  if (!f0 || !f1 || *f0 == *f1) return std::nullopt;
  const B128 x = (target + *f0) * inv(*f0 + *f1);
  const std::optional<B128> fx = f(x);
  if (!fx || *fx != target) return std::nullopt;
  return x;
}

// What the verifier knows of table t, read from the library's plan.
TableView table_view(const Program& program, const Instance& instance, const ProofPlan& plan,
                     size_t t, const BusChallenges& buses, bool zero_knowledge) {
  const bool main = t == plan.chiplet_count();
  const ChipletDef* def = main ? nullptr : &program.chiplet_defs[t];
  TableView v;
  v.ast = main ? &program.constraint_ast : &def->constraint_ast;
  v.boundaries = main ? program.boundary_constraints : def->boundary_constraints;
  v.fixed = main ? program.fixed_columns : def->fixed_columns;
  v.endpoints = main ? program.permutation_checks : def->permutation_checks;
  v.plans = plan.table_emit_rank_plans(t);
  if (main) v.public_inputs = instance.public_inputs;
  v.num_vars = plan.sites[t].num_vars;
  v.degree = plan.sites[t].degree;
  v.width = plan.pool.layouts[t].plan.total_width();
  v.virtual_width =
      main ? program.virtual_column_layout.size() : def->effective_virtual_layout().size();
  v.blinds = zero_knowledge ? plan.sites[t].blind_units : 0;
  v.masked = zero_knowledge;
  v.gamma = buses.gamma;
  v.beta = buses.beta;
  v.r_bus = &buses.lookup_points;
  return v;
}

// The deviating table's claim on its endpoint's bus takes whatever the bus's claims leave
// unbalanced.
void balance_bus(LogUpCommitment& logup, const Deviation& d) {
  if (d.table >= logup.preps.size() || !logup.preps[d.table]) return;
  NamedValue& claim = logup.preps[d.table]->claims.at(d.endpoint);
  B128 sum;
  for (const std::optional<LogUpPrep>& prep : logup.preps)
    if (prep)
      for (const NamedValue& c : prep->claims)
        if (c.bus_id == claim.bus_id) sum += c.value;
  claim.value += sum;
}

// Everything one table proof needs besides its context and prep.
struct TableInputs {
  const Program* program = nullptr;
  const Instance* instance = nullptr;
  const ProofPlan* plan = nullptr;
  const BusChallenges* buses = nullptr;
  const KernelRegistry* registry = nullptr;
  bool zero_knowledge = false;
  OneTimePad* pad = nullptr;
};

// The four steps of a table proof; with `d`, the deviating table's.
Result<ProvedTable> prove_table_steps(const TableInputs& in, const TableContext& ctx, size_t t,
                                      std::span<const PolyVariant> constraint_sources,
                                      std::span<const PolyVariant> sources,
                                      std::optional<LogUpPrep> prep, Transcript& transcript,
                                      const Deviation* d) {
  ZINTRA_TRY_ASSIGN(
      TableZerocheck zc,
      open_table_zerocheck(ctx, transcript, in.zero_knowledge, constraint_sources, sources,
                           std::move(prep), *in.buses, *in.registry, {}, in.pad));
  const MaskingSite& site = in.plan->sites[t];
  OneTimePad zeros = zero_pad(site.num_vars * site.degree);
  OneTimePad* rounds_pad = in.pad;
  if (d != nullptr && rounds_pad == nullptr && d->lie != Lie::RoundValues) rounds_pad = &zeros;
  const uint64_t first_mask = rounds_pad != nullptr ? rounds_pad->pos : 0;
  ZINTRA_TRY_ASSIGN(SumcheckOutput out, prove_table_zerocheck(zc, transcript, {}, rounds_pad));
  TableValues values = table_values(zc, out);
  if (d == nullptr || d->lie == Lie::RoundValues || d->lie == Lie::FinalValue ||
      d->lie == Lie::LogUpClaim)
    return publish_table_values(std::move(zc), std::move(out), std::move(values), transcript,
                                in.pad);

  // The running claim the unmasked rounds reach, from the unmasked claims.
  B128 start, a = zc.logup_coefficient;
  if (zc.prep)
    for (const NamedValue& claim : zc.prep->claims) {
      start += a * to_internal(claim.value);
      a *= zc.proof.alpha;
    }
  std::span<const B128> masks;
  if (in.pad != nullptr)
    masks = std::span<const B128>(in.pad->entries).subspan(first_mask, in.pad->pos - first_mask);
  const B128 end = chain_end(start, out.round_polys, masks, out.challenges);
  const TableView view =
      table_view(*in.program, *in.instance, *in.plan, t, *in.buses, in.zero_knowledge);
  const TableChallenges challenges{zc.proof.alpha, zc.proof.zerocheck_point, out.challenges};
  auto final_value = [&]() -> std::optional<B128> {
    const FinalValue f = table_final_value(view, values.claimed, values.h_evals, challenges);
    if (!f.error.empty()) return std::nullopt;
    return f.value;
  };
  auto solve = [&](B128& value) -> Status {
    const std::optional<B128> x = solve_affine(
        [&](B128 v) {
          value = v;
          return final_value();
        },
        end);
    if (!x) return ProverError::protocol("deviation", "the relation does not solve for it");
    value = *x;
    return {};
  };
  if (d->lie == Lie::HEval) ZINTRA_TRY(solve(values.h_evals.at(d->endpoint)));
  if (d->lie == Lie::ClaimedValue) ZINTRA_TRY(solve(values.claimed.at(d->column)));
  const std::optional<B128> honest = final_value();
  const B128 eq = eq_at(challenges.z, challenges.r);
  ZINTRA_TRY_ASSIGN(
      ProvedTable proved,
      publish_table_values(std::move(zc), std::move(out), std::move(values), transcript, in.pad));
  if (d->lie == Lie::ProductTriple) {
    // The first Mul node adds its product once to the first root: its c takes the deficit.
    if (!honest || proved.proof.product_triples.empty() || eq.is_zero())
      return ProverError::protocol("deviation", "no product wire to take the lie");
    HadamardWire& w = proved.proof.product_triples[0];
    w.c += (end + *honest) * inv(eq);
    if (w.b.is_zero()) return ProverError::protocol("deviation", "the product's b is zero");
    w.a = w.c * inv(w.b);
  }
  return proved;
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
  bind_statement(program, instance, witness, r.plan, config, transcript);
  ZINTRA_TRY_ASSIGN(TraceCommitment trace,
                    commit_trace(witness, r.plan, config, seed, transcript, {}));
  {
    const Wiped<PadSeed> seed_copy(seed);
    ZINTRA_TRY_ASSIGN(r.pads, commit_pads(r.plan.sites, r.plan.pool.max_num_vars(), transcript,
                                          config, *seed_copy, {}));
  }
  ZINTRA_TRY_ASSIGN(r.buses, draw_bus_challenges(program, instance, witness, transcript));
  ZINTRA_TRY_ASSIGN(ExpandedTables expanded, expand_traces(program, witness));
  const std::vector<LogUpTable> bus_tables =
      logup_tables(expanded.constraint_sources, program.chiplet_defs, program.permutation_checks,
                   r.plan.emit_rank_plans);
  ZINTRA_TRY_ASSIGN(
      LogUpCommitment logup,
      commit_logup_h_tables(bus_tables, r.plan.pool, trace.seeds, r.buses, transcript, config, {}));
  if (deviation && deviation->lie != Lie::RoundValues) balance_bus(logup, *deviation);

  const KernelRegistry registry = KernelRegistry::with_builtins();
  OneTimePad* const pad = r.pads ? &r.pads->pads : nullptr;
  r.chiplet_instances = chiplet_instances(witness);
  const TableInputs in{&program, &instance, &r.plan, &r.buses, &registry, config.zero_knowledge,
                       pad};
  const size_t n = r.plan.chiplet_count();
  for (size_t t = 0; t <= n; ++t) {
    const TableContext ctx =
        t < n ? chiplet_table_context(t, program, r.chiplet_instances, r.plan, trace.seeds)
              : main_table_context(program, instance, r.plan, trace.seeds);
    std::optional<LogUpPrep> prep = std::move(logup.preps[t]);
    logup.preps[t].reset();
    const Deviation* d = deviation && deviation->table == t ? &*deviation : nullptr;
    ZINTRA_TRY_ASSIGN(ProvedTable proved,
                      prove_table_steps(in, ctx, t, expanded.constraint_sources[t],
                                        expanded.sources[t], std::move(prep), transcript, d));
    r.tables.push_back(std::move(proved.proof));
    logup.preps[t] = std::move(proved.prep);
  }
  r.p0 = pad ? pad->pos : 0;

  ZINTRA_TRY_ASSIGN(r.eval, prepare_eval_batch(r.plan.pool, r.tables, expanded.sources, logup,
                                               trace.seeds, config, transcript, {}, pad));
  ZINTRA_TRY_ASSIGN(TraceOpening opening,
                    open_trace(trace, witness, r.plan, config, transcript, {}));
  if (logup.tree) {
    const HTablePool h_pool(logup, r.plan.pool, config);
    ZINTRA_TRY_ASSIGN(r.sections.h_opening,
                      open_pooled_h_tables(*logup.tree, opening.indices, trace.codeword_len,
                                           logup.pooled.size(), h_pool, {}));
    r.sections.h_root = logup.tree->root();
  }
  r.sections.trace_root = trace.root;
  r.sections.trace_opening = std::move(opening.opening);
  r.sections.chiplet_rows = chiplet_rows(witness);

  if (r.pads) {
    ZINTRA_TRY_ASSIGN(r.outer, pool_outer_record(r));
    out.pad.assign(r.pads->pads.entries.begin(), r.pads->pads.entries.end());
    for (const TableProof& p : r.tables)
      out.wires.insert(out.wires.end(), p.product_triples.begin(), p.product_triples.end());
    out.wires.insert(out.wires.end(), r.outer->ring_triples.begin(), r.outer->ring_triples.end());
    ZINTRA_TRY(prove_outer_section(r, transcript, config, seed, {}));
  }
  ProofSections& sections = r.sections;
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
  auto copy = [&](const ColumnTrace& trace, bool spoil) {
    ColumnTrace out = ColumnTrace::create(trace.num_vars()).value();
    for (size_t c = 0; c < trace.num_columns(); ++c) {
      const ColumnData& d = trace.column(c);
      std::vector<uint8_t> bytes(d.bytes().begin(), d.bytes().end());
      if (spoil && c == column) {
        const uint64_t at = row * column_type_bytes(d.col_type()) + byte;
        check(at < bytes.size(), "spoiled_witness: cell past the column");
        bytes[at] ^= mask;
      }
      check(out.push_column(ColumnData::copy_of(d.col_type(), bytes)).ok(),
            "spoiled_witness: column copy");
    }
    return out;
  };
  const size_t n = witness.chiplets.size();
  check(table <= n, "spoiled_witness: table past the pool");
  WitnessSet out{copy(witness.main, table == n), {}};
  for (size_t i = 0; i < n; ++i) out.chiplets.push_back(copy(witness.chiplets[i], table == i));
  return out;
}

}  // namespace zintra::test
