/*
 * Tests how the masked evaluation batch builds its tensor query row and how that row is checked.
 * The first tests compare the masking sums and the row of tall tables with direct sums, and look
 * for zeroed working memory. The later ones prove a batch over a small pool of two tables, open
 * both commitments at every position, and compare the row's codeword with the weighted opened
 * symbols. A row holds 2^k message entries followed by the support entries, while the code
 * polynomial takes the support first. Challenges come from a transcript, so each replay must
 * repeat the prover's steps in order.
 */
#include "reduction/tensor_row.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <optional>

#include "commit/pooled_commitment.h"
#include "field/basis.h"
#include "logup/h_tables.h"
#include "multilinear/eq_table.h"
#include "reduction/eval_batch.h"
#include "reduction/masked_claim.h"
#include "reduction/ring_table.h"
#include "reduction/unit_weights.h"
#include "sumcheck/interpolation.h"
#include "support/novel_basis_reference.h"
#include "support/pool_sizes.h"
#include "support/pooled_table_reference.h"
#include "support/random.h"
#include "support/wipe_watch.h"
#include "testkit/eval_replay.h"
#include "testkit/tensor_row_check.h"

namespace zintra {
namespace {

using test_support::RingTable;
using test_support::Rng;

// fill_streamed with one slot and one segment weighted 1 gives that slot's support coefficient
// as the encoder lays it out: B32, B64 and B128 trace slots and the h slots (h generator,
// tweaks from 0), segments 0 and 1 of a table twice the pool's height.
TEST(SupportCells, StreamedSumsAreTheEncodersCoefficients) {
  const RingTable tab = test_support::make_ring_table(
      {{ColumnType::B32, false}, {ColumnType::B64, false}, {ColumnType::B128, false}}, 3, 2, 1, 2,
      5);
  const SlotLayout& l = tab.layout;
  const uint64_t slots = l.slot_count() + l.h_slot_count;
  ASSERT_EQ(l.h_slot_count, 2u);
  const uint64_t s = 5;
  for (uint64_t c = 0; c < slots; ++c) {
    const bool h = c >= l.slot_count();
    for (uint64_t sigma = 0; sigma < 2; ++sigma) {
      // With a single one among the segment weights and another among the slot weights, the
      // weighted sum has one term left, so the result is the support coefficient itself. The
      // second weights stay zero and only the first half of the result is compared.
      std::vector<B128> e(2), w0(slots), w1(slots);
      e[sigma] = B128::one();
      w0[c] = B128::one();
      BlindSumJob job;
      job.segment_weights = e;
      job.support_size = s;
      // Weights from this index on belong to whole_units, which numbers its units from 0 again:
      // the second h slot has weight index slot_count + 1 but is unit 1 of the h generator.
      job.unit_count = l.slot_count();
      job.weights_a = w0;
      job.weights_b = w1;
      job.unit_types = l.slot_types;
      job.units = tab.prg.get();
      job.whole_units = tab.h_prg.get();
      const ColumnType type = h ? ColumnType::B128 : l.slot_types[c];
      for (uint64_t u = 0; u < s; ++u) {
        const B128 expect = ref::support_coefficient_ref(h ? *tab.h_prg : *tab.prg, type,
                                                         h ? c - l.slot_count() : c, sigma, s, u);
        EXPECT_EQ(MaskPrg::fill_streamed(job, u).first, expect)
            << "slot " << c << " segment " << sigma << " position " << u;
      }
    }
  }
}

// support_sums against fill_streamed at every position: runs of positions around the work-item
// size, one to three segments, units of every code-field view with some zero weights, with and
// without the second weights and the h generator, on pools of several sizes.
TEST(SupportCells, SupportSumsEqualTheStreamedSums) {
  Rng rng(31);
  Seed s1, s2;
  for (auto& b : s1) b = static_cast<uint8_t>(rng());
  for (auto& b : s2) b = static_cast<uint8_t>(rng());
  const MaskPrg g1(s1), g2(s2);
  const ColumnType types[] = {ColumnType::B32, ColumnType::B128, ColumnType::Bit,
                              ColumnType::B64, ColumnType::B8,   ColumnType::B16,
                              ColumnType::B32, ColumnType::B64,  ColumnType::B128};
  struct Case {
    size_t positions, segments, typed_units, whole_units;
    bool want_b;
  };
  const Case cases[] = {{1, 1, 1, 0, false},   {7, 2, 9, 2, true},   {127, 1, 9, 0, true},
                        {128, 3, 4, 3, false}, {129, 2, 9, 1, true}, {300, 1, 6, 2, true},
                        {257, 2, 9, 0, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.positions << " positions, " << c.segments << " segments");
    // The first weights cover typed and whole units, the second only typed ones, so wb is shorter
    // when a case has whole units.
    std::vector<B128> e(c.segments), wa(c.typed_units + c.whole_units), wb(c.typed_units);
    for (auto& x : e) x = rng.b128();
    for (auto& x : wa) x = rng() % 4 == 0 ? B128() : rng.b128();
    for (auto& x : wb) x = rng() % 4 == 0 ? B128() : rng.b128();
    BlindSumJob job;
    job.segment_weights = e;
    // The support may be up to four positions longer than the output, which covers sums over only
    // the first part of a support.
    job.support_size = c.positions + rng() % 5;
    job.unit_count = c.typed_units;
    job.weights_a = wa;
    job.weights_b = wb;
    job.unit_types = std::span<const ColumnType>(types, c.typed_units);
    job.want_b = c.want_b;
    job.units = &g1;
    job.whole_units = c.whole_units > 0 ? &g2 : nullptr;
    std::vector<std::pair<B128, B128>> want(c.positions);
    for (uint64_t u = 0; u < c.positions; ++u) want[u] = MaskPrg::fill_streamed(job, u);
    test_support::for_each_pool_size([&](size_t) {
      // Random starting contents show that support_sums overwrites both halves of each pair
      // instead of adding to them.
      std::vector<std::pair<B128, B128>> got(c.positions, {rng.b128(), rng.b128()});
      support_sums(job, got);
      EXPECT_EQ(got, want);
    });
  }
}

// Tables of one and of several message rows (as tall as the pool, 4 and 8 times taller), over
// rows of several work items: without a support, the query row is sum over the ring columns of
// lambda^m scale e-weighted row sums, the same on every pool.
TEST(TensorRow, RowSumsOfTallTablesAreTheNaiveSums) {
  Rng rng(17);
  // A message row has 2048 entries, and heights 11, 13 and 14 give tables of 1, 4 and 8 such rows.
  const uint64_t k = 11, n = uint64_t{1} << k;
  const RingSwitchPlan plan = test_support::ring_plan({{ColumnType::B32, true}}, 0, 0);
  std::vector<SlotLayout> layouts;
  std::vector<RingSwitchTables> tables(3);
  std::vector<PooledTableClaims> finals(3);
  const uint64_t heights[] = {k, k + 2, k + 3};
  for (size_t t = 0; t < 3; ++t) {
    layouts.push_back(SlotLayout::create(plan, heights[t], k));
    const uint64_t rows = uint64_t{1} << heights[t];
    const std::vector<B128> w = rng.b128s(rows), p = rng.b128s(rows);
    tables[t].whole_column.assign(w.begin(), w.end());
    // The middle table has no packed column and so takes one power of lambda where the others take
    // two, packed before whole. The exponents are 0 and 1 for table 0, 2 for table 1, and 3 and 4
    // for table 2. A row that reserved a power for the absent column would differ from table 1 on.
    if (t != 1) {
      tables[t].packed_column.assign(p.begin(), p.end());
      tables[t].transparent = std::vector<B128>(rows);
    }
    finals[t].scale = rng.b128();
  }
  const std::vector<EvalTableInput> inputs(3);
  const std::vector<B128> point = rng.b128s(k + 3);
  const B128 lambda = rng.b128();

  std::vector<B128> want(n);
  B128 power = B128::one();
  for (size_t t = 0; t < 3; ++t) {
    // Only the coordinates from k up to the table's height weight the message rows; the first k
    // choose a place inside a row and do not enter. Table 1 uses coordinates 11 and 12 for its
    // four rows. Table 0 has an empty span and one row of weight one.
    const std::span<const B128> rest = std::span(point).subspan(k, heights[t] - k);
    auto add = [&](std::span<const B128> column) {
      for (uint64_t i = 0; i < (uint64_t{1} << (heights[t] - k)); ++i) {
        const B128 f = power * finals[t].scale * test_support::eq_naive(i, rest);
        for (uint64_t j = 0; j < n; ++j) want[j] += f * column[i * n + j];
      }
      power *= lambda;
    };
    if (tables[t].transparent) add(tables[t].packed_column);
    add(tables[t].whole_column);
  }
  test_support::for_each_pool_size([&](size_t) {
    // The last argument is the support size. With 0 the result is just the n message entries, and
    // no masking weight is needed, so eta is passed as zero.
    auto q = tensor_query_row(tables, finals, inputs, layouts, point, B128(), lambda, k, 0);
    ASSERT_TRUE(q.ok()) << q.error();
    EXPECT_EQ(*q, want);
  });
}

// What the query row is built through is zeroed on release: the staging rows of a table taller
// than the pool (the last rows staged are the row's first entries), and the sums of a table's
// masking symbols (with an all-zero whole column and scale 1 the row's support part is those
// sums, and without packed units their second halves are 0).
TEST(TensorRow, StagingAndSupportSumsAreZeroedOnRelease) {
  Rng rng(19);
  {
    const uint64_t k = 6, n = uint64_t{1} << k;
    const RingSwitchPlan plan = test_support::ring_plan({{ColumnType::B32, false}}, 0, 0);
    // One more variable than the pool gives two message rows of 64 entries, the smallest table
    // that is taller than the pool.
    const std::vector<SlotLayout> layouts{SlotLayout::create(plan, k + 1, k)};
    std::vector<RingSwitchTables> tables(1);
    const std::vector<B128> w = rng.b128s(2 * n);
    tables[0].whole_column.assign(w.begin(), w.end());
    std::vector<PooledTableClaims> finals(1);
    finals[0].scale = rng.b128();
    const std::vector<EvalTableInput> inputs(1);
    const std::vector<B128> point = rng.b128s(k + 1);
    test_support::WipeWatch watch;
    auto q = tensor_query_row(tables, finals, inputs, layouts, point, B128(), B128(), k, 0);
    ASSERT_TRUE(q.ok()) << q.error();
    // The block is recognised by its size and by the bytes it held, here the first two entries of
    // the returned row.
    EXPECT_TRUE(watch.saw_zeroed_block(2 * 64 * sizeof(B128x4),
                                       test_support::bytes_of({(*q)[0], (*q)[1]})));
  }
  {
    const uint64_t k = 3, n = uint64_t{1} << k, s = 5;
    const RingTable tab = test_support::make_ring_table({{ColumnType::B32, false}}, k, k, 0, 0, 23);
    const std::vector<SlotLayout> layouts{tab.layout};
    const B128 eta = rng.b128();
    std::vector<RingSwitchTables> tables(1);
    tables[0].whole_column.assign(n, B128::zero());
    tables[0].tail_power = eta_power(eta, tab.layout.pool_positions);
    std::vector<PooledTableClaims> finals(1);
    finals[0].scale = B128::one();
    const std::vector<EvalTableInput> inputs{tab.input()};
    test_support::WipeWatch watch;
    auto q = tensor_query_row(tables, finals, inputs, layouts, tab.point, eta, B128(), k, s);
    ASSERT_TRUE(q.ok()) << q.error();
    // The sought bytes are this entry followed by a zero. If the entry were zero too, the pattern
    // would be all zeros and finding it would prove nothing.
    ASSERT_FALSE((*q)[n].is_zero());
    // The sums are five pairs of B128, one per support position, and the first pair is (q[n], 0).
    EXPECT_TRUE(watch.saw_zeroed_block(s * 2 * sizeof(B128),
                                       test_support::bytes_of({(*q)[n], B128::zero()})));
  }
}

}  // namespace
}  // namespace zintra

