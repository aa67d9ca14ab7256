/*
 * Runs the batched evaluation proof over pools of tables of different heights and rederives its
 * output by slow, direct formulas. make_pool lays the tables out and the pool hands the prover its
 * inputs; replay then walks a second transcript through the same absorbs and squeezes, recomputing
 * challenges, sumcheck rounds, masters and the tensor row from the tables. Both transcripts begin
 * with started(), so a last squeeze shows whether they took in the same records in the same order.
 * Further tests cover one-time pads, rejected inputs, cancellation and thread counts.
 */
#include "reduction/eval_batch.h"

#include <gtest/gtest.h>

#include "core/parallel.h"
#include "field/basis.h"
#include "field/felt16.h"
#include "reduction/masked_claim.h"
#include "reduction/ring_table.h"
#include "sumcheck/interpolation.h"
#include "support/cancel_positions.h"
#include "testkit/eval_replay.h"

namespace zintra {
namespace {

using test_support::eq_naive;
using test_support::RingColumnSpec;
using test_support::RingTable;
using test_support::Rng;

const std::vector<RingColumnSpec> PACKED = {{ColumnType::B32, false},
                                            {ColumnType::B8, true},
                                            {ColumnType::B64, false},
                                            {ColumnType::B16, true}};
const std::vector<RingColumnSpec> WHOLE = {{ColumnType::B32, false}, {ColumnType::B128, false}};

// t is the log2 of the table's row count and h its number of h columns; t may lie below, at or
// above the pool's b.
struct TableSpec {
  std::vector<RingColumnSpec> columns;
  uint64_t t, blinds, h;
};

// A pool of tables over 2^b rows with their fixtures.
struct Pool {
  PoolPlan plan;
  std::vector<RingTable> tables;
  Config config;

