/*
 * Proves one table in four steps that share a TableZerocheck: open the zerocheck, run its
 * sumcheck, evaluate the columns at the resulting point, publish those values. Opening absorbs the
 * LogUp claims, draws alpha and the point, and joins constraint, boundary, blind and LogUp terms
 * into one problem under rising powers of alpha. With a one-time pad, the claims, the sumcheck,
 * the h evaluations and the claimed values take its entries in that order. The order of pad
 * entries and transcript calls must not change; work that touches neither may run beside them.
 */
#include "prover/table_prover.h"

#include <algorithm>
#include <bit>
#include <memory>
#include <utility>
#include <vector>

#include "chiplets/selection.h"
#include "core/abort.h"
#include "core/parallel.h"
#include "core/wiping.h"
#include "crypto/mask_prg.h"
#include "field/basis.h"
#include "logup/bus_columns.h"
#include "logup/embed.h"
#include "logup/rank_clock.h"
#include "logup/records.h"
#include "multilinear/eq_table.h"
#include "multilinear/split_eq_tables.h"
#include "prover/witness_check.h"
#include "reduction/claim_mask.h"
#include "statement/bit_sums.h"
#include "statement/lowered_constraints.h"
#include "statement/lowering.h"
#include "statement/problem_terms.h"
#include "statement/table_shape.h"
#include "sumcheck/prove.h"