namespace zintra {
namespace {

using test_support::RingColumnSpec;
using test_support::Rng;

// The field t is the base-two logarithm of the table's row count: 1 stands for 2 rows and 4 for
// 16. The counts blinds and h go to ring_plan in that order.
struct JointSpec {
  std::vector<RingColumnSpec> columns;
  uint64_t t, blinds, h;
};

// A pool of 2^3 rows: a chiplet table 4 x shorter, a main table twice as tall (two segments),
// packed units, zero knowledge (blinds, ring blinds), h tables.
struct JointPool {
  PoolPlan plan;
  Config config;
  std::vector<test_support::RingTable> tables;
  // These traces borrow the column storage of tables. Members are destroyed in reverse order, so
  // tables must stay declared before traces, and its columns must not be resized while the traces
  // are in use.
  std::vector<ColumnTrace> traces;
  SeedList seeds{2};
  LogUpCommitment logup;
};

std::unique_ptr<JointPool> joint_pool(uint64_t queries) {
  const std::vector<JointSpec> specs = {
      {{{ColumnType::B8, true}, {ColumnType::B32, false}}, 1, 1, 2},
      {{{ColumnType::B32, false},
        {ColumnType::B16, true},
        {ColumnType::B64, false},
        {ColumnType::B128, false}},
       4,
       1,
       1}};
  auto p = std::make_unique<JointPool>();
  std::vector<RingSwitchPlan> plans;
  for (const auto& s : specs) plans.push_back(test_support::ring_plan(s.columns, s.blinds, s.h));
  // All plans are in place before their addresses are taken. Adding another plan afterwards could
  // move the vector's storage and leave these pointers dangling.
  std::vector<PoolTable> pt;
  for (size_t i = 0; i < specs.size(); ++i) pt.push_back({&plans[i], specs[i].t});
  p->plan = PoolPlan::build(pt, 3);
  p->config.num_queries = queries;
  p->config.zero_knowledge = true;
  p->logup.h_seeds = SeedList(2);
  for (size_t i = 0; i < specs.size(); ++i) {
    p->tables.push_back(
        test_support::make_ring_table_on(specs[i].columns, p->plan.layouts[i], 40 + i));
    const auto& tab = p->tables.back();
    // The table is made from the same number 40 + i. The masks used to build the row and those in
    // the opened pools have to be the same symbols, or the row could not match the openings.
    p->seeds[i] = test_support::seed_of(static_cast<uint8_t>(40 + i));
    p->logup.h_seeds[i] = test_support::seed_of(static_cast<uint8_t>(140 + i));
    ColumnTrace trace = ColumnTrace::create(specs[i].t).value();
    for (size_t j = 0; j < tab.columns.size(); ++j)
      EXPECT_TRUE(trace
                      .push_column(ColumnData::borrowed(tab.specs[j].type, tab.columns[j].data(),
                                                        tab.rows()))
                      .ok());
    p->traces.push_back(std::move(trace));
    LogUpPrep prep;
    for (const auto& h : tab.h_values) {
      // The range is recorded before the values are appended, so its start is the current end of
      // the flat array. Two columns of 8 values would get the ranges 0 to 8 and 8 to 16, with the
      // end excluded.
      prep.column_ranges.push_back({prep.h_values.size(), prep.h_values.size() + h.size()});
      prep.h_values.insert(prep.h_values.end(), h.begin(), h.end());
    }
    p->logup.preps.push_back(std::move(prep));
    p->logup.pooled.push_back(i);
  }
  return p;
}

// Both pools of a joint pool opened at every position of codewords of N symbols.
struct Opened {
  PooledTableOpening rows, h_rows;
};

std::optional<Opened> open_everywhere(const JointPool& p, uint64_t N) {
  // The witness takes over the traces it is given, while the pool is still needed by the caller.
  // New traces over the same column storage serve both, as long as the pool outlives them.
  auto borrow = [](const ColumnTrace& from) {
    ColumnTrace out = ColumnTrace::create(from.num_vars()).value();
    for (const auto& c : from.columns())
      EXPECT_TRUE(out.push_column(ColumnData::borrowed(c.col_type(), c.data(), c.len())).ok());
    return out;
  };
  std::vector<ColumnTrace> chiplets;
  // Table 0 of the plan is the chiplet and table 1 the main trace. Seeds and layouts go by table
  // index, so swapping the two would pair each trace with the wrong ones.
  chiplets.push_back(borrow(p.traces[0]));
  const WitnessSet witness = attach_chiplet_traces(borrow(p.traces[1]), std::move(chiplets));
  const TracePool pool(witness, p.seeds, p.plan, p.config);
  auto commitment = commit_pooled_tables(N, 2, pool, nullptr);
  const HTablePool hpool(p.logup, p.plan, p.config);
  auto tree = commit_encoded_pool(
      N, 2, [&](uint64_t t, CodewordBufferPool& b) { return encode_pooled_h_table(hpool, t, b); },
      nullptr);
  // Failures come back as an empty result, which the tests assert on before they use the openings.
  if (!commitment.ok() || !tree.ok()) return std::nullopt;
  std::vector<uint64_t> indices(N);
  for (uint64_t x = 0; x < N; ++x) indices[x] = x;
  auto rows = open_pooled_tables(*commitment, indices, N, 2, pool, nullptr);
  auto hrows = open_pooled_h_tables(*tree, indices, N, 2, hpool, nullptr);
  if (!rows.ok() || !hrows.ok()) return std::nullopt;
  return Opened{std::move(*rows), std::move(*hrows)};
}

// Bytes of one symbol of a slot of `type`.
uint64_t symbol_bytes(ColumnType type) {
  // Every type other than B128 and B64 counts as four bytes, which matches lift_symbol reading
  // those symbols as B32.
  return type == ColumnType::B128 ? 16 : type == ColumnType::B64 ? 8 : 4;
}

B128 lift_symbol(ColumnType type, const uint8_t* p) {
  B128 v;
  // Symbols of different widths lie back to back, so a 16-byte symbol can start at an offset that
  // is no multiple of 16. Copying the bytes avoids an unaligned read, and a shorter symbol leaves
  // the upper part of v at zero.
  std::memcpy(&v, p, symbol_bytes(type));
  if (type == ColumnType::B128) return v;
  return type == ColumnType::B64 ? lift_b64(v.lo) : lift_b32(static_cast<uint32_t>(v.lo));
}

// The start claim, the rounds and the masters replayed to draw lambda.
B128 replay_lambda(Transcript tr, const JointPool& p, const EvalBatchResult& res) {
  // Lambda depends on everything absorbed before it, so labels, order and number of steps must
  // match the prover's. The drawn values are dropped because res already holds them; drawing them
  // only moves the state. The transcript is passed by value, so the caller's copy stays at the
  // start.
  tr.absorb_bytes("eval_batch_start", {});
  tr.squeeze("eval_eta");
  for (size_t i = 0; i < res.rho.size(); ++i) tr.squeeze("eval_rho");
  for (size_t i = 0; i < res.rmix.size(); ++i) tr.squeeze("eval_rmix");
  std::vector<std::span<const B128>> claimed;
  for (const auto& t : p.tables) claimed.push_back(t.claimed);
  B128 running = masked_batched_claim(claimed, p.plan.layouts, res.eta, res.rho, res.rmix).value();
  for (const auto& round : res.sumcheck.round_polys) {
    // A stored round has two values, but three were absorbed. The first is recovered from the rule
    // that the first two add up to the running claim. That claim is converted first because round
    // values are in canonical form.
    const std::vector<B128> sent = {round[0] + to_canonical(running), round[0], round[1]};
    tr.absorb_element_vec("round_poly", sent);
    running = evaluate_round_poly(sent, tr.challenge("challenge_r"));
  }
  tr.absorb_element("final_val", res.sumcheck.final_value);
  tr.absorb_element_vec("eval_masters", res.masters);
  return tr.challenge("eval_lambda");
}

TEST(TensorRow, OpenedColumnsCheckTheRow) {
  for (uint64_t queries : {1, 1000}) {  // support 2^3, then support 0
    const auto p = joint_pool(queries);
    const uint64_t k = p->plan.num_vars, n = uint64_t{1} << k;
    const CodeShape code = choose_code_shape(p->config.code_params(), n);
    const uint64_t s = code.support_size, N = code.codeword_len;
    SCOPED_TRACE(testing::Message() << "support " << s);
    ASSERT_EQ(s, queries == 1 ? n : 0);

    std::vector<EvalTableInput> inputs;
    for (const auto& t : p->tables) inputs.push_back(t.input());
    Transcript tr;
    tr.absorb_bytes("prefix", {});
    // Proving advances tr, so this copy keeps the state from which the second preparation and the
    // replay of lambda must start.
    const Transcript before = tr;
    auto res = prove_eval_batch(p->plan, inputs, p->config, tr, nullptr, nullptr);
    ASSERT_TRUE(res.ok()) << res.error();

    // prepare_eval_batch builds the same inputs from the pipeline's records.
    {
      std::vector<TableProof> proofs(p->tables.size());
      std::vector<std::vector<PolyVariant>> sources;
      for (size_t i = 0; i < p->tables.size(); ++i) {
        proofs[i].eval_point = p->tables[i].point;
        proofs[i].claimed_values = p->tables[i].claimed;
        sources.push_back(p->tables[i].variants);
      }
      Transcript again = before;
      auto prepared = prepare_eval_batch(p->plan, proofs, sources, p->logup, p->seeds, p->config,
                                         again, nullptr, nullptr);
      ASSERT_TRUE(prepared.ok()) << prepared.error();
      EXPECT_EQ(prepared->tensor_row, res->tensor_row);
      EXPECT_EQ(prepared->masters, res->masters);
    }
    const B128 lambda = replay_lambda(before, *p, *res);

    // Open both pools everywhere.
    const std::optional<Opened> opened = open_everywhere(*p, N);
    ASSERT_TRUE(opened.has_value());
    const PooledTableOpening* rows = &opened->rows;
    const PooledTableOpening* hrows = &opened->h_rows;

    // The row's codeword: (support part, message part, zeros to N) in the novel basis.
    std::vector<B128> q = res->tensor_row;
    for (B128& v : q) v = to_internal(v);
    // The row has the message first and the polynomial has the support first. With n = 8 and s =
    // 8, q[8] becomes coefficient 0 and q[0] becomes coefficient 8. Coefficients from s + n on
    // stay zero. With s = 0 the order is unchanged.
    std::vector<B128> coeffs(N);
    for (uint64_t j = 0; j < s; ++j) coeffs[j] = q[n + j];
    for (uint64_t j = 0; j < n; ++j) coeffs[s + j] = q[j];
    const std::vector<B128> codeword = ref::novel_basis_evaluations(coeffs, B128());

    const B128 eta = to_internal(res->eta);
    // Sum over tables and ring columns m of lambda^m factor sum_i e[i] sum_c W_m[c] lift(symbol).
    auto expected_at = [&](const std::vector<uint8_t>& row, const std::vector<uint8_t>& hrow) {
      B128 expect, power = B128::one();
      // An opened row runs table by table, segment by segment and slot by slot, so the offsets
      // carry on across all loops. Trace and h symbols come from separate rows and need an offset
      // each.
      uint64_t at = 0, h_at = 0;
      for (size_t t = 0; t < p->tables.size(); ++t) {
        const SlotLayout& l = p->plan.layouts[t];
        const uint64_t v = l.slot_num_vars(), segments = uint64_t{1} << (v - k);
        B128 factor = B128::one();
        // A table that uses fewer variables than the point is weighted by one plus each coordinate
        // it lacks. With v = 3 and a point of 4 coordinates the factor is point[3] + 1; a table
        // that uses every coordinate keeps the factor one.
        for (size_t j = v; j < res->point.size(); ++j) factor *= res->point[j] + B128::one();
        const SupportWeights w = support_weights(l, eta);
        B128 whole, packed;
        for (uint64_t i = 0; i < segments; ++i) {
          const B128 e = test_support::eq_naive(i, std::span(res->point).subspan(k, v - k));
          for (uint64_t c = 0; c < l.slot_count(); ++c) {
            const B128 sym = lift_symbol(l.slot_types[c], row.data() + at);
            at += symbol_bytes(l.slot_types[c]);
            whole += e * w.whole[c] * sym;
            packed += e * w.packed[c] * sym;
          }
        }
        for (uint64_t i = 0; i < segments; ++i) {
          const B128 e = test_support::eq_naive(i, std::span(res->point).subspan(k, v - k));
          for (uint64_t a = 0; a < l.h_slot_count; ++a) {
            whole +=
                e * w.whole[l.slot_count() + a] * lift_symbol(ColumnType::B128, hrow.data() + h_at);
            h_at += 16;
          }
        }
        // The packed sum takes its power of lambda before the whole sum. A table without packed
        // units must not use up a power, or each later term would be weighted wrongly.
        if (l.plan.has_packed_units()) {
          expect += power * factor * packed;
          power *= lambda;
        }
        expect += power * factor * whole;
        power *= lambda;
      }
      // Reading must end exactly at the end of each row. A wrong symbol width or segment count
      // would otherwise pair weights with the wrong bytes.
      EXPECT_EQ(at, row.size());
      EXPECT_EQ(h_at, hrow.size());
      return expect;
    };
    for (uint64_t x = 0; x < N; ++x)
      EXPECT_EQ(codeword[x], expected_at(rows->rows[x], hrows->rows[x])) << "position " << x;
    // One changed opened symbol, or one changed support entry of the row, breaks the check.
    std::vector<uint8_t> changed = rows->rows[0];
    changed[0] ^= 1;
    EXPECT_NE(codeword[0], expected_at(changed, hrows->rows[0]));
    // Without a support there is no entry to change, and s - 1 would wrap round to a huge index.
    if (s > 0) {
      std::vector<B128> other = coeffs;
      other[s - 1] += B128::one();
      const std::vector<B128> wrong = ref::novel_basis_evaluations(other, B128());
      EXPECT_NE(wrong, codeword);  // which matches the opened sums at every position
    }

    // The message part against the masters.
    B128 message, masters;
    const std::vector<B128> eq_low = eq_table(std::span(res->point).first(k));
    // Weighting by the equality table evaluates the message part at the point's first k
    // coordinates. This must equal the masters batched with the same powers of lambda that weight
    // the columns.
    for (uint64_t j = 0; j < n; ++j) message += q[j] * eq_low[j];
    B128 power = B128::one();
    for (B128 m : res->masters) {
      masters += power * to_internal(m);
      power *= lambda;
    }
    EXPECT_EQ(message, masters);
    // Adding the first two masters once more shifts the sum unless they are equal, so this shows
    // that the comparison above depends on their values.
    EXPECT_NE(message, masters + to_internal(res->masters[1]) + to_internal(res->masters[0]));
  }
}

// The test kit's check, from the published row, masters and opened rows alone, holds on the
// prover's row at every position and at a few, and refuses one changed support or message
// entry of the row, one changed master and one changed opened symbol (trace or h pool, first
// or last segment).
TEST(TensorRow, TestKitCheckHoldsAndRefusesChanges) {
  for (uint64_t queries : {1, 1000}) {  // support 2^3, then support 0
    const auto p = joint_pool(queries);
    const uint64_t n = uint64_t{1} << p->plan.num_vars;
    const CodeShape code = choose_code_shape(p->config.code_params(), n);
    const uint64_t s = code.support_size, N = code.codeword_len;
    SCOPED_TRACE(testing::Message() << "support " << s);

    std::vector<EvalTableInput> inputs;
    for (const auto& t : p->tables) inputs.push_back(t.input());
    Transcript tr;
    tr.absorb_bytes("prefix", {});
    auto res = prove_eval_batch(p->plan, inputs, p->config, tr, nullptr, nullptr);
    ASSERT_TRUE(res.ok()) << res.error();
    std::vector<test::EvalTableView> views;
    for (const auto& t : p->tables) views.push_back({&t.layout, t.point, t.claimed});
    test::ReplayTranscript kit;
    // The prover absorbed the same prefix. With a different one the replay would draw other
    // challenges from the first draw on.
    kit.bytes("prefix", {});
    const test::EvalReplay replay = test::replay_eval_batch(
        kit, views, p->plan.num_vars, res->sumcheck, res->masters, res->tensor_row);
    // Equal points show that the replay stayed in step with the prover. Otherwise the faults
    // tested below could come from a wrong challenge instead of the change made.
    ASSERT_EQ(replay.point, res->point);

    const std::optional<Opened> opened = open_everywhere(*p, N);
    ASSERT_TRUE(opened.has_value());
    std::vector<uint64_t> all(N);
    for (uint64_t x = 0; x < N; ++x) all[x] = x;

    // Owns copies of everything the check reads, so each change below can be applied to its own
    // copy and leave the unchanged values for the next one.
    struct Check {
      std::vector<B128> row, masters;
      std::vector<std::vector<uint8_t>> trace, h;
    };
    const Check honest{res->tensor_row, res->masters, opened->rows.rows, opened->h_rows.rows};
    // Returns the fault as text, empty when the check holds. The view refers to the data of c and
    // to the replay, so it is made afresh for each call.
    auto fault = [&](const Check& c, std::span<const uint64_t> indices) {
      const test::TensorRowView view{&p->plan, &p->config, &replay, c.row, c.masters};
      return test::tensor_row_fault(view, indices, c.trace, c.h);
    };
    EXPECT_EQ(fault(honest, all), "");
    {  // a few positions, rows in index order
      const std::vector<uint64_t> few = {1, 5, N - 1};
      Check c = honest;
      c.trace.clear();
      c.h.clear();
      // Opened rows are matched to indices by position in the list: the second row must be the one
      // for index 5, not row 1 of the full opening.
      for (uint64_t x : few) {
        c.trace.push_back(honest.trace[x]);
        c.h.push_back(honest.h[x]);
      }
      EXPECT_EQ(fault(c, few), "");
    }

    // Each change, with the words of the fault it must raise.
    struct Change {
      const char* what;
      const char* fault;
      std::function<void(Check&)> apply;
    };
    const char* AT = "disagrees with the opened columns";
    const char* MASTERS = "message part disagrees with the masters";
    // A changed message entry alters the codeword too, yet the report has to name the masters. A
    // support entry is no part of that sum, so its change has to show in the opened columns. The
    // last bytes of the trace and h rows belong to the second segment of the taller table, which
    // tests that reading reaches the end.
    std::vector<Change> changes = {
        {"message entry", MASTERS, [](Check& c) { c.row[3] += B128::one(); }},
        {"first master", MASTERS, [](Check& c) { c.masters[0] += B128::one(); }},
        {"last master", MASTERS, [](Check& c) { c.masters.back() += B128::one(); }},
        {"first trace symbol", AT, [](Check& c) { c.trace[6][0] ^= 1; }},
        {"last trace symbol", AT, [N](Check& c) { c.trace[N - 1].back() ^= 0x80; }},
        {"last h symbol", AT, [](Check& c) { c.h[2].back() ^= 0x10; }},
        {"a shorter trace row", "shorter", [](Check& c) { c.trace[0].pop_back(); }},
        {"a longer h row", "longer", [](Check& c) { c.h[0].push_back(0); }},
        {"a longer row", "length", [](Check& c) { c.row.push_back(B128()); }},
    };
    // With s = 0 the index n + s - 1 would fall on the last message entry, which raises the other
    // fault, and n would lie past the end of the row.
    if (s > 0) {
      changes.push_back(
          {"last support entry", AT, [n, s](Check& c) { c.row[n + s - 1] += B128::one(); }});
      changes.push_back({"first support entry", AT, [n](Check& c) { c.row[n] += B128::one(); }});
    }
    for (const Change& change : changes) {
      Check c = honest;
      change.apply(c);
      EXPECT_THAT(fault(c, all), testing::HasSubstr(change.fault)) << change.what;
    }
  }
}

}  // namespace
}  // namespace zintra