  // The inputs refer to the tables' points and columns through spans, so the pool must outlive
  // them.
  std::vector<EvalTableInput> inputs() const {
    std::vector<EvalTableInput> out;
    for (const RingTable& t : tables) out.push_back(t.input());
    return out;
  }
};

Pool make_pool(const std::vector<TableSpec>& specs, uint64_t b, uint64_t support) {
  std::vector<RingSwitchPlan> plans;
  for (const TableSpec& s : specs)
    plans.push_back(test_support::ring_plan(s.columns, s.blinds, s.h));
  std::vector<PoolTable> pt;
  // Pointers into plans are taken only once it is complete; a later push_back could reallocate it
  // and leave them dangling.
  for (size_t i = 0; i < specs.size(); ++i) pt.push_back({&plans[i], specs[i].t});
  Pool pool;
  pool.plan = PoolPlan::build(pt, b);
  for (size_t i = 0; i < specs.size(); ++i)
    pool.tables.push_back(
        test_support::make_ring_table_on(specs[i].columns, pool.plan.layouts[i], 40 + i));
  // Support n (rate 1/4) or, with many queries and no support, 0.
  pool.config.num_queries = support == 0 ? 1000 : 1;
  pool.config.ldt_support_size = 0;
  return pool;
}

Transcript started() {
  Transcript t;
  t.absorb_bytes("prefix", std::vector<uint8_t>{1, 2, 3});
  return t;
}

// The multilinear extension straight from its definition, as a sum of eq(x, r) table[x]. The table
// needs 2^r.size() entries, the first coordinates of r belonging to the fastest-running row bits.
B128 mle(std::span<const B128> table, std::span<const B128> r) {
  B128 s;
  for (uint64_t x = 0; x < table.size(); ++x) s += eq_naive(x, r) * table[x];
  return s;
}

// A cell arrives in the low bits of a B128. Types narrower than B64 share the 32-bit lift, and a
// B128 cell is already a full element.
B128 lift_cut(B128 cut, ColumnType t) {
  if (t == ColumnType::B128) return cut;
  if (t == ColumnType::B64) return lift_b64(cut.lo);
  return lift_b32(static_cast<uint32_t>(cut.lo));
}

// Verifier-style replay of the phase on `tr` from the result and the test's own tables.
void replay(const Pool& pool, const EvalBatchResult& res, Transcript& tr, bool padded) {
  const PoolPlan& plan = pool.plan;
  tr.absorb_bytes("eval_batch_start", {});
  EXPECT_EQ(res.eta, b128_from_bytes(tr.squeeze("eval_eta").data()));
  // The tallest gap sets how many rhos are drawn for the whole pool: MIXED at b = 3 has a table of
  // 2^1 rows, hence two.
  ASSERT_EQ(res.rho.size(), plan.max_height_gap());
  for (B128 r : res.rho) EXPECT_EQ(r, b128_from_bytes(tr.squeeze("eval_rho").data()));
  bool packed = false;
  for (const auto& l : plan.layouts) packed |= l.plan.has_packed_units();
  // A single packed unit anywhere in the pool makes all seven rmix challenges be drawn, once and
  // shared by the tables. Without one the transcript skips them entirely.
  ASSERT_EQ(res.rmix.size(), packed ? 7u : 0u);
  for (B128 r : res.rmix) EXPECT_EQ(r, b128_from_bytes(tr.squeeze("eval_rmix").data()));

  const test_support::Challenges ch{to_internal(res.eta), {}, {}};
  std::vector<test_support::Reference> refs;
  std::vector<std::span<const B128>> claimed;
  for (const RingTable& t : pool.tables) {
    test_support::Challenges c = ch;
    // A table folds with a prefix of the shared rhos as long as its own stacking shift, so a table
    // with gap 1 uses rho[0] and one with gap 2 uses both.
    for (uint64_t j = 0; j < t.layout.stacking_shift(); ++j)
      c.rho.push_back(to_internal(res.rho[j]));
    for (B128 r : res.rmix) c.rmix.push_back(to_internal(r));
    refs.push_back(test_support::reference(t, c));
    claimed.push_back(t.claimed);
  }
  auto start = masked_batched_claim(claimed, plan.layouts, res.eta, res.rho, res.rmix);
  ASSERT_TRUE(start.ok());
  if (!padded) {  // the true claim equals the row sum of the tables
    B128 sum;
    // r and p hold the batched whole and packed units, e and t the row weights that go with them.
    // Each table is summed over its own rows, with no scaling for height.
    for (const auto& ref : refs)
      for (size_t x = 0; x < ref.r.size(); ++x) sum += ref.e[x] * ref.r[x] + ref.t[x] * ref.p[x];
    EXPECT_EQ(*start, sum);
  }
  B128 running = *start;
  ASSERT_EQ(res.sumcheck.round_polys.size(), plan.max_num_vars());
  ASSERT_EQ(res.point.size(), plan.max_num_vars());
  for (size_t i = 0; i < res.point.size(); ++i) {
    const auto& p = res.sumcheck.round_polys[i];
    ASSERT_EQ(p.size(), 2u);
    // Two values per round are published. The first of the three is recovered as p[0] plus the
    // running claim, so that the first two add up to that claim, addition being its own inverse
    // here. The round check thus holds by construction, and a wrong round shows up in a later
    // challenge or in the final value.
    const std::vector<B128> sent = {p[0] + to_canonical(running), p[0], p[1]};
    tr.absorb_element_vec("round_poly", sent);
    const B128 r = tr.challenge("challenge_r");
    EXPECT_EQ(r, res.point[i]) << "round " << i;
    running = evaluate_round_poly(sent, r);
  }
  EXPECT_EQ(to_canonical(running), res.sumcheck.final_value);
  tr.absorb_element("final_val", res.sumcheck.final_value);

  // Masters and the final value from the tables at the point.
  std::vector<B128> masters, factors;
  B128 final_value;
  for (size_t t = 0; t < pool.tables.size(); ++t) {
    const uint64_t v = plan.layouts[t].slot_num_vars();
    const std::span<const B128> r = std::span(res.point).first(v);
    B128 factor = B128::one();
    // Tables with fewer variables count as zero outside the rows where the extra variables are 0,
    // and eq(0, r) is r + 1 in this field. In MIXED the third table has four variables and the
    // others three, so those carry the one factor point[3] + 1.
    for (size_t j = v; j < res.point.size(); ++j) factor *= res.point[j] + B128::one();
    factors.push_back(factor);
    const auto& ref = refs[t];
    const B128 head = mle(ref.p, r), tail = mle(ref.r, r);
    // Masters go table by table, packed before whole, and a table without packed units contributes
    // one. The lambda powers of the tensor row below must follow this same order.
    if (plan.layouts[t].plan.has_packed_units()) masters.push_back(to_canonical(head * factor));
    masters.push_back(to_canonical(tail * factor));
    final_value += factor * (mle(ref.t, r) * head + mle(ref.e, r) * tail);
  }
  // With a pad the published rounds carry masks, so the final value no longer equals the one
  // computed from the tables.
  if (!padded) {
    EXPECT_EQ(to_canonical(final_value), res.sumcheck.final_value);
  }
  EXPECT_EQ(res.masters, masters);
  tr.absorb_element_vec("eval_masters", res.masters);
  // A lone master needs no batching: lambda is then not drawn, and drawing it here would move the
  // transcript away from the prover's.
  const B128 lambda = masters.size() >= 2 ? tr.challenge("eval_lambda") : B128::one();

  // The tensor row: message rows and support symbols, lambda powers packed before whole.
  const uint64_t k = plan.num_vars, n = uint64_t{1} << k;
  const uint64_t s = choose_code_shape(pool.config.code_params(), n).support_size;
  // The first n entries of q belong to the message rows and the last s to the support symbols;
  // with no support the tail is empty.
  std::vector<B128> q(n + s);
  B128 power = B128::one();
  for (size_t t = 0; t < pool.tables.size(); ++t) {
    const RingTable& tab = pool.tables[t];
    const SlotLayout& l = plan.layouts[t];
    const uint64_t v = l.slot_num_vars();
    // The first k coordinates of the point stay open, since q keeps one entry per pool row. The
    // remaining v - k fold the segments: a table of 2^4 rows in a pool of 2^3 has two, weighted by
    // eq over one coordinate.
    const std::span<const B128> rows = std::span(res.point).subspan(k, v - k);
    const uint64_t segments = uint64_t{1} << (v - k);
    // Support sums per slot: S_c(j) = sum_i eq(i, rows) lift(symbol of slot c, segment i).
    const uint64_t slots = l.slot_count() + l.h_slot_count;
    std::vector<std::vector<B128>> sc(slots, std::vector<B128>(s));
    for (uint64_t c = 0; c < slots; ++c) {
      // Slots from slot_count() on are the h columns. They are B128, come from their own generator
      // and are numbered from zero again there.
      const bool h = c >= l.slot_count();
      const ColumnType ty = h ? ColumnType::B128 : l.slot_types[c];
      for (uint64_t i = 0; i < segments; ++i) {
        std::vector<B128> cells(s);
        support_cells(h ? *tab.h_prg : *tab.prg, ty, h ? c - l.slot_count() : c, i, cells);
        for (uint64_t j = 0; j < s; ++j) sc[c][j] += eq_naive(i, rows) * lift_cut(cells[j], ty);
      }
    }
    std::vector<B128> w0(slots), w1(slots);
    // The eta powers run on across the pool, so a table starts at the power of its first position.
    // The power advances once per position, packed or whole, and positions that read the same slot
    // add their weights there.
    B128 a = eta_power(to_internal(res.eta), l.first_position);
    for (const EvalPosition& pos : l.positions) {
      (pos.packed ? w1 : w0)[pos.slot] += a;
      a *= to_internal(res.eta);
    }
    // Adds one master's share to q: the segments folded into the message part, the slots' support
    // sums weighted into the tail. Each call uses up one power of lambda, so calls must come in
    // the order of the masters, and skipping or adding one shifts the powers of those that follow.
    auto add = [&](const std::vector<B128>& column, const std::vector<B128>& weights) {
      const B128 c = power * factors[t];
      for (uint64_t j = 0; j < n; ++j)
        for (uint64_t i = 0; i < segments; ++i) q[j] += c * eq_naive(i, rows) * column[i * n + j];
      for (uint64_t j = 0; j < s; ++j)
        for (uint64_t slot = 0; slot < slots; ++slot) q[n + j] += c * weights[slot] * sc[slot][j];
      power *= lambda;
    };
    if (l.plan.has_packed_units()) add(refs[t].p, w1);
    add(refs[t].r, w0);
  }
  EXPECT_EQ(res.tensor_row, to_canonical_vec(q));
  // These last two absorbs change nothing in the checks above, but the callers compare transcript
  // states afterwards and would see a difference without them.
  tr.absorb_element_vec("tensor_q", res.tensor_row);
  tr.absorb_bytes("eval_batch_ldt", {});
}

// Takes copies, because a squeeze advances the state and the callers' transcripts must stay
// usable.
bool same_state(Transcript a, Transcript b) { return a.squeeze("end") == b.squeeze("end"); }

// A chiplet table 2 x shorter (gap 1), one 4 x shorter (gap 2), a main table taller than the
// pool, packed and whole units, blinds, ring blinds and h columns.
const std::vector<TableSpec> MIXED = {
    {PACKED, 2, 1, 2}, {WHOLE, 1, 1, 1}, {PACKED, 4, 1, 3}, {WHOLE, 3, 0, 0}};

TEST(EvalBatch, ReplayRederivesEveryChallengeAndValue) {
  // The single WHOLE table has one master and draws no lambda, while the single PACKED one has two
  // and does. MIXED runs with and without support symbols.
  struct Case {
    std::vector<TableSpec> tables;
    uint64_t b, support;
  } cases[] = {
      {MIXED, 3, 1}, {MIXED, 3, 0}, {{{WHOLE, 3, 1, 0}}, 3, 1}, {{{PACKED, 2, 0, 1}}, 2, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "tables " << c.tables.size() << " support " << c.support);
    const Pool pool = make_pool(c.tables, c.b, c.support);
    Transcript tr = started();
    const auto inputs = pool.inputs();
    auto res = prove_eval_batch(pool.plan, inputs, pool.config, tr, nullptr, nullptr);
    ASSERT_TRUE(res.ok()) << res.error();
    Transcript again = started();
    replay(pool, *res, again, false);
    EXPECT_TRUE(same_state(tr, again));

    // The test kit's verifier-side replay reaches the same transcript and values.
    std::vector<test::EvalTableView> views;
    for (const RingTable& t : pool.tables) views.push_back({&t.layout, t.point, t.claimed});
    test::ReplayTranscript kit;
    kit.bytes("prefix", std::vector<uint8_t>{1, 2, 3});
    const test::EvalReplay r = test::replay_eval_batch(
        kit, views, pool.plan.num_vars, res->sumcheck, res->masters, res->tensor_row);
    EXPECT_EQ(r.point, res->point);
    EXPECT_EQ(to_canonical(r.end_claim), res->sumcheck.final_value);
    EXPECT_EQ(to_canonical(test::eval_final_value(views, r, res->masters)),
              res->sumcheck.final_value);
    Transcript probe = tr;
    EXPECT_EQ(kit.squeeze("end"), probe.squeeze("end"));
  }
}

// Each of the other draws has its own condition: rho needs a height gap, rmix a packed unit and
// lambda a second master. This pool meets none of them.
TEST(EvalBatch, OneWholeTableAtGapZeroDrawsOnlyEta) {
  const Pool pool = make_pool({{WHOLE, 3, 1, 0}}, 3, 1);
  Transcript tr = started();
  const auto inputs = pool.inputs();
  auto res = prove_eval_batch(pool.plan, inputs, pool.config, tr, nullptr, nullptr);
  ASSERT_TRUE(res.ok());
  EXPECT_TRUE(res->rho.empty());
  EXPECT_TRUE(res->rmix.empty());
  EXPECT_EQ(res->masters.size(), 1u);
}

TEST(EvalBatch, PadMasksTwoEntriesPerRoundFromTheMaskedClaim) {
  const Pool pool = make_pool(MIXED, 3, 1);
  Rng rng(9);
  // The pad starts at position 3 to show that the prover continues from pos and not from the
  // front. With four rounds it holds 3 + 2 * 4 = 11 entries, all spent at the end.
  const std::vector<B128> pad_values = rng.b128s(3 + 2 * pool.plan.max_num_vars());
  OneTimePad pad{{pad_values.begin(), pad_values.end()}, 3};
  Transcript tr = started();
  const auto inputs = pool.inputs();
  auto res = prove_eval_batch(pool.plan, inputs, pool.config, tr, nullptr, &pad);
  ASSERT_TRUE(res.ok()) << res.error();
  EXPECT_EQ(pad.pos, pad.entries.size());
  Transcript again = started();
  replay(pool, *res, again, true);
  EXPECT_TRUE(same_state(tr, again));
  // The test kit's replay chains the masked rounds from the published values too.
  std::vector<test::EvalTableView> views;
  for (const RingTable& t : pool.tables) views.push_back({&t.layout, t.point, t.claimed});
  test::ReplayTranscript kit;
  kit.bytes("prefix", std::vector<uint8_t>{1, 2, 3});
  const test::EvalReplay r = test::replay_eval_batch(kit, views, pool.plan.num_vars, res->sumcheck,
                                                     res->masters, res->tensor_row);
  EXPECT_EQ(to_canonical(r.end_claim), res->sumcheck.final_value);

  // One entry less than the rounds need, so the pad runs out in the last round, and the phase must
  // return the error instead of sending an unmasked value.
  const std::vector<B128> short_pad_values = rng.b128s(2 * pool.plan.max_num_vars() - 1);
  OneTimePad short_pad{{short_pad_values.begin(), short_pad_values.end()}, 0};
  Transcript tr2 = started();
  auto refused = prove_eval_batch(pool.plan, inputs, pool.config, tr2, nullptr, &short_pad);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().is_protocol("outer", "one-time pad exhausted"));
}

TEST(EvalBatch, BadInputsFailBeforeAnyRecord) {
  const Pool pool = make_pool(MIXED, 3, 1);
  // The spoiled inputs only point at long_claims and extra, so both must live until the last case
  // has run.
  const std::vector<B128> long_claims = [&] {
    std::vector<B128> v = pool.tables[0].claimed;
    v.push_back(B128::one());
    return v;
  }();
  // One stream more than the stacked plan's blind units.
  const std::vector<BlindStream> extra(pool.plan.layouts[1].plan.blind_unit_count() + 1,
                                       BlindStream{pool.tables[1].prg.get(), 0});
  // A nonzero byte is a request made before the phase begins, so the first poll must already end
  // it.
  uint8_t cancel_byte = 1;
  struct Case {
    const char* name;
    std::function<void(std::vector<EvalTableInput>&)> spoil;
    ProverError error;
    bool cancel = false;
  };
  // Each case breaks one thing in otherwise valid inputs. "h prg" removes the generator but leaves
  // the columns, while "h count" keeps two of the third table's three columns; both must give the
  // same error.
  const std::vector<Case> cases = {
      {"cancel", [](auto&) {}, ProverError::cancelled(), true},
      {"count", [](auto& in) { in.pop_back(); },
       ProverError::invariant_violation("one eval table per pooled layout")},
      {"claims", [&](auto& in) { in[0].claimed_values = long_claims; },
       ProverError::protocol("evaluator", "claimed_values column count mismatch")},
      {"point", [](auto& in) { in[2].eval_point = in[2].eval_point.first(3); },
       ProverError::protocol("evaluator", "evaluation point arity mismatch")},
      {"ring blind", [](auto& in) { in[0].ring_blind_prg = nullptr; },
       ProverError::invariant_violation(
           "ring blind column present iff the plan carries the ring blind unit")},
      {"h prg", [](auto& in) { in[0].h_prg = nullptr; },
       ProverError::invariant_violation("h columns present iff the plan carries h units")},
      {"h count", [](auto& in) { in[2].h_columns = in[2].h_columns.first(2); },
       ProverError::invariant_violation("h columns present iff the plan carries h units")},
      {"blinds", [&](auto& in) { in[1].blind_streams = extra; },
       ProverError::invariant_violation("more streamed whole blinds than the plan's blind units")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Inputs are built anew for each case, so that an earlier spoil can't cause a later error.
    std::vector<EvalTableInput> in = pool.inputs();
    c.spoil(in);
    Transcript tr = started();
    auto res = prove_eval_batch(pool.plan, in, pool.config, tr,
                                c.cancel ? CancelFlag(&cancel_byte) : CancelFlag(), nullptr);
    ASSERT_FALSE(res.ok());
    EXPECT_EQ(res.error(), c.error);
    // The transcript must still equal a fresh one, which holds only if the checks and the first
    // poll come before the first absorb or squeeze.
    EXPECT_TRUE(same_state(tr, started()));
  }
}

// Tables of 2^13 rows (one of them 4 x shorter, its row eq table a tensor with the blocks'):
// the ring switch, the pooled sumcheck and the tensor row poll through every pass over the
// rows. A cancel at any poll ends the phase with the cancellation error, and polls that never
// see a request leave the result as it is without a flag.
TEST(EvalBatch, EveryPollEndsThePhaseAndPollsChangeNoValue) {
  const Pool pool = make_pool({{PACKED, 13, 1, 2}, {WHOLE, 11, 1, 1}}, 13, 1);
  const std::vector<EvalTableInput> inputs = pool.inputs();
  auto run = [&](CancelFlag cancel) {
    Transcript tr = started();
    return prove_eval_batch(pool.plan, inputs, pool.config, tr, cancel, nullptr);
  };
  const Result<EvalBatchResult> plain = run({});
  ASSERT_TRUE(plain.ok()) << plain.error();
  // This countdown is too long to fire, so the run completes and also counts its polls. The cancel
  // positions below are picked from that total, since a countdown longer than the run would let it
  // succeed.
  CancelCountdown never(UINT64_MAX);
  const Result<EvalBatchResult> polled = run(never.flag());
  ASSERT_TRUE(polled.ok()) << polled.error();
  EXPECT_EQ(polled->tensor_row, plain->tensor_row);
  EXPECT_EQ(polled->masters, plain->masters);
  EXPECT_EQ(polled->sumcheck.final_value, plain->sumcheck.final_value);
  EXPECT_EQ(polled->point, plain->point);
  for (const uint64_t k : test_support::cancel_positions(never.polls(), 16)) {
    // A countdown is used up by its run, so each position gets a new one.
    CancelCountdown countdown(k);
    const Result<EvalBatchResult> r = run(countdown.flag());
    ASSERT_FALSE(r.ok()) << "poll " << k << " of " << never.polls();
    EXPECT_EQ(r.error(), ProverError::cancelled()) << "poll " << k;
  }
}

TEST(EvalBatch, SameBytesOnOneAndFourThreads) {
  const Pool pool = make_pool(MIXED, 3, 1);
  const auto inputs = pool.inputs();
  std::vector<std::vector<B128>> rows;
  for (size_t threads : {1, 4}) {
    with_pool_threads(threads, [&] {
      Transcript tr = started();
      auto res = prove_eval_batch(pool.plan, inputs, pool.config, tr, nullptr, nullptr);
      ASSERT_TRUE(res.ok());
      // The masters and the tensor row depend on the sumcheck point, so a thread-dependent value
      // in an earlier round would also change what is compared here.
      std::vector<B128> all = res->tensor_row;
      all.insert(all.end(), res->masters.begin(), res->masters.end());
      all.push_back(res->sumcheck.final_value);
      rows.push_back(all);
    });
  }
  EXPECT_EQ(rows[0], rows[1]);
}

}  // namespace
}  // namespace zintra