namespace zintra {
namespace {

std::optional<TableKey> table_key(const KernelRegistry& registry, const Program& program) {
  return main_table_key(registry, program);
}

std::optional<TableKey> table_key(const KernelRegistry& registry, const ChipletDef& def) {
  return chiplet_table_key(registry, def);
}

KernelList select_kernels(const KernelRegistry& registry, const Program& program,
                          const std::optional<TableKey>& key, const CompiledConstraints& c) {
  return select_main_table_kernels(registry, program, key, program.constraint_ast, c.column_sources,
                                   c.root_coefficients, c.root_term_offsets);
}

KernelList select_kernels(const KernelRegistry& registry, const ChipletDef& def,
                          const std::optional<TableKey>& key, const CompiledConstraints& c) {
  return select_chiplet_table_kernels(registry, def, key, def.constraint_ast, c.column_sources,
                                      c.root_coefficients, c.root_term_offsets);
}

// Position of the next unused entry, recorded before a part of the proof draws from the pad.
// Without a pad it is 0.
uint32_t pad_position(const OneTimePad* pad) {
  if (pad == nullptr) return 0;
  check(pad->pos <= UINT32_MAX, "one-time pad position past 32 bits");
  return static_cast<uint32_t>(pad->pos);
}

// Adds the next pad entry to every value, in order (internal basis).
Status mask_values(std::span<B128> values, OneTimePad* pad) {
  if (pad == nullptr) return {};
  for (B128& v : values) {
    const std::optional<B128> entry = pad->next();
    // Values before this one are already masked by now, so the span mixes masked and plain values;
    // the callers leave before they store or absorb it.
    if (!entry) return ProverError::protocol("outer", "one-time pad exhausted");
    v += *entry;
  }
  return {};
}

// Adds the boundary terms c (column + v) eq(row, x), one power of alpha per constraint.
Status add_boundary_terms(ProblemTerms& problem, const TableStatement& statement,
                          std::span<const PolyVariant> constraint_sources, uint64_t n, B128 alpha,
                          B128& c) {
  const uint64_t rows = uint64_t{1} << n;
  // c comes in as the power for the first boundary constraint and goes out one power past the
  // last, where the caller carries on with the blinds. Without boundary constraints it stays as it
  // was.
  for (const BoundaryConstraint& b : statement.boundary_constraints) {
    if (b.row_idx >= rows)
      return ProverError::protocol("boundary", "boundary row_idx exceeds trace height");
    if (b.col_idx >= constraint_sources.size())
      return ProverError::protocol("boundary", "boundary col_idx exceeds trace width");
    B128 value;
    if (const auto* k = std::get_if<BoundaryTarget::Constant>(&b.target.target)) {
      value = k->value;
    } else {
      const uint64_t i = std::get<BoundaryTarget::PublicInput>(b.target.target).index;
      if (i >= statement.instance->public_inputs.size())
        return ProverError::protocol("boundary", "public_input_idx out of bounds");
      value = statement.instance->public_inputs[i];
    }
    const B128 v = to_internal(value);
    // eq at a row's own bits is one on that row and zero on the others, so the sum over the table
    // keeps the constraint at row_idx alone.
    const PolyVariant at_row =
        PolyVariant::ScaledEq(B128::one(), int_bits_as_elements(b.row_idx, n));
    // A term is a coefficient times a product of sources, so the sum column + v needs two terms: c
    // column eq and c v eq. They cancel when the cell equals v.
    problem.add_term(c, {constraint_sources[b.col_idx], at_row});
    problem.add_term(c * v, {at_row});
    c *= alpha;
  }
  return {};
}

// to_canonical_batch in runs of 4,096 values over the pool.
void to_canonical_pooled(std::span<const B128> in, std::span<B128> out) {
  constexpr size_t RUN = 4096;
  check(in.size() == out.size(), "to_canonical_pooled: lengths differ");
  // 10,000 values make 3 runs, starting at 0, 4,096 and 8,192, the last one 1,808 long; no values
  // make no runs. The runs do not overlap, so workers write to out without locks.
  parallel_for(0, (in.size() + RUN - 1) / RUN, 1, [&](size_t r0, size_t r1) {
    const size_t a = r0 * RUN, b = std::min(in.size(), r1 * RUN);
    to_canonical_batch(in.subspan(a, b - a), out.subspan(a, b - a));
  });
}

// The kernel key and the kernels of the context's table: the main table's or a chiplet's.
std::optional<TableKey> context_table_key(const KernelRegistry& registry, const TableContext& ctx) {
  return ctx.is_main() ? table_key(registry, *ctx.program) : table_key(registry, *ctx.chiplet);
}

KernelList context_kernels(const KernelRegistry& registry, const TableContext& ctx,
                           const std::optional<TableKey>& key, const CompiledConstraints& c) {
  return ctx.is_main() ? select_kernels(registry, *ctx.program, key, c)
                       : select_kernels(registry, *ctx.chiplet, key, c);
}

// The source values at r and at the next row: the first `count` of each half of the claimed
// values.
WipedVector<B128> claimed_run(std::span<const B128> claimed, size_t first, size_t count) {
  check(first + count <= claimed.size(), "claimed values shorter than the table's sources");
  return {claimed.begin() + static_cast<ptrdiff_t>(first),
          claimed.begin() + static_cast<ptrdiff_t>(first + count)};
}

// Runs the steps for either kind of table. An error in a step ends it early, but a failed witness
// check does not: its status travels in the result, where the caller must read it.
Result<ProvedTable> prove_table(const TableContext& ctx, Transcript& transcript,
                                bool zero_knowledge,
                                std::span<const PolyVariant> constraint_sources,
                                std::span<const PolyVariant> sources, std::optional<LogUpPrep> prep,
                                const BusChallenges& challenges, const KernelRegistry& registry,
                                CancelFlag cancel, OneTimePad* pad) {
  ZINTRA_TRY_ASSIGN(
      TableZerocheck zc,
      open_table_zerocheck(ctx, transcript, zero_knowledge, constraint_sources, sources,
                           std::move(prep), challenges, registry, cancel, pad));
  ZINTRA_TRY_ASSIGN(SumcheckOutput out, prove_table_zerocheck(zc, transcript, cancel, pad));
  CancelPoints column_polls(cancel);
  TableValues values = table_values(zc, out, &column_polls);
  // table_values reports a cancel through the polls and not through its result, so the status has
  // to be read before the values are used.
  ZINTRA_TRY(column_polls.status());
  // The check needs the zerocheck, the sumcheck output and the unmasked values, which the
  // publishing step below moves away, so it cannot come later.
  Status witness;
  if (ctx.check_witness)
    witness = check_table_witness(zc, constraint_sources, out, values, pad, cancel);
  ZINTRA_TRY_ASSIGN(ProvedTable proved, publish_table_values(std::move(zc), std::move(out),
                                                             std::move(values), transcript, pad));
  proved.witness = std::move(witness);
  return proved;
}

}  // namespace

// Builds the zerocheck up to the point where its sumcheck can run. The returned object keeps
// pointers to ctx and challenges, so both must live until the table's values are published.
Result<TableZerocheck> open_table_zerocheck(
    const TableContext& ctx, Transcript& transcript, bool zero_knowledge,
    std::span<const PolyVariant> constraint_sources, std::span<const PolyVariant> sources,
    std::optional<LogUpPrep> prep, const BusChallenges& challenges, const KernelRegistry& registry,
    CancelFlag cancel, OneTimePad* pad) {
  if (cancel_requested(cancel)) return ProverError::cancelled();
  const TableStatement& statement = ctx.statement;
  const std::span<const PermutationCheck> endpoints = statement.bus_endpoints;
  if (prep.has_value() != !endpoints.empty())
    return ProverError::invariant_violation("LogUp prep present iff the table carries a bus");
  check(statement.instance != nullptr && ctx.seed != nullptr && ctx.layout != nullptr &&
            ctx.site != nullptr,
        "table context without its instance, seed, layout or masking site");
  const uint64_t rows = statement.instance->num_rows;
  // Zero rows fail here as well, since zero has no single set bit. A height of 8 gives n = 3
  // variables.
  check(std::has_single_bit(rows), "table height is not a power of two");
  const uint64_t n = static_cast<uint64_t>(std::countr_zero(rows));
  const SlotLayout& layout = *ctx.layout;
  const RingSwitchPlan& plan = layout.plan;

  TableZerocheck zc(*ctx.seed);
  zc.ctx = &ctx;
  zc.sources = sources;
  zc.challenges = &challenges;
  zc.prep = std::move(prep);
  TableProof& proof = zc.proof;
  if (zc.prep) {
    ZINTRA_TRY_ASSIGN(zc.generated,
                      build_bus_clock_columns(endpoints, ctx.emit_rank_plans, rows, cancel));
  }

  proof.pad_positions.logup_claims = pad_position(pad);
  if (zc.prep) {
    ZINTRA_TRY_ASSIGN(proof.logup_claims, mask_claimed_values(zc.prep->claims, pad));
  }
  // The claims enter the transcript before alpha is drawn. The other way round, claims could be
  // chosen to fit alpha. A table without a bus passes an empty list.
  absorb_logup_claims(transcript, proof.logup_claims);

  const uint64_t blind_count = plan.blind_unit_count();
  zc.blinds.resize(blind_count);
  zc.blind_sources.reserve(blind_count);
  // A tall table's blind columns take a while to fill and draw: they are polled per chunk.
  CancelPoints blind_points(cancel);
  for (uint64_t j = 0; j < blind_count; ++j) {
    if (blind_points.stop()) break;
    resize_polled(zc.blinds[j], rows, blind_points);
    if (blind_points.stopped()) break;
    // Stream numbers for the blinds follow those of the slots: with 10 slots, blind 0 uses 10 and
    // blind 1 uses 11.
    draw_blinds(zc.prg, layout.slot_count() + j, zc.blinds[j], &blind_points);
    zc.blind_sources.push_back(PolyVariant::Values(zc.blinds[j]));
  }
  ZINTRA_TRY(blind_points.status());

  proof.alpha = transcript.challenge("alpha");
  const B128 alpha = proof.alpha;
  Transcript::Challenges draws = transcript.challenges(n);
  proof.zerocheck_point.reserve(n);
  for (uint64_t i = 0; i < n; ++i) {
    const std::optional<B128> z = draws.next();
    if (!z) return ProverError::field_too_large(16, 32);
    proof.zerocheck_point.push_back(*z);
  }

  if (constraint_sources.size() != ctx.virtual_width())
    return ProverError::protocol("air", "virtual trace width mismatch");
  const ConstraintAst& ast = *statement.ast;
  // The table's kernel key depends on its definition alone: it is read on another worker
  // (unless it was read ahead) while the calling thread, which runs join's second function,
  // compiles the constraints (or binds the ones lowered ahead).
  std::optional<Result<CompiledConstraints>> compiling;
  std::optional<TableKey> key;
  // Each function writes one variable of its own, key or compiling, and both are read after join
  // returns, so neither needs a lock.
  join([&] { key = ctx.key ? *ctx.key : context_table_key(registry, ctx); },
       [&] {
         const EqSpec eq{B128::one(), proof.zerocheck_point};
         compiling.emplace(ctx.lowered
                               ? bind_lowered_constraints(std::move(*ctx.lowered), eq, alpha)
                               : compile_constraints(ast, constraint_sources, eq, alpha));
       });
  ZINTRA_TRY_ASSIGN(zc.compiled, std::move(*compiling));
  if (cancel_requested(cancel)) return ProverError::cancelled();
  const CompiledConstraints& compiled = *zc.compiled;
  SumcheckProblem& problem = zc.compiled->problem;

  // The kernels read the compiled column map, coefficients and offsets only, never the
  // problem's terms: they are built while the boundary, blind and LogUp terms are added.
  Status terms_added;
  join([&] { zc.kernels = context_kernels(registry, ctx, key, compiled); },
       [&] {
         terms_added = [&]() -> Status {
           // The first powers of alpha are left to the constraint roots. With 3 roots, 2 boundary
           // constraints and 1 blind, the boundaries take alpha^3 and alpha^4, the blind alpha^5,
           // and LogUp starts at alpha^6.
           B128 c = B128::one();
           for (size_t i = 0; i < ast.roots.size(); ++i) c *= alpha;
           ProblemTerms added(problem);
           ZINTRA_TRY(add_boundary_terms(added, statement, constraint_sources, n, alpha, c));
           if (zero_knowledge) {
             // A blind column enters twice under one coefficient, as it is and moved by a row. The
             // claimed sum gets no share for the pair.
             for (uint64_t j = 0; j < blind_count; ++j) {
               added.add_term(c, {zc.blind_sources[j]});
               added.add_term(c, {PolyVariant::ValuesNextRow(zc.blinds[j])});
               c *= alpha;
             }
           }
           zc.logup_coefficient = c;
           if (!zc.prep) return {};
           check(problem.eq_source.has_value() && *problem.eq_source < problem.sources.size(),
                 "compiled zerocheck without its eq source");
           // A copy, so it stays valid if adding terms makes the problem's source list grow.
           const PolyVariant eq = problem.sources[*problem.eq_source];
           LogUpTerms terms;
           terms.endpoints = endpoints;
           terms.sources = constraint_sources;
           terms.prep = &*zc.prep;
           terms.generated = zc.generated;
           terms.eq = &eq;
           terms.first_coefficient = c;
           terms.alpha = alpha;
           terms.challenges = &challenges;
           terms.num_vars = n;
           ZINTRA_TRY_ASSIGN(zc.h_sources, embed_logup_into_v_poly(added, terms));
           // Claim k is weighted by c alpha^k, from the same c that the LogUp terms start with:
           // claims v0 and v1 add c v0 + c alpha v1. No other step here adds to the claimed sum.
           B128 a = c;
           for (const NamedValue& claim : proof.logup_claims) {
             zc.claimed_sum += a * to_internal(claim.value);
             a *= alpha;
           }
           return {};
         }();
       });
  ZINTRA_TRY(std::move(terms_added));
  if (cancel_requested(cancel)) return ProverError::cancelled();

  size_t degree = 0;
  for (const SumcheckTerm& t : problem.terms) degree = std::max(degree, t.source_indices.size());
  if (degree > MAX_TABLE_DEGREE)
    return ProverError::protocol("sumcheck",
                                 "sumcheck degree exceeds the interpolation stack bound");
  // Every round sends the table's degree bound in values, the count the pad and a verifier
  // expect, even when the terms lowered here are all shorter.
  problem.min_degree = ctx.site->degree;
  return zc;
}

// Can run once per opened zerocheck: it moves the kernels out, and with a background the compiled
// problem too.
Result<SumcheckOutput> prove_table_zerocheck(TableZerocheck& zc, Transcript& transcript,
                                             CancelFlag cancel, OneTimePad* pad) {
  check(zc.ctx != nullptr && zc.compiled.has_value(), "table zerocheck opened before it runs");
  const TableContext& ctx = *zc.ctx;
  zc.proof.pad_positions.sumcheck = pad_position(pad);
  std::shared_ptr<void> state;
  ZINTRA_TRY_ASSIGN(SumcheckOutput out,
                    prove_sumcheck(zc.compiled->problem, transcript, std::move(zc.kernels), cancel,
                                   pad, zc.claimed_sum, ctx.background ? &state : nullptr));
  // Without a pad the value sent as the final value is the problem's value at the point.
  if (ctx.check_witness) {
    // With a pad the final value sent is masked, so the plain value is worked out from the final
    // evaluations. This has to happen while the compiled problem is still here, as it may be
    // handed off below.
    zc.value_at_point = pad == nullptr ? to_internal(out.final_value)
                                       : problem_value(zc.compiled->problem, out.final_evals);
  }
  // A wide table's sumcheck state and compiled problem (tens of thousands of sources and
  // terms, each owning small lists) take milliseconds to free: with a background, the pool
  // frees them beside the rest of the proof, the state first (it reads the problem).
  if (ctx.background) {
    ctx.background->run([state = std::move(state), compiled = std::make_shared<CompiledConstraints>(
                                                       std::move(*zc.compiled))]() mutable {
      state.reset();
      compiled.reset();
    });
    // Moving out of an optional's value leaves the optional engaged, so it is emptied by hand; the
    // later reset in table_values then has nothing to free.
    zc.compiled.reset();
  }
  return out;
}

// Evaluates the table's columns at the sumcheck point, for the row itself and for the next row. It
// also drops the compiled problem, so whatever reads that problem must run before.
TableValues table_values(TableZerocheck& zc, const SumcheckOutput& out, CancelPoints* cancel) {
  check(zc.ctx != nullptr, "table values of an unopened zerocheck");
  const TableContext& ctx = *zc.ctx;
  const SlotLayout& layout = *ctx.layout;
  const RingSwitchPlan& plan = layout.plan;
  const uint64_t rows = ctx.statement.instance->num_rows;
  const BitSumTables eq_tables(out.challenges);

  // The trace's, the blinds' and the h columns' pairs in one pass over the pool, beside the
  // ring blind's and the release of the compiled problem when no background took it.
  std::vector<PolyVariant> h_columns;
  if (zc.prep) h_columns = ranges_to_value_sources(zc.prep->h_values, zc.prep->column_ranges);
  const std::span<const PolyVariant> column_lists[] = {zc.sources, zc.blind_sources, h_columns};
  std::vector<EvalPairs> column_pairs;
  EvalPairs ring_pairs;
  join([&] { column_pairs = eval_bit_columns(column_lists, eq_tables, cancel); },
       [&] {
         // The ring blind is summed straight from the generator by stream number, with no stored
         // column passed. It takes the last blind's number: with 10 slots and 3 blind columns that
         // is 12.
         if (plan.has_ring_blind_unit())
           ring_pairs = ring_switch_bit_sums(zc.prg, layout.slot_count() + plan.blind_columns - 1,
                                             rows, eq_tables, cancel);
         zc.compiled.reset();
       });
  const EvalPairs& source_pairs = column_pairs[0];
  const EvalPairs& blind_pairs = column_pairs[1];
  const EvalPairs& h_pairs = column_pairs[2];

  check(zc.h_sources.size() == ctx.statement.bus_endpoints.size(), "one h source per bus endpoint");
  TableValues values;
  values.h_evals.reserve(zc.h_sources.size());
  // The sumcheck has already evaluated the h columns at the point, so these values come from its
  // final evaluations; of h_pairs only the next-row values are used.
  for (const uint64_t source : zc.h_sources) {
    check(source < out.final_evals.size(), "h source index past the zerocheck's sources");
    values.h_evals.push_back(out.final_evals[source]);
  }
  // claimed holds the values at the point, then those at the next row, each half in the order
  // sources, blinds, ring blind, h. With 5 sources, 2 blinds, no ring blind and 3 h columns the
  // width is 10: the h values sit at 7 to 9 and the next-row half starts at 10.
  const uint64_t width = plan.total_width();
  WipedVector<B128>& claimed = values.claimed;
  claimed.reserve(2 * width);
  for (const EvalPair& p : source_pairs) claimed.push_back(p.eval);
  for (const EvalPair& p : blind_pairs) claimed.push_back(p.eval);
  for (const EvalPair& p : ring_pairs) claimed.push_back(p.eval);
  claimed.insert(claimed.end(), values.h_evals.begin(), values.h_evals.end());
  for (const EvalPair& p : source_pairs) claimed.push_back(p.next_eval);
  for (const EvalPair& p : blind_pairs) claimed.push_back(p.next_eval);
  for (const EvalPair& p : ring_pairs) claimed.push_back(p.next_eval);
  for (const EvalPair& p : h_pairs) claimed.push_back(p.next_eval);
  check(claimed.size() == 2 * width, "claimed values differ from the plan's width");
  return values;
}

// Publishes the h evaluations and then the claimed values, masked if there is a pad, and assembles
// the finished proof. The first three arguments come by value because their contents are moved out
// or overwritten.
Result<ProvedTable> publish_table_values(TableZerocheck zc, SumcheckOutput out, TableValues values,
                                         Transcript& transcript, OneTimePad* pad) {
  check(zc.ctx != nullptr && zc.challenges != nullptr, "table values published unopened");
  const TableContext& ctx = *zc.ctx;
  const TableStatement& statement = ctx.statement;
  const std::span<const PermutationCheck> endpoints = statement.bus_endpoints;
  TableProof& proof = zc.proof;
  proof.sumcheck = {out.final_value, std::move(out.round_polys)};
  proof.eval_point = std::move(out.challenges);
  check(values.h_evals.size() == endpoints.size(), "one h evaluation per bus endpoint");
  check(values.claimed.size() == 2 * ctx.layout->plan.total_width(),
        "claimed values differ from the plan's width");

  // The product triples read the point's values only: they are evaluated while the pad and
  // the transcript take the h and claimed values, in their order. Errors come in the order of
  // the steps: h masking, triples, claimed masking.
  WipedVector<B128> current, next;
  // These copies must be made before join: its second function masks values.claimed in place while
  // the first still needs the plain source values. The next-row half starts at the middle, index
  // 10 of 20.
  if (pad != nullptr) {
    current = claimed_run(values.claimed, 0, zc.sources.size());
    next = claimed_run(values.claimed, values.claimed.size() / 2, zc.sources.size());
  }
  std::optional<Result<HadamardWires>> triples;
  Status h_masked, claimed_masked;
  // The first function reads values.h_evals and the evaluation point, so the second must not write
  // to either. The second alone touches the pad and the transcript, so their order does not depend
  // on timing.
  join(
      [&] {
        if (pad == nullptr) return;
        LogUpTripleInputs in;
        in.ast = statement.ast;
        in.endpoints = endpoints;
        in.plans = ctx.emit_rank_plans;
        in.current = current;
        in.next = next;
        in.h_evals = values.h_evals;
        in.beta = zc.challenges->beta;
        in.point = proof.eval_point;
        triples.emplace(evaluate_logup_h_claims(in));
      },
      [&] {
        proof.pad_positions.h_evals = pad_position(pad);
        // Masked in a copy, as the triples are computed from the plain values.h_evals at the same
        // time.
        WipedVector<B128> published_h = values.h_evals;  // unmasked until every entry is added
        h_masked = mask_values(published_h, pad);
        if (!h_masked.ok()) return;
        proof.h_evals.reserve(endpoints.size());
        for (size_t j = 0; j < endpoints.size(); ++j)
          proof.h_evals.push_back({endpoints[j].bus_id, to_canonical(published_h[j])});
        absorb_logup_h_evals(transcript, proof.h_evals);

        WipedVector<B128>& claimed = values.claimed;
        proof.pad_positions.claimed_values = pad_position(pad);
        claimed_masked = mask_values(claimed, pad);
        if (!claimed_masked.ok()) return;
        // The proof keeps the claimed values in the internal basis, while the transcript takes
        // them in the canonical one. The h evaluations are stored in the canonical basis.
        proof.claimed_values.assign(claimed.begin(), claimed.end());
        std::vector<B128> published(claimed.size());
        to_canonical_pooled(claimed, published);
        transcript.absorb_elements("claimed_val", published);
      });
  ZINTRA_TRY(std::move(h_masked));
  if (triples) {
    ZINTRA_TRY_ASSIGN(proof.product_triples, std::move(*triples));
  }
  ZINTRA_TRY(std::move(claimed_masked));

  proof.emit_rank_plans = ctx.emit_rank_plans;
  proof.masking_site = *ctx.site;
  proof.statement = statement;
  // The last field stays at its default here; prove_table sets the witness status after this
  // returns.
  return ProvedTable{std::move(proof), std::move(zc.prep), {}};
}

Result<ProvedTable> prove_main_table(const TableContext& ctx, Transcript& transcript,
                                     bool zero_knowledge,
                                     std::span<const PolyVariant> constraint_sources,
                                     std::span<const PolyVariant> sources,
                                     std::optional<LogUpPrep> prep, const BusChallenges& challenges,
                                     const KernelRegistry& registry, CancelFlag cancel,
                                     OneTimePad* pad) {
  // prove_table tells the two kinds of table apart by ctx.program alone, so without this check a
  // chiplet's context would be proved as a chiplet table.
  check(ctx.program != nullptr, "prove_main_table: the context is not the main table's");
  return prove_table(ctx, transcript, zero_knowledge, constraint_sources, sources, std::move(prep),
                     challenges, registry, cancel, pad);
}

Result<ProvedTable> prove_chiplet_table(
    const TableContext& ctx, Transcript& transcript, bool zero_knowledge,
    std::span<const PolyVariant> constraint_sources, std::span<const PolyVariant> sources,
    std::optional<LogUpPrep> prep, const BusChallenges& challenges, const KernelRegistry& registry,
    CancelFlag cancel, OneTimePad* pad) {
  check(ctx.chiplet != nullptr, "prove_chiplet_table: the context is not a chiplet table's");
  return prove_table(ctx, transcript, zero_knowledge, constraint_sources, sources, std::move(prep),
                     challenges, registry, cancel, pad);
}

}  // namespace zintra
